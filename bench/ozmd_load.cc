// Load driver for ozmd on loopback: many concurrent page requests against one app, then
// a burst of deploys. Bounded both ways: a fixed number of requests, and a deadline
// after which whatever is left is not sent. Prints requests per second and whether
// every request sent got an answer; exits 1 when one did not.
//
//   ozmd_load PORT [PAGE_REQUESTS CONNECTIONS DEPLOYS DEPLOY_CONNECTIONS SECONDS]
//   ozmd_load PORT --slow SLOW_CLIENTS [REQUESTS SECONDS]
//   ozmd_load PORT --slow-bodies SLOW_CLIENTS [REQUESTS SECONDS]
//
// The second form holds SLOW_CLIENTS connections that trickle a request head one byte a
// second (reconnecting when the service drops them) and meanwhile sends REQUESTS normal
// page requests one after another, each on a new connection, and prints their latency.
// The third does the same with whole heads of requests that declare a body and trickle
// that (half of them 1,000 bytes, half 1 MB), and its normal requests alternate between a
// page and an agent's status asked with its password, spread over SECONDS.

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<long> sent{0}, ok{0}, otherStatus{0}, noAnswer{0};
  std::mutex mu;
  std::vector<double> millis;
};

// Runs `total` requests over `connections` clients, each keeping its connection.
double drive(int port, long total, int connections, Clock::time_point deadline, Tally& t,
             const std::function<httplib::Result(httplib::Client&, long)>& request) {
  std::atomic<long> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      std::vector<double> mine;
      for (long i; (i = next++) < total && Clock::now() < deadline;) {
        auto begin = Clock::now();
        ++t.sent;
        auto res = request(client, i);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        if (!res) {
          ++t.noAnswer;
        } else if (res->status == 200) {
          ++t.ok;
        } else {
          ++t.otherStatus;
        }
      }
      std::lock_guard lock(t.mu);
      t.millis.insert(t.millis.end(), mine.begin(), mine.end());
    });
  }
  for (auto& th : threads) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, long total, const Tally& t, double secs) {
  std::vector<double> ms = t.millis;
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[static_cast<size_t>(p * (ms.size() - 1))];
  };
  std::printf(
      "%-8s %ld planned, %ld sent, %ld answered (%ld x 200, %ld other status), %ld unanswered, "
      "%.2f s, %.0f req/s, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
      what, total, t.sent.load(), t.ok + t.otherStatus, t.ok.load(), t.otherStatus.load(),
      t.noAnswer.load(), secs, secs > 0 ? t.sent / secs : 0.0, pct(0.5), pct(0.99), pct(1.0));
}

std::string site(long i) {
  std::string page =
      "<!doctype html><title>bench " + std::to_string(i) + "</title>" + std::string(2000, 'x');
  return R"({"source":{"files":{"index.html":")" + page + R"(","style.css":"body{margin:0}"}}})";
}

// One raw connection that never finishes its request: it sends `head`, then a byte a
// second, so that no per-read timeout ends it. Reconnects when the service drops it;
// returns at stop.
void slowClient(int port, const std::string& head, const std::atomic<bool>& stop,
                std::atomic<long>& dropped) {
  while (!stop) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop) {
      // Wait a second, or less when the service answers or closes meanwhile.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0) {
        char buf[512];
        if (recv(fd, buf, sizeof buf, 0) <= 0) open = false;
        continue;
      }
      open = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
    }
    if (fd >= 0) close(fd);
    if (!stop) {
      ++dropped;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// A request head that declares a body of `bytes`, none of which is sent yet.
std::string bodyHead(size_t bytes) {
  return "POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(bytes) + "\r\n\r\n";
}

// Normal requests, each on a new connection, while slow clients hold theirs: pages, or
// with an agent's password, pages and that agent's status in turn.
int slowMode(int port, const std::string& host, bool bodies, const std::string& agentHost,
             const std::string& password, int slow, long requests, int seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> dropped{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < slow; ++i) {
    std::string head = !bodies      ? "GET / HTTP/1.1\r\nHost: slow.localhost\r\nX-Slow: "
                       : i % 2 == 0 ? bodyHead(1000)
                                    : bodyHead(1 << 20);
    holders.emplace_back([&, head] { slowClient(port, head, stop, dropped); });
  }
  // Let every slow client connect and start its head before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  Tally t;
  auto start = Clock::now();
  // Bodies are dropped for their pace only after a grace, so those requests are spread
  // over the run rather than sent in its first moment.
  auto gap = bodies ? std::chrono::milliseconds(seconds * 900L / std::max(requests, 1L))
                    : std::chrono::milliseconds(0);
  for (long i = 0; i < requests && Clock::now() < deadline; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    client.set_connection_timeout(10, 0);
    client.set_read_timeout(10, 0);
    auto begin = Clock::now();
    ++t.sent;
    auto res = bodies && i % 2 == 1
                   ? client.Get("/api/status",
                                {{"Host", agentHost}, {"Authorization", "Bearer " + password}})
                   : client.Get("/", {{"Host", host}});
    t.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    if (!res) {
      ++t.noAnswer;
    } else if (res->status == 200) {
      ++t.ok;
    } else {
      ++t.otherStatus;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& th : holders) th.join();
  report(bodies ? "bodies" : "slow", requests, t, secs);
  std::printf("%d slow clients holding connections (dropped by the service %ld times)\n", slow,
              dropped.load());
  return t.noAnswer == 0 && t.sent == requests ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool bodies = argc >= 4 && std::string(argv[2]) == "--slow-bodies";
  bool slow = argc >= 4 && (bodies || std::string(argv[2]) == "--slow");
  if (slow && argc != 4 && argc != 6) {
    std::fprintf(stderr,
                 "usage: ozmd_load PORT --slow|--slow-bodies SLOW_CLIENTS [REQUESTS SECONDS]\n");
    return 2;
  }
  if (!slow && argc != 2 && argc != 7) {
    std::fprintf(stderr,
                 "usage: ozmd_load PORT [PAGES CONNECTIONS DEPLOYS DEPLOY_CONNECTIONS SECONDS]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  long pages = argc == 7 ? std::atol(argv[2]) : 20000;
  int connections = argc == 7 ? std::atoi(argv[3]) : 32;
  long deploys = argc == 7 ? std::atol(argv[4]) : 200;
  int deployConnections = argc == 7 ? std::atoi(argv[5]) : 8;
  int seconds = argc == 7 ? std::atoi(argv[6]) : 60;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);

  httplib::Client setup("127.0.0.1", port);
  auto made = setup.Post("/v0.1/deploy", site(0), "application/json");
  if (!made || made->status != 200) {
    std::fprintf(stderr, "could not deploy the app to load: %s\n",
                 made ? made->body.c_str() : httplib::to_string(made.error()).c_str());
    return 1;
  }
  std::string app = made->body.substr(made->body.find("\"app_id\":\"") + 10);
  app = app.substr(0, app.find('"'));
  std::string host = app + ".localhost:" + std::to_string(port);
  if (slow) {
    std::string agentHost, password;
    if (bodies) {
      auto agent = setup.Post("/v0.1/deploy",
                              R"({"name":"loadagent","kind":"harness","source":{"files":{}}})",
                              "application/json");
      size_t at = agent ? agent->body.find("\"password\":\"") : std::string::npos;
      if (at == std::string::npos) {
        std::fprintf(stderr, "could not make the agent to ask\n");
        return 1;
      }
      password = agent->body.substr(at + 12);
      password = password.substr(0, password.find('"'));
      agentHost = "loadagent.localhost:" + std::to_string(port);
    }
    return slowMode(port, host, bodies, agentHost, password, std::atoi(argv[3]),
                    argc == 6 ? std::atol(argv[4]) : 200, argc == 6 ? std::atoi(argv[5]) : 60);
  }

  Tally pageTally;
  double pageSecs =
      drive(port, pages, connections, deadline, pageTally, [&](httplib::Client& c, long i) {
        return c.Get(i % 2 ? "/" : "/style.css", {{"Host", host}});
      });
  report("pages", pages, pageTally, pageSecs);

  Tally deployTally;
  double deploySecs = drive(port, deploys, deployConnections, deadline, deployTally,
                            [&](httplib::Client& c, long i) {
                              return c.Post("/v0.1/deploy", site(i + 1), "application/json");
                            });
  report("deploys", deploys, deployTally, deploySecs);

  bool allAnswered = pageTally.noAnswer == 0 && deployTally.noAnswer == 0 &&
                     pageTally.sent == pages && deployTally.sent == deploys;
  bool allOK = pageTally.ok == pages && deployTally.ok == deploys;
  std::printf("%s\n", allAnswered && allOK ? "every request was answered, all with 200"
                      : allAnswered
                          ? "every request was answered, some not with 200"
                          : "NOT every request was answered (or the deadline cut the run)");
  return allAnswered ? 0 : 1;
}
