#include "http/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/text.h"
#include "http/connections.h"
#include "http/tunnel.h"

namespace ozmd {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxHead = 64 << 10;
constexpr auto kAnswerWait = 120s;  // for the head of the app's answer
constexpr auto kStall = 60s;        // for any later read or write
constexpr size_t kChunk = 64 << 10;

bool waitFd(int fd, short events, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// Idle connections to the apps' processes by port, each kept a short while: an app's
// server closes idle ones itself after a few seconds (node after 5).
class KeptConnections {
 public:
  ~KeptConnections() {
    for (auto& [port, list] : idle_) {
      for (auto& [fd, at] : list) ::close(fd);
    }
  }
  int take(int port) {
    std::lock_guard lock(mu_);
    auto& list = idle_[port];
    while (!list.empty()) {
      auto [fd, at] = list.back();
      list.pop_back();
      if (Clock::now() - at < kIdle) return fd;
      ::close(fd);
    }
    return -1;
  }
  void give(int port, int fd) {
    std::lock_guard lock(mu_);
    auto& list = idle_[port];
    if (list.size() >= kMax) {
      ::close(fd);
      return;
    }
    list.emplace_back(fd, Clock::now());
  }

 private:
  static constexpr auto kIdle = 2s;
  static constexpr size_t kMax = 32;
  std::mutex mu_;
  std::map<int, std::vector<std::pair<int, Clock::time_point>>> idle_;  // guarded by mu_
};

namespace {

// One connection to the app's process.
struct Upstream {
  int fd = -1;
  int port = 0;
  std::string buf;  // read but not used yet
  size_t pos = 0;
  AppLease lease;  // held until the app's answer is read
  std::shared_ptr<KeptConnections> kept;
  bool reusable = false;  // the answer was read to its end and the app keeps the connection

  ~Upstream() {
    if (fd >= 0 && reusable && available() == 0) {
      kept->give(port, fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  // The app's answer is read: the lease ends, and the connection may serve again.
  void finished(bool keep) {
    lease.hold.reset();
    reusable = keep;
  }

  bool sendAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        p += w;
        n -= static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFd(fd, POLLOUT, kStall)) return false;
      } else {
        return false;
      }
    }
    return true;
  }
  bool sendAll(std::string_view s) { return sendAll(s.data(), s.size()); }

  // More bytes into buf; false at the end of the answer, on an error or a stall.
  bool fill(std::chrono::milliseconds wait = kStall) {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    if (!waitFd(fd, POLLIN, wait)) return false;
    char tmp[kChunk];
    for (;;) {
      // Acknowledged at once: an app whose socket waits for the acknowledgement before
      // sending the rest (Nagle) would otherwise wait for a delayed one on every answer.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFd(fd, POLLIN, wait)) return false;
        continue;
      }
      return false;
    }
  }
  size_t available() const { return buf.size() - pos; }

  // A line ending in CRLF (or LF), without it.
  bool line(std::string& out) {
    for (;;) {
      size_t nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        out.assign(buf, pos, nl - pos);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        pos = nl + 1;
        return true;
      }
      if (available() > kMaxHead || !fill()) return false;
    }
  }
};

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (ozcli::equalFold(k, name)) return v;
    }
    return "";
  }
};

// Reads the answer's head, passing over interim (1xx) answers; a switch of protocols
// (101) counts only when one was asked for.
bool readHead(Upstream& up, Answer& a, bool upgrading = false) {
  if (up.available() == 0 && !up.fill(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::milliseconds(kAnswerWait)))) {
    return false;
  }
  for (;;) {
    std::string status;
    if (!up.line(status) || !status.starts_with("HTTP/1.") || status.size() < 12) return false;
    auto code = ozcli::parseInt64(std::string_view(status).substr(9, 3));
    if (!code || *code < 100 || *code > 999) return false;
    a.status = static_cast<int>(*code);
    a.headers.clear();
    size_t total = status.size();
    for (std::string line; up.line(line) && !line.empty();) {
      total += line.size();
      if (total > kMaxHead) return false;
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string_view value = ozcli::trim(std::string_view(line).substr(colon + 1));
      a.headers.emplace_back(line.substr(0, colon), std::string(value));
    }
    if (a.status >= 200 || a.status == 101) return a.status != 101 || upgrading;
  }
}

std::string forwardedFor(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "\"[" + ip + "]\"" : ip;
}

Response downPage(const std::string& app, const std::string& why, AppDown down) {
  if (down == AppDown::Busy) {
    Response r = htmlPage(503, app + " is busy",
                          "<h1>" + htmlEscape(app) +
                              " is busy</h1><p>Too many requests are under way to it at once. "
                              "Try again in a moment.</p>");
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  if (down == AppDown::CannotRun) {
    return htmlPage(
        503, app + " cannot run here",
        "<h1>" + htmlEscape(app) + " cannot run here</h1><p>" + htmlEscape(why) + ".</p>");
  }
  return htmlPage(502, app + " is not answering",
                  "<h1>" + htmlEscape(app) +
                      " is not answering</h1><p>Its server is down: " + htmlEscape(why) +
                      ".</p><p>The app's own output is in <code>ozm logs</code>, its state in "
                      "<code>ozm status</code>.</p>");
}

void setPage(httplib::Response& res, const Response& page) {
  res.status = page.status;
  for (const auto& [k, v] : page.headers) res.set_header(k, v);
  res.set_content(page.body, page.contentType);
}

// The rest of a chunked answer, chunk by chunk.
bool nextChunk(Upstream& up, httplib::DataSink& sink, bool& done) {
  std::string size;
  if (!up.line(size)) return false;
  size_t semi = size.find(';');
  if (semi != std::string::npos) size.erase(semi);
  std::string_view digits = ozcli::trim(size);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (n == 0) {
    for (std::string trailer; up.line(trailer) && !trailer.empty();) {
    }
    done = true;  // the caller ends the answer
    return true;
  }
  while (n > 0) {
    if (up.available() == 0 && !up.fill()) return false;
    size_t take = std::min<uint64_t>(n, up.available());
    if (!sink.write(up.buf.data() + up.pos, take)) return false;
    up.pos += take;
    n -= take;
  }
  std::string crlf;
  return up.line(crlf);
}

// One request on its way to an app's process, and the answer on its way back.
struct Exchange {
  Exchange(const httplib::Request& r, httplib::Response& s, const httplib::ContentReader* b,
           ProxyBackend& be)
      : req(r), res(s), body(b), backend(be) {
    head.method = req.method;
    head.path = req.path;
    head.host = req.get_header_value("Host");
  }

  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* body;  // nullptr when httplib read it into req.body
  ProxyBackend& backend;
  Request head;  // what the backend is told of the request: Host, method, path
  std::string app;
  // Shared with the content providers, which stream the answer after handle() returned.
  std::shared_ptr<Upstream> up;
  std::string out;       // the head that goes to the app
  bool chunked = false;  // the body goes to the app in chunks: its length is not known
  bool sent = false;     // everything meant for the app went out
  Answer answer;

  // Reads a body that will not go to the app.
  void drain() {
    if (body) (*body)([](const char*, size_t) { return true; });
  }
  // Answers with the app's error page, which counts as the app's answer in the log.
  void down(const std::string& why, AppDown kind = AppDown::NotAnswering) {
    Response page = downPage(app, why, kind);
    setPage(res, page);
    backend.logProxied(app, head, page.status);
  }
};

// The head for the app: the client's headers less the connection's own, and where it came
// from.
std::string appHead(const httplib::Request& req, const std::string& host, bool streamed,
                    bool& chunked) {
  std::string out = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : req.headers) {
    if (hopByHop(k) || ozcli::equalFold(k, "content-length") || ozcli::equalFold(k, "expect") ||
        ozcli::equalFold(k, "forwarded") || ozcli::asciiLower(k).starts_with("x-forwarded-") ||
        ozcli::equalFold(k, "x-real-ip") || ozcli::equalFold(k, "remote_addr") ||
        ozcli::equalFold(k, "remote-addr") || ozcli::equalFold(k, "local_addr") ||
        ozcli::equalFold(k, "local_port") || ozcli::equalFold(k, "remote_port")) {
      continue;
    }
    bool hidden = ozcli::equalFold(k, "content-type") && v.starts_with(kHiddenMultipart);
    // A name hidden from httplib (Range) goes on as the client sent it.
    bool hiddenName = ozcli::asciiLower(k).starts_with(kHiddenMultipart);
    out += (hiddenName ? k.substr(kHiddenMultipart.size()) : k) + ": " +
           (hidden ? v.substr(kHiddenMultipart.size()) : v) + "\r\n";
  }
  out += "X-Forwarded-For: " + req.remote_addr + "\r\nX-Forwarded-Host: " + host +
         "\r\nX-Forwarded-Proto: http\r\nX-Real-IP: " + req.remote_addr +
         "\r\nForwarded: for=" + forwardedFor(req.remote_addr) + ";host=\"" + host +
         "\";proto=http\r\n";
  if (streamed) {
    if (req.has_header("Content-Length")) {
      out += "Content-Length: " + req.get_header_value("Content-Length") + "\r\n";
    } else {
      chunked = true;
      out += "Transfer-Encoding: chunked\r\n";
    }
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  out += "\r\n";
  return out;
}

// The head, once the request is known to be for an app: a lease on the app's process and
// the head that goes to it. False once the client was answered instead.
bool prepare(Exchange& x, const std::shared_ptr<KeptConnections>& kept) {
  x.up = std::make_shared<Upstream>();
  std::string why;
  AppDown kind = AppDown::NotAnswering;
  if (!x.backend.leaseProcess(x.app, x.up->lease, why, kind)) {
    x.drain();
    x.down(why, kind);
    return false;
  }
  x.up->port = x.up->lease.port;
  x.up->kept = kept;
  x.out = appHead(x.req, x.head.host, x.body != nullptr, x.chunked);
  return true;
}

// Sends a request whose body is at hand, and reads the head of the answer.
bool sendWhole(Exchange& x) {
  Upstream& up = *x.up;
  // A kept connection may have been closed by the app meanwhile: a request whose body is
  // at hand goes again on a new one when the kept one gave no answer at all.
  up.fd = up.kept->take(up.port);
  bool reused = up.fd >= 0;
  for (;;) {
    if (up.fd < 0) up.fd = connectLoopback(up.port);
    if (up.fd < 0) {
      x.down("it refused the connection");
      return false;
    }
    x.sent = up.sendAll(x.out) && up.sendAll(x.req.body);
    if (x.sent && readHead(up, x.answer)) return true;
    if (!reused || up.available() > 0 || !up.buf.empty()) {
      x.down(x.sent ? "it gave no answer" : "it closed the connection");
      return false;
    }
    ::close(up.fd);
    up.fd = -1;
    reused = false;
  }
}

// Sends the head, then the body as the client sends it, and reads the head of the answer.
bool sendStreamed(Exchange& x) {
  Upstream& up = *x.up;
  up.fd = connectLoopback(up.port);
  if (up.fd < 0) {
    x.drain();
    x.down("it refused the connection");
    return false;
  }
  x.sent = up.sendAll(x.out);
  bool ok = (*x.body)([&](const char* data, size_t n) {
    if (!x.sent) return true;  // read on, so that the client's connection stays usable
    if (x.chunked) {
      char size[32];
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      x.sent = up.sendAll(size, static_cast<size_t>(len)) && up.sendAll(data, n) &&
               up.sendAll("\r\n", 2);
    } else {
      x.sent = up.sendAll(data, n);
    }
    return true;
  });
  if (!ok) {
    x.down("the request's body could not be read");
    return false;
  }
  if (x.sent && x.chunked) x.sent = up.sendAll("0\r\n\r\n", 5);
  // An app may answer before it read the whole body; its answer counts.
  if (!readHead(up, x.answer)) {
    x.down(x.sent ? "it gave no answer" : "it closed the connection");
    return false;
  }
  return true;
}

// The request to the app, up to the head of its answer (read here: whether it came decides
// whether a request goes again). False once the client was answered instead.
bool send(Exchange& x) { return x.body ? sendStreamed(x) : sendWhole(x); }

// How the app's answer carries its body.
struct Framing {
  std::string type = "application/octet-stream";
  std::optional<int64_t> length;
  bool chunked = false;
  bool keep = false;  // the connection may serve the next request once the answer is read
};

// The answer's status and headers for the client, less the connection's own.
Framing passHead(Exchange& x) {
  x.res.status = x.answer.status;
  Framing f;
  std::string length;
  f.keep = !x.body || x.sent;  // a body the app did not read whole spoils the connection
  for (const auto& [k, v] : x.answer.headers) {
    if (ozcli::equalFold(k, "connection") &&
        ozcli::asciiLower(v).find("close") != std::string::npos) {
      f.keep = false;
    }
    if (ozcli::equalFold(k, "transfer-encoding")) {
      f.chunked = ozcli::asciiLower(v).find("chunked") != std::string::npos;
    } else if (ozcli::equalFold(k, "content-length")) {
      length = v;
    } else if (ozcli::equalFold(k, "content-type")) {
      f.type = v;
    } else if (!hopByHop(k)) {
      x.res.headers.emplace(k, v);
    }
  }
  f.length = ozcli::parseInt64(length);
  return f;
}

// The answer's body, streamed to the client as the app writes it.
void streamBody(Exchange& x, const Framing& f) {
  std::shared_ptr<Upstream> up = x.up;
  const auto& n = f.length;
  int status = x.answer.status;
  bool noBody = x.req.method == "HEAD" || status == 204 || status == 304 || status < 200;
  // The app's part is done once its answer is read: the lease ends there, before the
  // client can send its next request on a kept connection.
  if (noBody || (n && *n == 0 && !f.chunked)) up->finished(f.keep);
  if (noBody) {
    if (n && *n > 0 && x.req.method == "HEAD") {
      // Never called for HEAD: it only carries the length the app gave.
      x.res.set_content_provider(
          static_cast<size_t>(*n), f.type, [](size_t, size_t, httplib::DataSink&) { return false; },
          [up](bool) {});
    } else if (status != 204 && status != 304) {
      x.res.set_content("", f.type);
    }
    return;
  }
  if (f.chunked) {
    auto done = std::make_shared<bool>(false);
    x.res.set_chunked_content_provider(
        f.type,
        [up, done, keep = f.keep](size_t, httplib::DataSink& sink) {
          if (*done) return true;
          bool ok = nextChunk(*up, sink, *done);
          if (ok && *done) {
            up->finished(keep);
            sink.done();
          }
          return ok;
        },
        [up](bool) {});
    return;
  }
  if (n && *n >= 0) {
    x.res.set_content_provider(
        static_cast<size_t>(*n), f.type,
        [up, keep = f.keep](size_t, size_t want, httplib::DataSink& sink) {
          if (up->available() == 0 && !up->fill()) return false;
          size_t take = std::min(want, up->available());
          if (take == want) up->finished(keep && up->available() == take);
          bool ok = sink.write(up->buf.data() + up->pos, take);
          up->pos += take;
          return ok;
        },
        [up](bool) {});
    return;
  }
  // Without a length the answer ends when the app closes the connection.
  x.res.set_content_provider(
      f.type,
      [up](size_t, httplib::DataSink& sink) {
        if (up->available() == 0 && !up->fill()) {
          up->finished(false);
          sink.done();
          return true;
        }
        bool ok = sink.write(up->buf.data() + up->pos, up->available());
        up->pos = up->buf.size();
        return ok;
      },
      [up](bool) {});
}

// The app's answer, passed on to the client and logged.
void relay(Exchange& x) {
  Framing f = passHead(x);
  x.backend.logProxied(x.app, x.head, x.answer.status);
  streamBody(x, f);
}

// Whether the client asks to switch its connection to another protocol (a WebSocket).
bool wantsUpgrade(const httplib::Request& req) {
  if (!req.has_header("Upgrade") || req.method != "GET") return false;
  std::string tokens = req.get_header_value("Connection");
  for (size_t at = 0; at <= tokens.size();) {
    size_t comma = std::min(tokens.find(',', at), tokens.size());
    if (ozcli::equalFold(ozcli::trim(std::string_view(tokens).substr(at, comma - at)), "upgrade")) {
      return true;
    }
    at = comma + 1;
  }
  return false;
}

// A switch of protocols: the handshake goes to the app on a connection of its own; when
// the app agrees (101), both connections leave HTTP and are relayed until either side
// closes, holding the lease so that the app stays awake meanwhile. Any other answer of the
// app is passed on as usual.
void upgrade(Exchange& x, Tunnels& tunnels) {
  Upstream& up = *x.up;
  x.out.insert(x.out.size() - 2,
               "Connection: Upgrade\r\nUpgrade: " + x.req.get_header_value("Upgrade") + "\r\n");
  up.fd = connectLoopback(up.port);
  if (up.fd < 0) {
    x.down("it refused the connection");
    return;
  }
  x.sent = up.sendAll(x.out);
  if (!x.sent || !readHead(up, x.answer, true)) {
    x.down(x.sent ? "it gave no answer" : "it closed the connection");
    return;
  }
  if (x.answer.status != 101) {
    relay(x);
    return;
  }
  std::string unread;
  int client = takeOverConnection(unread);
  if (client < 0) {
    x.down("the connection could not be handed over");
    return;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& [k, v] : x.answer.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  head.append(up.buf, up.pos);  // what the app sent after its head already
  x.backend.logProxied(x.app, x.head, 101);
  x.res.status = 101;
  if (up.lease.stayOpen) up.lease.stayOpen();
  int app = std::exchange(up.fd, -1);
  tunnels.open(client, app, std::move(head), std::move(unread), std::move(up.lease.hold));
}

}  // namespace

Proxy::Proxy(ProxyBackend& backend)
    : backend_(backend),
      kept_(std::make_shared<KeptConnections>()),
      tunnels_(std::make_unique<Tunnels>()) {}

Proxy::~Proxy() = default;

void Proxy::endTunnels() { tunnels_->endAll(); }

bool hopByHop(std::string_view name) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
        "te", "trailer", "transfer-encoding", "upgrade"}) {
    if (ozcli::equalFold(name, h)) return true;
  }
  return false;
}

bool Proxy::handle(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* body) {
  Exchange x(req, res, body, backend_);
  x.app = backend_.processTarget(x.head);
  if (x.app.empty()) return false;
  if (wantsUpgrade(req) && !body && req.body.empty()) {
    if (prepare(x, kept_)) upgrade(x, *tunnels_);
    return true;
  }
  if (prepare(x, kept_) && send(x)) relay(x);
  return true;
}

}  // namespace ozmd
