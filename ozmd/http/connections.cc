#include "http/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "cli/text.h"
#include "http/head_check.h"
#include "http/message.h"
#include "http/proxy.h"

namespace ozmd {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker that answered a request waits on the connection for the next one:
// long enough for a busy client's next request, so that a kept connection keeps its
// thread instead of going through the reader and the queue again.
constexpr std::chrono::milliseconds kNextRequestWait{50};
// A head that grows past this without ending is refused (431) rather than read on.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Connections the reader holds at most; new ones beyond are refused at once, which keeps
// file descriptors for the database and for the connections already being served.
constexpr size_t kMaxReading = 512;
// After a closing answer the client's unread input is drained for up to this long:
// closing with input pending would reset the connection and could lose the answer.
constexpr std::chrono::milliseconds kLinger{2000};
constexpr size_t kReadChunk = 16 * 1024;

// Two headers are hidden from httplib in the head (head: its first headEnd bytes), and the
// proxy restores them for an app. httplib takes a multipart body apart and keeps none of
// its bytes, so a form upload could not go on to an app as sent: the type is marked.
// httplib answers 416 itself to a Range it cannot read and cuts every answer to a range
// it can: the header is renamed, and the service applies it to a site's files alone.
void hideFromHttplib(std::string& in, size_t headEnd) {
  bool typeSeen = false;
  size_t line = in.find("\r\n");
  while (line != std::string::npos && line < headEnd) {
    size_t start = line + 2;
    constexpr std::string_view kType = "content-type:";
    constexpr std::string_view kRange = "range:";
    auto named = [&](std::string_view name) {
      return in.size() > start + name.size() &&
             ozcli::equalFold(std::string_view(in).substr(start, name.size()), name);
    };
    if (!typeSeen && named(kType)) {
      typeSeen = true;
      size_t value = in.find_first_not_of(" \t", start + kType.size());
      constexpr std::string_view kMultipart = "multipart/";
      if (value != std::string::npos && value + kMultipart.size() <= headEnd &&
          ozcli::equalFold(std::string_view(in).substr(value, kMultipart.size()), kMultipart)) {
        in.insert(value, kHiddenMultipart);
        headEnd += kHiddenMultipart.size();
      }
    } else if (named(kRange)) {
      in.insert(start, kHiddenMultipart);
      headEnd += kHiddenMultipart.size();
    }
    line = in.find("\r\n", start);
  }
}

// One client connection and what was read from it but not used yet.
struct Conn {
  int fd = -1;
  std::string in;                          // starts with the next request's bytes
  size_t scanned = 0;                      // in[0, scanned) holds no head end
  size_t served = 0;                       // requests answered on this connection
  Clock::time_point since = Clock::now();  // idle since, head begun at, or closing since
  bool started = false;                    // part of a request head has come
  bool closing = false;                    // answered for the last time, shut for writing
  std::optional<std::pair<std::string, int>> peer, local;  // addresses, once asked for

  explicit Conn(int f) : fd(f) {}
  Conn(Conn&& o) noexcept { *this = std::move(o); }
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
      in = std::move(o.in);
      scanned = o.scanned;
      served = o.served;
      since = o.since;
      started = o.started;
      closing = o.closing;
      peer = std::move(o.peer);
      local = std::move(o.local);
    }
    return *this;
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until fd is ready for events (or has failed) before deadline.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Sends the last answer on a connection and shuts it for writing; the reader drains and
// closes it.
void finish(Conn& c, int status, std::string_view reason, std::string_view code,
            std::string_view message, bool retryLater) {
  std::string body = errorAnswer({status, std::string(code), std::string(message)}).body;
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n" + kNoSniff + ": nosniff\r\n" +
      (retryLater ? "Retry-After: 1\r\n" : "") + "\r\n" + body;
  // Small enough for an empty send buffer; a client that left nothing room gets nothing.
  (void)::send(c.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c.fd, SHUT_WR);
  c.closing = true;
  c.in.clear();
  c.since = Clock::now();
}

// The connection as httplib's request reader and answer writer see it: the buffered
// head first, then the socket, every wait bounded.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, const ServerTuning& t) : c_(c), t_(t), bodyEnd_(Clock::now() + t.body) {}
  ~ConnStream() override { c_.in.erase(0, used_); }
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  // The answer's head (its next write) is held back and goes out with the first part of
  // the body in one send: one packet instead of two, and one wake-up of the client. Only
  // for bodies that follow at once (from memory); flush() sends a head still held.
  void holdHead() { hold_ = true; }
  bool flush() {
    hold_ = false;
    std::string head;
    head.swap(held_);
    return sendAll(head.data(), head.size());
  }

  bool is_readable() const override {
    return used_ < c_.in.size() || waitFor(c_.fd, POLLIN, readDeadline());
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, Clock::now() + t_.stall); }

  ssize_t read(char* ptr, size_t size) override {
    if (!flush()) return -1;
    if (used_ == c_.in.size()) {
      c_.in.clear();
      used_ = 0;
      // httplib reads lines a byte at a time: small reads go through the buffer.
      if (size >= kReadChunk) return recvSome(ptr, size);
      c_.in.resize(kReadChunk);
      ssize_t n = recvSome(c_.in.data(), kReadChunk);
      c_.in.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    size_t n = std::min(size, c_.in.size() - used_);
    std::memcpy(ptr, c_.in.data() + used_, n);
    used_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (hold_ && held_.empty()) {
      hold_ = false;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    auto deadline = Clock::now() + t_.stall;
    for (;;) {
      ssize_t n = 0;
      size_t head = held_.size();
      if (head > 0) {
        iovec parts[2] = {{held_.data(), head}, {const_cast<char*>(ptr), size}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        n = ::sendmsg(c_.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
          auto sent = static_cast<size_t>(n);
          held_.erase(0, std::min(sent, head));
          if (sent <= head) continue;  // the rest of the head first
          return static_cast<ssize_t>(sent - head);
        }
      } else {
        n = ::send(c_.fd, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(c_.fd, POLLOUT, deadline)) {
        return -1;
      }
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  bool sendAll(const char* ptr, size_t size) {
    while (size > 0) {
      ssize_t n = write(ptr, size);
      if (n < 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // A body read waits no longer than a stall, and never past the body's deadline.
  Clock::time_point readDeadline() const { return std::min(Clock::now() + t_.stall, bodyEnd_); }

  ssize_t recvSome(char* ptr, size_t size) {
    auto deadline = readDeadline();
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(c_.fd, POLLIN, deadline)) {
        return -1;
      }
    }
  }

  // Asked for each request; a connection's addresses do not change, so asked once.
  void address(bool peer, std::string& ip, int& port) const {
    auto& known = peer ? c_.peer : c_.local;
    if (!known) {
      known.emplace();
      lookUp(peer, known->first, known->second);
    }
    ip = known->first;
    port = known->second;
  }

  void lookUp(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    if ((peer ? getpeername(c_.fd, sa, &len) : getsockname(c_.fd, sa, &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  Conn& c_;
  const ServerTuning& t_;
  Clock::time_point bodyEnd_;
  size_t used_ = 0;
  bool hold_ = false;
  std::string held_;
};

// The stream of the request this thread is answering, for the handler to reach.
thread_local ConnStream* tAnswering = nullptr;

// Reads what has come; false at end of input or on an error.
bool readSome(Conn& c) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (!c.closing) c.in.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno != EINTR) return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// The connections with a whole request head, waiting for a worker.
class Queue {
 public:
  explicit Queue(size_t room) : room_(room) {}

  // Takes c for a worker unless the queue is full or stopping; c stays the caller's then.
  // Called by the reader.
  bool offer(Conn& c) {
    std::lock_guard lock(queueMu_);
    // An idle worker takes the connection at once, so it does not count as waiting.
    if (stopping_ || queue_.size() >= room_ + idleWorkers_) return false;
    queue_.push_back(std::move(c));
    queueCv_.notify_one();
    return true;
  }

  // Waits for a connection; none once stopping. Called by the workers.
  std::optional<Conn> take() {
    std::unique_lock lock(queueMu_);
    ++idleWorkers_;
    queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idleWorkers_;
    if (stopping_) return std::nullopt;
    std::optional<Conn> c(std::move(queue_.front()));
    queue_.pop_front();
    return c;
  }

  // Whether a worker is wanted back at once: a connection waits, or the workers are to end.
  bool workerWanted() {
    std::lock_guard lock(queueMu_);
    return stopping_ || !queue_.empty();
  }

  // Closes every queued connection and wakes the workers to end.
  void stop() {
    {
      std::lock_guard lock(queueMu_);
      stopping_ = true;
      queue_.clear();
    }
    queueCv_.notify_all();
  }

 private:
  const size_t room_;
  std::mutex queueMu_;
  std::condition_variable queueCv_;  // a connection came, or stopping_
  std::deque<Conn> queue_;           // guarded by queueMu_
  size_t idleWorkers_ = 0;           // guarded by queueMu_
  bool stopping_ = false;            // guarded by queueMu_
};

// The reader thread: polls every connection that has no whole request head yet (new, kept
// after an answer, or closing) and hands a connection to the queue once its head is in.
class Reader {
 public:
  Reader(const ServerTuning& t, Queue& queue) : t_(t), queue_(queue) {}
  ~Reader() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  bool start(std::string& error) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    thread_ = std::thread([this] { readLoop(); });
    return true;
  }

  // A connection for the reader: newly accepted, or given back by a worker. Called from
  // any thread; never blocks for long.
  void give(Conn c) {
    std::lock_guard lock(inboxMu_);
    if (readerDone_) return;  // c closes
    inbox_.push_back(std::move(c));
    wake();
  }

  // Ends the reader thread; the connections it held close. False when it had ended before.
  bool stop() {
    {
      std::lock_guard lock(inboxMu_);
      if (readerDone_) return false;
      readerDone_ = true;
      inbox_.clear();
      wake();
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  void wake() {
    char one = 1;
    (void)!::write(wake_[1], &one, 1);  // a full pipe already wakes the reader
  }

  Clock::time_point deadline(const Conn& c) const {
    if (c.closing) return c.since + kLinger;
    return c.since + (c.started ? t_.head : t_.idle);
  }

  // Looks at the buffered input; false once the connection went to the queue.
  bool advance(Conn& c) {
    if (c.closing) return true;
    if (!c.started) {
      // Blank lines before a request line are allowed and ignored.
      size_t skip = c.in.find_first_not_of("\r\n");
      c.in.erase(0, skip == std::string::npos ? c.in.size() : skip);
      c.scanned = 0;
      if (c.in.empty()) return true;
      c.started = true;
      c.since = Clock::now();
    }
    size_t headEnd = c.in.find("\r\n\r\n", c.scanned);
    if (headEnd == std::string::npos) {
      c.scanned = c.in.size() < 3 ? 0 : c.in.size() - 3;
      if (c.in.size() > kMaxHeadBytes) {
        finish(c, 431, "Request Header Fields Too Large", "too_long",
               "the request headers are too long", false);
      }
      return true;
    }
    if (headEnd > kMaxHeadBytes) {
      finish(c, 431, "Request Header Fields Too Large", "too_long",
             "the request headers are too long", false);
      return true;
    }
    if (std::string why = headFault(std::string_view(c.in).substr(0, headEnd)); !why.empty()) {
      finish(c, 400, "Bad Request", "bad_request", "the request's head is malformed: " + why,
             false);
      return true;
    }
    hideFromHttplib(c.in, headEnd);
    c.scanned = 0;
    if (queue_.offer(c)) return false;
    finish(c, 503, "Service Unavailable", "busy", "the service is busy, try again shortly", true);
    return true;
  }

  void readLoop() {
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<Conn> arrivals;
      {
        std::lock_guard lock(inboxMu_);
        if (readerDone_) return;
        arrivals.swap(inbox_);
      }
      for (auto& c : arrivals) {
        if (c.served == 0 && conns.size() >= kMaxReading) {
          finish(c, 503, "Service Unavailable", "busy", "the service is busy, try again shortly",
                 true);
          continue;  // closed at once: lingering would hold what the limit protects
        }
        if (advance(c)) conns.push_back(std::move(c));
      }

      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      auto next = Clock::time_point::max();
      for (const auto& c : conns) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        next = std::min(next, deadline(c));
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
      }
      int ready = poll(fds.data(), fds.size(), timeout);
      if (ready > 0 && fds[0].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }

      auto now = Clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < conns.size(); ++i) {
        Conn& c = conns[i];
        bool keep = true;
        if (ready > 0 && fds[i + 1].revents != 0) keep = readSome(c) && advance(c);
        if (keep && now >= deadline(c)) {
          if (c.closing || !c.started) {
            keep = false;
          } else {
            finish(c, 408, "Request Timeout", "timeout", "the request was not sent in time", false);
          }
        }
        if (keep) {
          if (kept != i) conns[kept] = std::move(c);
          ++kept;
        }
      }
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(kept), conns.end());
    }
  }

  const ServerTuning& t_;
  Queue& queue_;
  int wake_[2] = {-1, -1};  // written from any thread, read by the reader

  // Never held together with the queue's queueMu_.
  std::mutex inboxMu_;
  std::vector<Conn> inbox_;  // guarded by inboxMu_
  bool readerDone_ = false;  // guarded by inboxMu_
  std::thread thread_;
};

// The worker threads: each answers the requests of one connection at a time, through
// httplib, and gives the connection back to the reader.
class Workers {
 public:
  Workers(const ServerTuning& t, Connections::Answer answer, Queue& queue, Reader& reader)
      : t_(t), answer_(std::move(answer)), queue_(queue), reader_(reader) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void start() {
    for (size_t i = 0; i < std::max<size_t>(t_.workers, 1); ++i) {
      threads_.emplace_back([this] { work(); });
    }
  }

  // Waits for every worker to end; the queue is stopped first.
  void join() {
    for (auto& w : threads_) w.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::optional<Conn> job = queue_.take();
      if (!job) return;
      serve(std::move(*job));
    }
  }

  void serve(Conn c) {
    for (;;) {
      bool last = c.served + 1 >= kKeepAliveMax;
      bool closed = false;
      bool ok = false;
      {
        ConnStream stream(c, t_);
        tAnswering = &stream;
        try {
          ok = answer_(stream, last, closed);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "ozmd: internal error: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "ozmd: internal error: unknown\n");
        }
        tAnswering = nullptr;
        ok = stream.flush() && ok;
      }
      if (!ok) return;  // c closes
      ++c.served;
      c.started = false;
      c.scanned = 0;
      c.since = Clock::now();
      if (last || closed) {
        ::shutdown(c.fd, SHUT_WR);
        c.closing = true;
        c.in.clear();
        break;
      }
      if (!nextRequestSoon(c)) break;
    }
    reader_.give(std::move(c));
  }

  // A kept client mostly sends its next request as soon as it has read an answer. While
  // no other connection waits for a worker, this one waits a moment for that request
  // rather than going through the reader and the queue again. True once a whole head is
  // in (then marked as the reader would).
  bool nextRequestSoon(Conn& c) {
    if (queue_.workerWanted()) return false;
    auto deadline = Clock::now() + kNextRequestWait;
    for (;;) {
      size_t skip = c.in.find_first_not_of("\r\n");
      c.in.erase(0, skip == std::string::npos ? c.in.size() : skip);
      if (size_t end = c.in.find("\r\n\r\n"); end != std::string::npos) {
        // A head to refuse is left to the reader, which answers it.
        if (end > kMaxHeadBytes || !headFault(std::string_view(c.in).substr(0, end)).empty()) {
          return false;
        }
        hideFromHttplib(c.in, end);
        return true;
      }
      if (c.in.size() > kMaxHeadBytes || !waitFor(c.fd, POLLIN, deadline) || !readSome(c)) {
        return false;
      }
    }
  }

  const ServerTuning& t_;
  Connections::Answer answer_;
  Queue& queue_;
  Reader& reader_;
  std::vector<std::thread> threads_;
};

}  // namespace

void holdAnswerHead() {
  if (tAnswering) tAnswering->holdHead();
}

struct Connections::Parts {
  Parts(const ServerTuning& t, Answer answer)
      : tuning(t),
        queue(t.queue),
        reader(tuning, queue),
        workers(tuning, std::move(answer), queue, reader) {}

  const ServerTuning tuning;
  Queue queue;
  Reader reader;
  Workers workers;
};

Connections::Connections(const ServerTuning& t, Answer answer)
    : parts_(std::make_unique<Parts>(t, std::move(answer))) {}

Connections::~Connections() { stop(); }

bool Connections::start(std::string& error) {
  if (!parts_->reader.start(error)) return false;
  parts_->workers.start();
  return true;
}

void Connections::add(int fd) { parts_->reader.give(Conn(fd)); }

void Connections::stop() {
  if (!parts_->reader.stop()) return;
  parts_->queue.stop();
  parts_->workers.join();
}

}  // namespace ozmd
