// scripts/demo.sh, the main job as a new user runs it, over the programs under test: every
// step has to work, the Zorbu's password must not show, and the service it leaves
// running is stopped the way its last line says.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::findInPath;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;

// Stops the ozmd the demo left running (it is not our child: only a signal and a look).
void stopService(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

TEST(Demo, EveryStepOfTheMainJobWorks) {
  for (const char* tool : {"bash", "jq", "curl", "node"}) {
    if (!findInPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  TempDir tmp;
  RunOptions opt;
  opt.clearEnv = true;
  opt.env = {{"HOME", tmp.path().string()},
             {"TMPDIR", tmp.path().string()},
             {"OZM_DEMO_BIN", OZM_BUILD_DIR}};
  opt.timeout = std::chrono::seconds(180);
  RunResult r =
      testing_support::run({"bash", fs::path(OZM_SOURCE_DIR) / "scripts" / "demo.sh"}, opt);
  std::string all = r.out + r.err;

  std::smatch stop;
  int pid = 0;
  if (std::regex_search(all, stop, std::regex("Stop it with: kill ([0-9]+)\n"))) {
    pid = std::stoi(stop[1]);
    stopService(pid);
  }
  ASSERT_EQ(r.code, 0) << all;
  ASSERT_GT(pid, 0) << all;
  EXPECT_EQ(::kill(pid, 0), -1) << "the service stops on the signal the demo names";

  for (const char* step : {"Visits: 2", "Signed in to zed", "No language model is set up",
                           "1 2 3 4 5 6 7 8 9 10 11 12\n", "hello from /data/work\n",
                           "working:   0 chat(s) replying"}) {
    EXPECT_NE(all.find(step), std::string::npos) << step << " missing in:\n" << all;
  }

  // The password went from the deploy's answer into the client's store, and only there.
  std::smatch config;
  ASSERT_TRUE(std::regex_search(all, config, std::regex("OZM_CONFIG_DIR=([^ )]+)\\)")));
  auto zors =
      nlohmann::json::parse(readFile(fs::path(config[1].str()) / "zors.json"), nullptr, false);
  ASSERT_TRUE(zors.is_object()) << config[1];
  std::string password;
  for (const auto& [name, entry] : zors["zors"].items()) password = entry.value("password", "");
  ASSERT_GE(password.size(), 20u);
  EXPECT_EQ(all.find(password), std::string::npos) << "the password reached the terminal";
}

}  // namespace
