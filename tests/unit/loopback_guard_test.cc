// The guard that keeps tests on this machine: another address is refused, in the test
// program and in the programs it starts, and noted for the check that fails the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "process.h"

namespace {

int connectTo(const char* address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  errno = 0;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

TEST(LoopbackGuard, AnotherAddressIsRefusedAndNoted) {
  const char* log = std::getenv("OZM_TEST_OUTBOUND_LOG");
  ASSERT_NE(log, nullptr);
  EXPECT_NE(connectTo("127.0.0.1", 1), ENETUNREACH) << "loopback is let through";
  EXPECT_EQ(connectTo("192.0.2.1", 80), ENETUNREACH);
  testing_support::RunResult child =
      testing_support::run({"bash", "-c", "exec 3<>/dev/tcp/192.0.2.1/81"});
  EXPECT_NE(child.code, 0);

  std::string noted = testing_support::readFile(log);
  // Noted, so the check at the end would fail the test; taken back here, where it is meant.
  std::filesystem::remove(log);
  EXPECT_NE(noted.find("a test tried to reach 192.0.2.1 port 80 from "), std::string::npos)
      << noted;
  EXPECT_NE(noted.find("a test tried to reach 192.0.2.1 port 81 from "), std::string::npos)
      << noted;
  EXPECT_EQ(noted.find("127.0.0.1"), std::string::npos) << noted;
}

}  // namespace
