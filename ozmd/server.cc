#include "server.h"

#include <httplib.h>

#include <cstdio>
#include <exception>

namespace ozmd {

namespace {

// Longer paths are refused before routing; no real page or API path comes near.
constexpr size_t kMaxPathBytes = 2048;
constexpr size_t kThreads = 32;

std::string statusText(int status) {
  switch (status) {
    case 413:
      return "the request is over the 12 MiB limit";
    case 414:
      return "the address is too long";
    case 400:
      return "the request could not be read";
    default:
      return "the request failed";
  }
}

void setJSONError(httplib::Response& res, int status, std::string_view code,
                  const std::string& message) {
  res.status = status;
  res.set_content(errorAnswer({status, std::string(code), message}).body, "application/json");
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::bind(const std::string& host, int port,
                                             std::string& error) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->server_ = std::make_unique<httplib::Server>();
  // Headers and body go out in separate writes: without this, delayed ACKs hold every
  // answer on a kept connection back by 40 ms. Set before binding: the listening socket
  // hands it on to the connections.
  s->server_->set_tcp_nodelay(true);
  bool ok = port == 0 ? (s->port_ = s->server_->bind_to_any_port(host)) > 0
                      : s->server_->bind_to_port(host, port);
  if (!ok) {
    error = "cannot listen on " + host + ":" + std::to_string(port);
    return nullptr;
  }
  if (port != 0) s->port_ = port;
  return s;
}

HttpServer::~HttpServer() = default;

bool HttpServer::run(Service& service) {
  httplib::Server& svr = *server_;
  // The service's limit holds here too, whatever a client measured before sending.
  svr.set_payload_max_length(ozcli::kMaxRequestBytes);
  svr.set_keep_alive_max_count(100);
  // A thread serves one kept connection at a time; more of them than cores keeps waiting
  // connections from queueing behind busy ones (the service itself is serialised).
  svr.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() <= kMaxPathBytes) return httplib::Server::HandlerResponse::Unhandled;
    setJSONError(res, 414, "too_long", statusText(414));
    return httplib::Server::HandlerResponse::Handled;
  });
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);  // the first value wins
    r.host = req.get_header_value("Host");
    r.authorization = req.get_header_value("Authorization");
    r.contentType = req.get_header_value("Content-Type");
    r.body = req.body;
    Response answer = service.handle(r);
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(std::move(answer.body), answer.contentType);
  };
  constexpr const char* kAny = "/.*";
  svr.Get(kAny, handler);
  svr.Post(kAny, handler);
  svr.Put(kAny, handler);
  svr.Delete(kAny, handler);
  svr.Patch(kAny, handler);
  svr.Options(kAny, handler);
  // Answers that httplib made itself (a body over the limit, an unreadable request)
  // get the same JSON error shape as the service's own.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) setJSONError(res, res.status, "bad_request", statusText(res.status));
  });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "ozmd: internal error: %s\n", what.c_str());
        setJSONError(res, 500, "internal", "internal error, see the ozmd log");
      });
  return svr.listen_after_bind();
}

void HttpServer::stop() { server_->stop(); }

}  // namespace ozmd
