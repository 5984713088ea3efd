// Fails a test that tried to reach another machine: linked into every test program
// beside loopback_only.cc, it names a log for the refusals of this process and of every
// program it starts (the test support passes the name on), and reads it when the tests
// end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class OutboundGuard : public testing::Environment {
 public:
  OutboundGuard() {
    log_ = (std::filesystem::temp_directory_path() /
            ("ozm-test-outbound-" + std::to_string(getpid()) + ".log"))
               .string();
    std::filesystem::remove(log_);
    setenv("OZM_TEST_OUTBOUND_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(log_);
    if (!text.str().empty()) {
      ADD_FAILURE() << "tests must address loopback only; refused:\n" << text.str();
    }
  }

 private:
  std::string log_;
};

[[maybe_unused]] testing::Environment* const kGuard =
    testing::AddGlobalTestEnvironment(new OutboundGuard);

}  // namespace
