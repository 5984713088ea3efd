#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifdef __GLIBC__  // known once a C library header is in
#include <malloc.h>
#endif

#include "cli/text.h"
#include "hosting/rules.h"
#include "http/body.h"
#include "http/proxy.h"

namespace ozmd {

namespace {

using Clock = std::chrono::steady_clock;

// Longer paths are refused before routing; no real page or API path comes near.
constexpr size_t kMaxPathBytes = 2048;
// Requests answered on one kept connection before it is closed.
constexpr size_t kKeepAliveMax = 1000;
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
constexpr const char* kNoSniff = "X-Content-Type-Options";
// The Range header as httplib sees it (see hideFromHttplib).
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

// The reader thread and the workers. The reader polls every connection that has no
// whole request head yet (new, kept after an answer, or closing) and hands a connection
// to the bounded queue once its head is in; workers answer one request and give the
// connection back.
class Connections {
 public:
  // Answers one request from the stream; false when the connection is unusable.
  using Answer = std::function<bool(httplib::Stream&, bool last, bool& closed)>;

  Connections(const ServerTuning& t, Answer answer) : t_(t), answer_(std::move(answer)) {}
  ~Connections() {
    stop();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  bool start(std::string& error) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
      error = std::string("cannot make a pipe: ") + std::strerror(errno);
      return false;
    }
    reader_ = std::thread([this] { readLoop(); });
    for (size_t i = 0; i < std::max<size_t>(t_.workers, 1); ++i) {
      workers_.emplace_back([this] { work(); });
    }
    return true;
  }

  // A newly accepted connection; called by the accept loop, never blocks.
  void add(int fd) { toReader(Conn(fd)); }

  // Closes every connection waiting on the reader or in the queue; requests being
  // answered finish first.
  void stop() {
    {
      std::lock_guard lock(inboxMu_);
      if (readerDone_) return;
      readerDone_ = true;
      inbox_.clear();
      wake();
    }
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard lock(queueMu_);
      stopping_ = true;
      queue_.clear();
    }
    queueCv_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

 private:
  void wake() {
    char one = 1;
    (void)!::write(wake_[1], &one, 1);  // a full pipe already wakes the reader
  }

  void toReader(Conn c) {
    std::lock_guard lock(inboxMu_);
    if (readerDone_) return;  // c closes
    inbox_.push_back(std::move(c));
    wake();
  }

  Clock::time_point deadline(const Conn& c) const {
    if (c.closing) return c.since + kLinger;
    return c.since + (c.started ? t_.head : t_.idle);
  }

  // Reads what has come; false at end of input or on an error.
  static bool readSome(Conn& c) {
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
    hideFromHttplib(c.in, headEnd);
    {
      std::lock_guard lock(queueMu_);
      // An idle worker takes the connection at once, so it does not count as waiting.
      if (!stopping_ && queue_.size() < t_.queue + idleWorkers_) {
        c.scanned = 0;
        queue_.push_back(std::move(c));
        queueCv_.notify_one();
        return false;
      }
    }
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

  void work() {
    for (;;) {
      std::optional<Conn> job;
      {
        std::unique_lock lock(queueMu_);
        ++idleWorkers_;
        queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
        if (stopping_) return;
        job.emplace(std::move(queue_.front()));
        queue_.pop_front();
      }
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
    toReader(std::move(c));
  }

  // A kept client mostly sends its next request as soon as it has read an answer. While
  // no other connection waits for a worker, this one waits a moment for that request
  // rather than going through the reader and the queue again. True once a whole head is
  // in (then marked as the reader would).
  bool nextRequestSoon(Conn& c) {
    {
      std::lock_guard lock(queueMu_);
      if (stopping_ || !queue_.empty()) return false;
    }
    auto deadline = Clock::now() + kNextRequestWait;
    for (;;) {
      size_t skip = c.in.find_first_not_of("\r\n");
      c.in.erase(0, skip == std::string::npos ? c.in.size() : skip);
      if (size_t end = c.in.find("\r\n\r\n"); end != std::string::npos) {
        hideFromHttplib(c.in, end);
        return true;
      }
      if (c.in.size() > kMaxHeadBytes || !waitFor(c.fd, POLLIN, deadline) || !readSome(c)) {
        return false;
      }
    }
  }

  const ServerTuning t_;
  Answer answer_;
  int wake_[2] = {-1, -1};  // written from any thread, read by the reader

  // Never held together with queueMu_.
  std::mutex inboxMu_;
  std::vector<Conn> inbox_;  // guarded by inboxMu_
  bool readerDone_ = false;  // guarded by inboxMu_

  std::mutex queueMu_;
  std::condition_variable queueCv_;  // a connection came, or stopping_
  std::deque<Conn> queue_;           // guarded by queueMu_
  size_t idleWorkers_ = 0;           // guarded by queueMu_
  bool stopping_ = false;            // guarded by queueMu_

  std::thread reader_;
  std::vector<std::thread> workers_;
};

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

}  // namespace

// httplib's server with its own connection handling replaced: httplib accepts, parses
// and writes, Connections decide when a connection gets a thread.
class HttpServer::Front : public httplib::Server {
 public:
  Connections* conns = nullptr;  // set while run() listens

  bool answer(httplib::Stream& s, bool last, bool& closed) {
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

std::unique_ptr<HttpServer> HttpServer::bind(const std::string& host, int port, std::string& error,
                                             ServerTuning tuning) {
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
  return s;
}

HttpServer::~HttpServer() = default;

bool HttpServer::run(Answerer& service, Proxy* proxy) {
  Front& svr = *server_;
  // The service's limit holds here too, whatever a client measured before sending.
  svr.set_payload_max_length(kMaxUploadRequestBytes);
  // Only advertised: Connections close kept connections.
  svr.set_keep_alive_max_count(kKeepAliveMax);
  svr.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(tuning_.idle).count()));
  svr.new_task_queue = [] { return new Inline; };
  // On every answer, the service's own and httplib's; the service's headers replace it.
  svr.set_default_headers({{kNoSniff, "nosniff"}});
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.size() <= kMaxPathBytes) return httplib::Server::HandlerResponse::Unhandled;
    setJSONError(res, 414, "too_long", statusText(414));
    return httplib::Server::HandlerResponse::Handled;
  });
  LowPriorityLane lane;
  auto serve = [&service, &lane](const httplib::Request& req, std::string body,
                                 httplib::Response& res) {
    Request r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);  // the first value wins
    size_t q = req.target.find('?');
    r.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) r.rawQuery = req.target.substr(q + 1);
    r.host = req.get_header_value("Host");
    r.authorization = req.get_header_value("Authorization");
    r.contentType = req.get_header_value("Content-Type");
    r.range = req.get_header_value(kHiddenRange);
    r.ifRange = req.get_header_value("If-Range");
    r.ifNoneMatch = req.get_header_value("If-None-Match");
    r.ifModifiedSince = req.get_header_value("If-Modified-Since");
    r.acceptEncoding = req.get_header_value("Accept-Encoding");
    bool large = body.size() >= kTrimAfterBytes;
    r.body = std::move(body);
    // Only an agent's upload may pass the service's request limit (a 10 MiB file in Base64).
    if (r.body.size() > ozcli::kMaxRequestBytes && r.path != kUploadPath) {
      setJSONError(res, 413, "too_large", statusText(413));
      return;
    }
    Response answer;
    if (large) {
      lane.run([&] { answer = service.handle(r); });
    } else {
      answer = service.handle(r);
    }
    r = Request{};
    // A large request leaves megabytes of freed memory with the allocator; give it back
    // when it adds up.
    if (large) returnFreeMemory();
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
      if (tAnswering && req.method != "HEAD") tAnswering->holdHead();
      return;
    }
    if (answer.file && answer.file->fd >= 0) {
      std::shared_ptr<FileBody> file = std::move(answer.file);
      res.set_content_provider(static_cast<size_t>(file->size), answer.contentType,
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 char buf[kReadChunk];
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
  };
  auto handler = [&serve, proxy](const httplib::Request& req, httplib::Response& res) {
    if (proxy && proxy->handle(req, res, nullptr)) return;
    serve(req, req.body, res);
  };
  // A body comes to a running app as it arrives; the service reads it whole.
  auto withBody = [&serve, proxy](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
    if (proxy && proxy->handle(req, res, &reader)) return;
    std::string body;
    // Grown in one step when the length is known: doubling a 10 MB buffer would leave
    // three times that with the allocator.
    if (req.has_header("Content-Length")) {
      body.reserve(std::min<size_t>(
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10),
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
      bool over = body.size() >= kMaxUploadRequestBytes ||
                  req.get_header_value<uint64_t>("Content-Length") > kMaxUploadRequestBytes;
      if (over) {
        setJSONError(res, 413, "too_large", statusText(413));
      } else {
        setJSONError(res, 400, "bad_request", "the request's body could not be read whole");
      }
      return;
    }
    serve(req, std::move(body), res);
  };
  constexpr const char* kAny = "/.*";
  svr.Get(kAny, handler);
  svr.Post(kAny, handler);
  svr.Put(kAny, handler);
  svr.Delete(kAny, handler);
  svr.Patch(kAny, handler);
  svr.Options(kAny, handler);
  svr.Post(kAny, withBody);
  svr.Put(kAny, withBody);
  svr.Delete(kAny, withBody);
  svr.Patch(kAny, withBody);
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

  Connections conns(tuning_, [&svr](httplib::Stream& s, bool last, bool& closed) {
    return svr.answer(s, last, closed);
  });
  std::string error;
  if (!conns.start(error)) {
    std::fprintf(stderr, "ozmd: %s\n", error.c_str());
    return false;
  }
  svr.conns = &conns;
  bool ok = svr.listen_after_bind();
  conns.stop();
  svr.conns = nullptr;
  return ok;
}

void HttpServer::stop() { server_->stop(); }

}  // namespace ozmd
