#pragma once
// A client on a bare socket, for requests and pacing no HTTP library would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace testing_support {

class Raw {
 public:
  // From the loopback address from (any of 127/8), to 127.0.0.1:port.
  explicit Raw(int port, const char* from = nullptr) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval guard{20, 0};  // only reached when the server hangs
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    if (from) {
      sockaddr_in own{};
      own.sin_family = AF_INET;
      inet_pton(AF_INET, from, &own.sin_addr);
      bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = bound_ && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view data) {
    return connected_ &&
           ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The next answer: its head and a Content-Length body (none for a HEAD request's
  // answer); "" when none came.
  std::string answer(bool toHead = false) {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return "";
    }
    size_t length = 0;
    if (size_t at = in_.find("Content-Length: "); !toHead && at != std::string::npos && at < end) {
      length = std::stoul(in_.substr(at + 16));
    }
    while (in_.size() < end + 4 + length) {
      if (!more()) return "";
    }
    std::string out = in_.substr(0, end + 4 + length);
    in_.erase(0, out.size());
    return out;
  }
  // The next n bytes as they come, whatever they are; fewer when the connection ends.
  std::string bytes(size_t n) {
    while (in_.size() < n && more()) {
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, out.size());
    return out;
  }
  // Whether the server closed the connection (after whatever it still sent).
  bool closedByServer() {
    while (more()) {
    }
    return eof_;
  }

 private:
  bool more() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    eof_ = n == 0;
    return n > 0;
  }

  int fd_;
  bool bound_ = true;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

}  // namespace testing_support
