#pragma once
// The HTTP side of ozmd: cpp-httplib parses requests and writes answers, the service makes
// them. A connection takes a worker only once a whole request head has arrived: one
// reader thread waits on every idle or still-sending connection, so slow or silent
// clients cannot hold the workers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/message.h"

namespace ozmd {
class Proxy;
}

namespace ozmd {

// How connections are served; tests shorten or lengthen these.
struct ServerTuning {
  size_t workers = 64;  // requests served at once
  // Connections with a whole request head waiting for a worker; one more is answered 503.
  size_t queue = 128;
  // A connection with no request under way (new, or kept after an answer) is closed.
  std::chrono::milliseconds idle{5000};
  // From its first byte, a request head must be in within this; 408 otherwise.
  std::chrono::milliseconds head{10000};
  // From the end of its head, a request body must be in within this.
  std::chrono::milliseconds body{60000};
  // The longest a worker waits for any one read or write on a connection.
  std::chrono::milliseconds stall{10000};
  // A body a worker reads must come at minRate bytes a second of its waiting, once it has
  // waited rateGrace; slower is 408, so that trickling clients cannot hold the workers.
  std::chrono::milliseconds rateGrace{5000};
  size_t minRate = 1024;
  // Connections one client address may hold at once, and requests of its whose body a
  // worker reads (over bufferedBody, chunked, or waiting for 100 Continue); more are 503.
  size_t perAddress = 256;
  size_t bodiesPerAddress = 16;
  // A body up to this size is read by the reader, with the head, before a worker is
  // taken; at most three quarters of the workers read larger ones, the rest are kept for
  // the requests that come whole.
  size_t bufferedBody = 64 * 1024;
};

class HttpServer {
 public:
  // Binds host:port, and on a loopback host the other family's loopback address at the
  // same port too (where the machine has it); port 0 takes a port free on both. nullptr
  // and error set on failure.
  static std::unique_ptr<HttpServer> bind(const std::string& host, int port, std::string& error,
                                          ServerTuning tuning = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Answers requests with answerer until stop() is called (from any thread); with a
  // proxy, the requests for running apps go to their processes.
  bool run(Answerer& answerer, Proxy* proxy = nullptr);
  void stop();

 private:
  class Front;
  HttpServer() = default;
  std::unique_ptr<Front> server_;
  std::unique_ptr<Front> also_;  // the other loopback family's, at the same port
  ServerTuning tuning_;
  int port_ = 0;
};

}  // namespace ozmd
