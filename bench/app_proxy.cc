// Load driver for one HTTP address: REQUESTS GET requests over CONNECTIONS kept
// connections, with the given Host header. Prints requests per second; exits 1 when a
// request got no answer or another status than 200.
//
//   app_proxy PORT HOST REQUESTS CONNECTIONS

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: app_proxy PORT HOST REQUESTS CONNECTIONS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string host = argv[2];
  long total = std::atol(argv[3]);
  int connections = std::atoi(argv[4]);
  std::atomic<long> next{0}, failed{0};
  std::atomic<int> lastStatus{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      httplib::Headers h{{"Host", host}};
      while (next++ < total) {
        auto res = client.Get("/", h);
        if (!res || res->status != 200) {
          ++failed;
          lastStatus = res ? res->status : -static_cast<int>(res.error());
          if (res && std::getenv("APP_PROXY_DEBUG")) std::fprintf(stderr, "%s\n", res->body.c_str());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", static_cast<double>(total) / secs);
  if (failed > 0) {
    std::fprintf(stderr, "%ld requests failed (the last: %d)\n", failed.load(), lastStatus.load());
  }
  return failed > 0 ? 1 : 0;
}
