#pragma once
// The HTTP side of ozmd: cpp-httplib turns requests into Service calls.

#include <memory>
#include <string>

#include "service.h"

namespace httplib {
class Server;
}

namespace ozmd {

class HttpServer {
 public:
  // Binds host:port; port 0 takes any free port. nullptr and error set on failure.
  static std::unique_ptr<HttpServer> bind(const std::string& host, int port, std::string& error);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // Answers requests with the service until stop() is called (from any thread).
  bool run(Service& service);
  void stop();

 private:
  HttpServer() = default;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
};

}  // namespace ozmd
