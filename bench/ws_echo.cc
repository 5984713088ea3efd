// WebSocket driver for one address: SOCKETS sockets each send MESSAGES 64-byte text
// frames one after another, waiting for each echo. Prints messages per second and the
// round trip's p50 and p99; exits 1 when a handshake or an echo failed.
//
//   ws_echo PORT HOST MESSAGES SOCKETS

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// True only when one send takes the whole string; a partial write is not continued but counts as
// failure. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which would
// end the whole driver.
bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads until the buffer holds at least n bytes in total, not n more. Bytes beyond n stay in the
// buffer for the next call, so the caller erases what it has used.
bool recvExactly(int fd, std::string& in, size_t n) {
  char buf[4096];
  while (in.size() < n) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    in.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// One socket's run; false on any failure.
bool socketRun(int port, const std::string& host, long messages, std::vector<double>& millis) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // Without this the kernel may hold a small frame back to join it with later data, and that wait
  // would show up in the measured round trips.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            sendAll(fd, "GET / HTTP/1.1\r\nHost: " + host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n");
  // Asking for one byte more than is there makes each pass of the loop wait for new data until the
  // empty line that ends the response head arrives.
  std::string in;
  while (ok && in.find("\r\n\r\n") == std::string::npos) ok = recvExactly(fd, in, in.size() + 1);
  if (ok && !in.starts_with("HTTP/1.1 101")) {
    std::fprintf(stderr, "no switch: %s\n", in.substr(0, in.find("\r\n")).c_str());
    ok = false;
  }
  // Whatever followed the head stays in the buffer as the beginning of the first frame.
  in.erase(0, in.find("\r\n\r\n") + 4);
  const std::string payload(64, 'm');
  // A final text frame, then the mask bit with length 64, which fits the one-byte length form (up
  // to 125), then the mask key 1 2 3 4. A client has to mask what it sends.
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | 64), 1, 2, 3, 4};
  // Key byte i % 4 is 1 + i % 4, so payload byte 5 is combined with 2.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ (1 + i % 4));
  for (long i = 0; ok && i < messages; ++i) {
    auto begin = Clock::now();
    // The echo is 66 bytes, not 70 as sent: a server's frame carries no mask key.
    ok = sendAll(fd, frame) && recvExactly(fd, in, 2 + 64);
    if (ok) {
      ok = in.compare(2, 64, payload) == 0;
      in.erase(0, 2 + 64);
      millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: ws_echo PORT HOST MESSAGES SOCKETS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string host = argv[2];
  long messages = std::atol(argv[3]);
  int sockets = std::atoi(argv[4]);
  // A socket that fails still hands over the round trips it finished before that.
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<double> all;
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < sockets; ++s) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      if (!socketRun(port, host, messages, mine)) ++failed;
      std::lock_guard lock(mu);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    // The test for empty keeps size() - 1 from wrapping. With 1,000 samples p99 takes index 989
    // (0.99 * 999, cut off).
    return all.empty() ? 0.0 : all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))];
  };
  // The rate counts finished round trips over a time that includes connecting and the handshakes.
  std::printf("%.0f %.3f %.3f\n", static_cast<double>(all.size()) / secs, pct(0.5), pct(0.99));
  return failed == 0 ? 0 : 1;
}
