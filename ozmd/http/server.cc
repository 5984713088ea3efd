#include "http/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#ifdef __GLIBC__  // known once a C library header is in
#include <malloc.h>
#endif

#include "cli/text.h"
#include "hosting/rules.h"
#include "http/body.h"
#include "http/connections.h"
#include "http/proxy.h"

namespace ozmd {

namespace {

// Longer paths are refused before routing; no real page or API path comes near.
constexpr size_t kMaxPathBytes = 2048;
// A file body is read and sent in parts of this size.
constexpr size_t kFileChunk = 16 * 1024;
// The Range header as httplib sees it (see hideFromHttplib in connections.cc).
const std::string kHiddenRange = std::string(kHiddenMultipart) + "Range";
// Requests with bodies this large are followed by handing free memory back, and are
// handled on the low-priority lane.
constexpr size_t kTrimAfterBytes = 1 << 20;
// The lane's niceness: its work gets about a third of the share of a worker's.
constexpr int kLaneNice = 5;

// Resident memory at which a large request is followed by handing free memory back. The
// trim locks each allocator arena while it walks it, stalling page requests for
// milliseconds, so below this the freed memory stays for the next large request.
constexpr size_t kTrimAboveResident = 96u << 20;

size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long total = 0, resident = 0;
  int got = std::fscanf(f, "%lu %lu", &total, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

void returnFreeMemory() {
#ifdef __GLIBC__
  if (residentBytes() >= kTrimAboveResident) malloc_trim(0);
#endif
}

// Keep-alive's timeout as httplib announces it: whole seconds, at least one.
time_t keepAliveSeconds(const ServerTuning& tuning) {
  return std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(tuning.idle).count());
}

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

// One thread of lower priority for the requests with large bodies (deploys, uploads):
// parsing and storing megabytes would otherwise take the processor from page requests
// for tens of milliseconds at a time. Such requests wait for each other; they take the
// service's lock for most of their work anyway.
class LowPriorityLane {
 public:
  LowPriorityLane() : thread_([this] { loop(); }) {}
  ~LowPriorityLane() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LowPriorityLane(const LowPriorityLane&) = delete;
  LowPriorityLane& operator=(const LowPriorityLane&) = delete;

  // Runs job on the lane and returns once it is done; what it throws is thrown here.
  void run(const std::function<void()>& job) {
    Job j{&job, false, nullptr};
    std::unique_lock lock(mu_);
    jobs_.push_back(&j);
    cv_.notify_all();
    cv_.wait(lock, [&] { return j.done; });
    if (j.thrown) std::rethrow_exception(j.thrown);
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;          // guarded by mu_
    std::exception_ptr thrown;  // set by the lane before done, read after it
  };

  void loop() {
    // Linux gives each thread a niceness of its own; where it cannot be raised the lane
    // still works, at the workers' priority.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLaneNice);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Job* j = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      try {
        (*j->fn)();
      } catch (...) {
        j->thrown = std::current_exception();
      }
      lock.lock();
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;  // a job came or ended, or stopping_
  std::deque<Job*> jobs_;       // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  std::thread thread_;
};

// The accept loop hands each socket straight on (see Front), so nothing queues here.
class Inline : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The service's request from httplib's, with its body read whole.
Request toRequest(const httplib::Request& req, std::string body) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);  // the first value wins
  size_t q = req.target.find('?');
  r.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
  r.host = req.get_header_value("Host");
  r.authorization = req.get_header_value("Authorization");
  r.cookie = req.get_header_value("Cookie");
  r.origin = req.get_header_value("Origin");
  r.csrfToken = req.get_header_value("X-CSRF-Token");
  r.forwardedProto = req.get_header_value("X-Forwarded-Proto");
  r.peer = req.remote_addr;
  r.contentType = req.get_header_value("Content-Type");
  r.range = req.get_header_value(kHiddenRange);
  r.ifRange = req.get_header_value("If-Range");
  r.ifNoneMatch = req.get_header_value("If-None-Match");
  r.ifModifiedSince = req.get_header_value("If-Modified-Since");
  r.acceptEncoding = req.get_header_value("Accept-Encoding");
  r.body = std::move(body);
  return r;
}

// The service's answer into httplib's: a file's body read as it is sent, cached bytes
// sent from where they live, any other body from memory.
void writeResponse(Response answer, const httplib::Request& req, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& header : answer.headers) res.headers.erase(header.first);
  for (const auto& [k, v] : answer.headers) res.set_header(k, v);
  if (answer.file && answer.file->fd < 0 && answer.file->size > 0) {
    // Sent from where the bytes live (the site cache), which the owner keeps alive.
    std::shared_ptr<FileBody> kept = std::move(answer.file);
    res.set_content_provider(kept->bytes.size(), answer.contentType,
                             [kept](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(kept->bytes.data() + offset, length);
                             });
    if (req.method != "HEAD") holdAnswerHead();
    return;
  }
  if (answer.file && answer.file->fd >= 0) {
    std::shared_ptr<FileBody> file = std::move(answer.file);
    res.set_content_provider(static_cast<size_t>(file->size), answer.contentType,
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[kFileChunk];
                               ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof buf),
                                                   static_cast<off_t>(offset));
                               // A file that shrank while it was sent ends the connection: a
                               // short body is then seen as a failure, never as the whole file.
                               return n > 0 && sink.write(buf, static_cast<size_t>(n));
                             });
    return;
  }
  if (answer.status == 304) return;  // no body, and so no type of one
  // httplib compresses such bodies for clients that take it.
  if (compressibleType(answer.contentType) && !res.has_header("Vary")) {
    res.set_header("Vary", "Accept-Encoding");
  }
  res.set_content(std::move(answer.body), answer.contentType);
}

// A request's body read whole, within the upload limit; nothing once res holds the
// refusal.
std::optional<std::string> readBody(const httplib::Request& req,
                                    const httplib::ContentReader& reader, httplib::Response& res) {
  std::string body;
  // Grown in one step when the length is known: doubling a 10 MB buffer would leave
  // three times that with the allocator.
  if (req.has_header("Content-Length")) {
    body.reserve(
        std::min<size_t>(std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10),
                         kMaxUploadRequestBytes));
  }
  // httplib holds a declared length to its payload limit but not a chunked body: the
  // limit is kept here as the body comes.
  bool whole = reader([&body](const char* data, size_t n) {
    if (body.size() + n > kMaxUploadRequestBytes) {
      body.resize(kMaxUploadRequestBytes);
      return false;
    }
    body.append(data, n);
    return true;
  });
  // Over the limit, or the client stopped sending: a part of a body is never handled
  // as if it were all of it.
  if (!whole) {
    // What is left of the body is unread: the connection cannot carry another request.
    closeAfterAnswer();
    res.set_header("Connection", "close");
    bool over = body.size() >= kMaxUploadRequestBytes ||
                req.get_header_value<uint64_t>("Content-Length") > kMaxUploadRequestBytes;
    if (over) {
      setJSONError(res, 413, "too_large", statusText(413));
    } else if (bodyCameTooSlowly()) {
      setJSONError(res, 408, "timeout", "the request's body came too slowly");
    } else {
      setJSONError(res, 400, "bad_request", "the request's body could not be read whole");
    }
    return std::nullopt;
  }
  return body;
}

// Set while a worker answers a request with what an app sent: an app's error answers are
// its own, whatever their body.
thread_local bool tAppAnswers = false;

// What answers a request once httplib has read its head: an app's process through the
// proxy, or the service. Called from the workers.
class Handlers {
 public:
  Handlers(Answerer& service, Proxy* proxy) : service_(service), proxy_(proxy) {}

  // A request without a body, or with one httplib read whole.
  void plain(const httplib::Request& req, httplib::Response& res) {
    if (proxy_ && proxy_->handle(req, res, nullptr)) {
      tAppAnswers = true;
      return;
    }
    serve(req, req.body, res);
  }

  // A body comes to a running app as it arrives; the service reads it whole, once it has
  // seen the head of one that its worker reads from the client.
  void withBody(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    if (proxy_ && proxy_->handle(req, res, &reader)) {
      tAppAnswers = true;
      return;
    }
    if (bodyLeftToWorker()) {
      if (auto no = service_.beforeBody(toRequest(req, ""))) {
        closeAfterAnswer();
        no->headers.emplace_back("Connection", "close");
        writeResponse(std::move(*no), req, res);
        return;
      }
    }
    std::optional<std::string> body = readBody(req, reader, res);
    if (body) serve(req, std::move(*body), res);
  }

 private:
  void serve(const httplib::Request& req, std::string body, httplib::Response& res) {
    bool large = body.size() >= kTrimAfterBytes;
    Request r = toRequest(req, std::move(body));
    // Only an agent's upload may pass the service's request limit (a 10 MiB file in Base64).
    if (r.body.size() > ozcli::kMaxRequestBytes && r.path != kUploadPath) {
      setJSONError(res, 413, "too_large", statusText(413));
      return;
    }
    // A large JSON body is parsed here, before the service takes its lock for it.
    Response answer;
    if (large) {
      lane_.run([&] {
        parseBodyAhead(r);
        answer = service_.handle(r);
      });
    } else {
      parseBodyAhead(r);
      answer = service_.handle(r);
    }
    r = Request{};
    // A large request leaves megabytes of freed memory with the allocator; give it back
    // when it adds up.
    if (large) returnFreeMemory();
    writeResponse(std::move(answer), req, res);
  }

  Answerer& service_;
  Proxy* proxy_;
  LowPriorityLane lane_;
};

// httplib set up to serve: its limits and keep-alive as advertised, headers on every
// answer, every request to handlers, and the service's JSON error shape on the answers
// httplib makes itself.
void configure(httplib::Server& svr, const ServerTuning& tuning, Handlers& handlers) {
  // The service's limit holds here too, whatever a client measured before sending.
  svr.set_payload_max_length(kMaxUploadRequestBytes);
  // Only advertised: Connections close kept connections.
  svr.set_keep_alive_max_count(kKeepAliveMax);
  svr.set_keep_alive_timeout(keepAliveSeconds(tuning));
  svr.new_task_queue = [] { return new Inline; };
  // On every answer, the service's own and httplib's; the service's headers replace it.
  svr.set_default_headers({{kNoSniff, "nosniff"}});
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() <= kMaxPathBytes) return httplib::Server::HandlerResponse::Unhandled;
    setJSONError(res, 414, "too_long", statusText(414));
    return httplib::Server::HandlerResponse::Handled;
  });
  auto plain = [&handlers](const httplib::Request& req, httplib::Response& res) {
    handlers.plain(req, res);
  };
  auto withBody = [&handlers](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    handlers.withBody(req, res, reader);
  };
  constexpr const char* kAny = "/.*";
  svr.Get(kAny, plain);
  svr.Post(kAny, plain);
  svr.Put(kAny, plain);
  svr.Delete(kAny, plain);
  svr.Patch(kAny, plain);
  svr.Options(kAny, plain);
  svr.Post(kAny, withBody);
  svr.Put(kAny, withBody);
  svr.Delete(kAny, withBody);
  svr.Patch(kAny, withBody);
  // Answers that httplib made itself (a body over the limit, an unreadable request)
  // get the same JSON error shape as the service's own. An app's are left as it sent them:
  // their body is streamed, so it is never in res.body.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!tAppAnswers && res.body.empty()) {
      setJSONError(res, res.status, "bad_request", statusText(res.status));
    }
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
}

// The quick path: a GET or HEAD for a site's file kept in memory is answered from its
// head, without httplib reading it or writing the answer, which is most of a small file's
// cost. The answer has the bytes httplib would write (the same headers, in its order: by
// name without regard to case, equal names as added). Anything else is declined and goes
// the usual way: a target to decode or with a query, a body, an upgrade, HTTP/1.0, a
// Connection header other than keep-alive or close, a path over the limit.
bool quickAnswer(Answerer& service, time_t keepAlive, std::string_view head,
                 const std::string& peer, bool last, bool cachedOnly, QuickAnswer& out) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1) != "HTTP/1.1") return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if ((method != "GET" && method != "HEAD") || target.empty() || target[0] != '/' ||
      target.size() > kMaxPathBytes || target.find_first_of("%?#") != std::string_view::npos) {
    return false;
  }
  Request r;
  r.method = method;
  r.path = target;
  r.rawPath = target;
  r.peer = peer;
  struct Field {
    std::string_view name;
    std::string Request::*member;
  };
  static const Field kFields[] = {
      {"Host", &Request::host},
      {"Authorization", &Request::authorization},
      {"Cookie", &Request::cookie},
      {"Origin", &Request::origin},
      {"X-CSRF-Token", &Request::csrfToken},
      {"X-Forwarded-Proto", &Request::forwardedProto},
      {"Content-Type", &Request::contentType},
      {kHiddenRange, &Request::range},
      {"If-Range", &Request::ifRange},
      {"If-None-Match", &Request::ifNoneMatch},
      {"If-Modified-Since", &Request::ifModifiedSince},
      {"Accept-Encoding", &Request::acceptEncoding},
  };
  std::array<bool, std::size(kFields)> seen{};
  bool connectionSeen = false;
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view field = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = field.find(':');
    // httplib refuses a field line over 8 KB, and decodes %XX in the values it keeps.
    if (colon == std::string_view::npos || field.size() > 8192 ||
        field.find('%', colon) != std::string_view::npos) {
      return false;
    }
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    for (std::string_view no : {"Content-Length", "Transfer-Encoding", "Expect", "Upgrade"}) {
      if (ozcli::equalFold(name, no)) return false;
    }
    if (ozcli::equalFold(name, "Connection") && !connectionSeen) {
      // httplib reads the first, and closes after an answer to "close" as written.
      connectionSeen = true;
      if (value == "close") {
        last = true;
      } else if (!ozcli::equalFold(value, "keep-alive")) {
        return false;
      }
    }
    for (size_t i = 0; i < std::size(kFields); ++i) {
      if (!seen[i] && ozcli::equalFold(name, kFields[i].name)) {
        seen[i] = true;  // the first of a name, as httplib reads it
        r.*kFields[i].member = value;
      }
    }
  }

  std::optional<Response> answer = service.fileAnswer(r, cachedOnly);
  if (!answer) return false;
  std::vector<std::pair<std::string, std::string>> headers;
  auto named = [&](std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return ozcli::equalFold(h.first, name); });
  };
  bool ownNoSniff = std::any_of(answer->headers.begin(), answer->headers.end(),
                                [](const auto& h) { return ozcli::equalFold(h.first, kNoSniff); });
  if (!ownNoSniff) headers.emplace_back(kNoSniff, "nosniff");
  for (auto& h : answer->headers) headers.push_back(std::move(h));
  headers.emplace_back("Content-Type", answer->contentType);
  if (last) {
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Keep-Alive", "timeout=" + std::to_string(keepAlive) +
                                           ", max=" + std::to_string(kKeepAliveMax));
  }
  headers.emplace_back("Content-Length", std::to_string(answer->file->size));
  if (method == "HEAD" && !named("Accept-Ranges")) headers.emplace_back("Accept-Ranges", "bytes");
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(),
                                        b.first.end(), [](char x, char y) {
                                          return std::tolower(static_cast<unsigned char>(x)) <
                                                 std::tolower(static_cast<unsigned char>(y));
                                        });
  });
  out.head = answer->status == 206 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  for (const auto& [name, value] : headers) {
    out.head += name;
    out.head += ": ";
    out.head += value;
    out.head += "\r\n";
  }
  out.head += "\r\n";
  if (method != "HEAD") out.body = std::move(answer->file);
  out.close = last;
  return true;
}

}  // namespace

// httplib's server with its own connection handling replaced: httplib accepts, parses
// and writes, Connections decide when a connection gets a thread.
class HttpServer::Front : public httplib::Server {
 public:
  Connections* conns = nullptr;  // set while run() listens

  bool answer(httplib::Stream& s, bool last, bool& closed) {
    tAppAnswers = false;
    return process_request(s, last, closed, nullptr);
  }

  // httplib listens with a backlog of 5: a burst of new connections overflows it and
  // their clients retry only after a second. Listening again only resizes the backlog.
  void widenBacklog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (conns != nullptr) {
      conns->add(sock);
    } else {
      ::close(sock);
    }
    return true;
  }
};

namespace {

// Whether this machine has a loopback address at all (IPv6 may be switched off).
bool loopbackWorks(const std::string& addr) {
  bool v6 = addr == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc = -1;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// The other family's loopback address of a loopback host, "" for any other host.
std::string otherLoopback(const std::string& host) {
  if (host == "127.0.0.1" || host == "localhost") return "::1";
  if (host == "::1") return "127.0.0.1";
  return "";
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::bind(const std::string& host, int port, std::string& error,
                                             ServerTuning tuning) {
  // On a loopback address, the other family's loopback too, at the same port: else an app
  // could listen there and take the requests of clients that resolve localhost that way.
  // A free port is looked for again when the other family's is taken.
  std::string other = otherLoopback(host);
  for (int tries = 0; tries < 8; ++tries) {
    std::unique_ptr<HttpServer> s(new HttpServer());
    s->server_ = std::make_unique<Front>();
    s->tuning_ = tuning;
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
    s->server_->widenBacklog();
    if (other.empty() || !loopbackWorks(other)) return s;
    s->also_ = std::make_unique<Front>();
    s->also_->set_tcp_nodelay(true);
    s->also_->new_task_queue = [] { return new Inline; };
    if (s->also_->bind_to_port(other, s->port_)) {
      s->also_->widenBacklog();
      return s;
    }
    if (port != 0) {
      error = "cannot listen on " + (other == "::1" ? "[::1]" : other) + ":" +
              std::to_string(port) + " beside " + host + ": another program listens there";
      return nullptr;
    }
  }
  error = "cannot find a port free on both 127.0.0.1 and [::1]";
  return nullptr;
}

HttpServer::~HttpServer() = default;

bool HttpServer::run(Answerer& service, Proxy* proxy) {
  Front& svr = *server_;
  Handlers handlers(service, proxy);
  configure(svr, tuning_, handlers);
  time_t keepAlive = keepAliveSeconds(tuning_);
  Connections conns(
      tuning_,
      [&svr](httplib::Stream& s, bool last, bool& closed) { return svr.answer(s, last, closed); },
      [&service, keepAlive](std::string_view head, const std::string& peer, bool last,
                            bool cachedOnly, QuickAnswer& out) {
        return quickAnswer(service, keepAlive, head, peer, last, cachedOnly, out);
      });
  std::string error;
  if (!conns.start(error)) {
    std::fprintf(stderr, "ozmd: %s\n", error.c_str());
    return false;
  }
  svr.conns = &conns;
  // The other loopback family only accepts: its connections are served like the rest.
  std::thread other;
  std::atomic<bool> otherDone{false};
  if (also_) {
    also_->conns = &conns;
    other = std::thread([this, &otherDone] {
      also_->listen_after_bind();
      otherDone = true;
    });
  }
  bool ok = svr.listen_after_bind();
  if (also_) {
    // httplib ignores a stop that comes before its loop runs: asked until it ended.
    while (!otherDone) {
      also_->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    other.join();
    also_->conns = nullptr;
  }
  conns.stop();
  svr.conns = nullptr;
  return ok;
}

void HttpServer::stop() {
  server_->stop();
  if (also_) also_->stop();
}

}  // namespace ozmd
