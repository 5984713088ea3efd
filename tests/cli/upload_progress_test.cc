// The progress line of a deploy whose upload takes more than a second: on a terminal
// only, erased when done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliTest;
using testing_support::RunResult;
using testing_support::writeFile;

constexpr char kAnswer[] =
    R"({"app_id":"happy-fox","deploy_token":"slow-canary-1","url":"https://happy-fox.example"})";

// A hosting API behind a slow link: it takes request bodies a little at a time through
// a small receive buffer, so that an upload of a few megabytes takes a few seconds. GET
// requests (the limits) are answered 404 at once; a POST, once its body is in, with an
// app.
class SlowApi {
 public:
  SlowApi() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 8192;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowApi() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      for (;;) {
        size_t head = got.find("\r\n\r\n");
        size_t need = std::string::npos;
        if (head != std::string::npos) {
          size_t length = 0;
          std::string lower;
          for (char ch : got.substr(0, head)) lower += static_cast<char>(std::tolower(ch));
          if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 17));
          need = head + 4 + length;
        }
        if (need != std::string::npos && got.size() >= need) {
          bool post = got.rfind("POST ", 0) == 0;
          std::string body = post ? kAnswer : R"({"error":"not found"})";
          std::string answer = std::string("HTTP/1.1 ") + (post ? "200 OK" : "404 Not Found") +
                               "\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
          if (write(c, answer.data(), answer.size()) < 0) break;
          got.erase(0, need);
          continue;
        }
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UploadProgress : public CliTest {
 protected:
  void SetUp() override {
    canary("slow-canary-1");
    api_ = slow_.url();
    // About 2 MB of text: well over a second at the peer's pace.
    std::string text;
    while (text.size() < (2u << 20)) text += "a line of text that fills a large file\n";
    writeFile(cli_.work() / "index.html", "<h1>hi</h1>");
    writeFile(cli_.work() / "notes.txt", text);
  }
  SlowApi slow_;
};

TEST_F(UploadProgress, ShownOnATerminalAndErased) {
  auto term = onTerminal({"deploy"});
  EXPECT_EQ(term->wait(std::chrono::seconds(120)), 0) << term->screen();
  const std::string& raw = term->raw();
  size_t line = raw.find("\r\x1b[KUploading ");
  ASSERT_NE(line, std::string::npos) << raw;
  EXPECT_NE(raw.find(" of 2.1 MB (", line), std::string::npos) << raw;
  // Erased before anything else is written.
  size_t last = raw.rfind("\r\x1b[KUploading ");
  size_t erase = raw.find("\r\x1b[K", last + 1);
  ASSERT_NE(erase, std::string::npos) << raw;
  EXPECT_EQ(raw.find('\n', last), raw.find("\n", erase)) << raw;
  expectClean(term->screen());
}

TEST_F(UploadProgress, NeverWithQuietOrInPipes) {
  auto quiet = onTerminal({"deploy", "-q"});
  EXPECT_EQ(quiet->wait(std::chrono::seconds(120)), 0) << quiet->screen();
  EXPECT_EQ(quiet->raw().find("Uploading"), std::string::npos) << quiet->raw();
  expectClean(quiet->screen());

  fs::remove_all(cli_.work() / ".ozm");
  RunResult r = ozm({"deploy"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("Uploading"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
