#include "http/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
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
#include <unordered_map>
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

// What each client address holds: its connections, and its requests whose body a worker
// reads. One address cannot take every connection or every worker that way.
class PeerTally {
 public:
  PeerTally(size_t conns, size_t bodies) : maxConns_(conns), maxBodies_(bodies) {}

  // Counts one more connection of address; false when it holds its most already.
  bool admit(const std::string& address) {
    std::lock_guard lock(mu_);
    auto& n = counts_[address];
    if (n.conns >= maxConns_) {
      if (n.conns == 0) counts_.erase(address);
      return false;
    }
    ++n.conns;
    return true;
  }
  // Counts one more body of an admitted address; false when it has its most under way.
  bool startBody(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    if (it == counts_.end() || it->second.bodies >= maxBodies_) return false;
    ++it->second.bodies;
    return true;
  }
  void endBody(const std::string& address) {
    std::lock_guard lock(mu_);
    if (auto it = counts_.find(address); it != counts_.end() && it->second.bodies > 0) {
      --it->second.bodies;
    }
  }
  void leave(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(address);
    if (it == counts_.end()) return;
    if (it->second.conns > 0) --it->second.conns;
    if (it->second.conns == 0 && it->second.bodies == 0) counts_.erase(it);
  }

 private:
  struct Counts {
    size_t conns = 0, bodies = 0;
  };
  const size_t maxConns_, maxBodies_;
  std::mutex mu_;
  std::unordered_map<std::string, Counts> counts_;  // guarded by mu_
};

// Whether a request's body is left for its worker to read, rather than read by the reader
// with the head: a large one, one of unknown length, or one whose client waits to be told
// to send it.
bool bodyOnWorker(const BodyFrame& f, const ServerTuning& t) {
  return f.chunked || f.expectsGo || f.length > t.bufferedBody;
}

// One client connection and what was read from it but not used yet.
struct Conn {
  int fd = -1;
  std::string in;                          // starts with the next request's bytes
  size_t scanned = 0;                      // in[0, scanned) holds no head end
  size_t served = 0;                       // requests answered on this connection
  Clock::time_point since = Clock::now();  // idle since, head or body begun at, closing since
  bool started = false;                    // part of a request head has come
  bool closing = false;                    // answered for the last time, shut for writing
  size_t need = 0;            // with a head in: the bytes its request needs, body included
  bool bodyOnWorker = false;  // the queued request's body is left for its worker to read
  std::optional<std::pair<std::string, int>> peer, local;  // addresses, once asked for
  PeerTally* tally = nullptr;      // counts this connection under its peer's address while set
  bool bodyCounted = false;        // and its body on a worker
  std::optional<QuickAnswer> out;  // an answer the reader is sending, as the socket takes it
  size_t outSent = 0;              // of out's head and body together

  explicit Conn(int f) : fd(f) {}
  Conn(Conn&& o) noexcept { *this = std::move(o); }
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      release();
      fd = std::exchange(o.fd, -1);
      in = std::move(o.in);
      scanned = o.scanned;
      served = o.served;
      since = o.since;
      started = o.started;
      closing = o.closing;
      need = o.need;
      bodyOnWorker = o.bodyOnWorker;
      peer = std::move(o.peer);
      local = std::move(o.local);
      tally = std::exchange(o.tally, nullptr);
      bodyCounted = std::exchange(o.bodyCounted, false);
      out = std::move(o.out);
      o.out.reset();
      outSent = o.outSent;
    }
    return *this;
  }
  ~Conn() { release(); }

  // Counts the body its worker is to read; false when its address has too many.
  bool startBody() {
    if (!tally || bodyCounted) return true;
    bodyCounted = tally->startBody(peer->first);
    return bodyCounted;
  }
  void endBody() {
    if (tally && bodyCounted) tally->endBody(peer->first);
    bodyCounted = false;
  }

 private:
  void release() {
    endBody();
    if (tally) tally->leave(peer->first);
    tally = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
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

enum class Sent { Whole, Pending, Failed };

// sendfile from a file its body is kept in: the socket made non-blocking for the call
// (the connections' other sends ask for that per call), as sendfile takes no such flag.
ssize_t sendFromFile(int fd, const FileBody& body, size_t at) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  off_t offset = static_cast<off_t>(body.sendOffset) + static_cast<off_t>(at);
  ssize_t n = ::sendfile(fd, body.sendFd, &offset, body.bytes.size() - at);
  int err = errno;
  (void)::fcntl(fd, F_SETFL, flags);
  errno = err;
  return n;
}

// Sends what of a quick answer the socket takes now, from sent bytes on (head and body
// counted together), in as few calls as it takes: a body kept in a file goes from there.
Sent sendQuick(int fd, const QuickAnswer& a, size_t& sent) {
  std::string_view body = a.body ? a.body->bytes : std::string_view();
  const size_t total = a.head.size() + body.size();
  bool fromFile = a.body && a.body->sendFd >= 0 && !body.empty();
  while (fromFile && sent < total) {
    ssize_t k = 0;
    if (sent < a.head.size()) {
      // MSG_MORE: the head waits for the body's first bytes, to go out with them.
      k = ::send(fd, a.head.data() + sent, a.head.size() - sent,
                 MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
    } else {
      k = sendFromFile(fd, *a.body, sent - a.head.size());
    }
    if (k > 0) {
      sent += static_cast<size_t>(k);
    } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Sent::Pending;
    } else if (k == 0 || errno != EINTR) {
      return Sent::Failed;
    }
  }
  while (sent < total) {
    iovec io[2];
    size_t n = 0;
    if (sent < a.head.size()) {
      io[n++] = {const_cast<char*>(a.head.data() + sent), a.head.size() - sent};
      if (!body.empty()) io[n++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      size_t from = sent - a.head.size();
      io[n++] = {const_cast<char*>(body.data() + from), body.size() - from};
    }
    msghdr m{};
    m.msg_iov = io;
    m.msg_iovlen = n;
    ssize_t k = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k >= 0) {
      sent += static_cast<size_t>(k);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Sent::Pending;
    } else if (errno != EINTR) {
      return Sent::Failed;
    }
  }
  return Sent::Whole;
}

// Asks the quick path for the request whose head (without its blank line) ends at headEnd
// in c's input; with an answer, the request's bytes up to next leave the input.
bool takeQuick(const Connections::Quick& quick, Conn& c, size_t headEnd, size_t next, bool last,
               bool cachedOnly, QuickAnswer& out) {
  if (!quick || !c.peer) return false;
  try {
    if (!quick(std::string_view(c.in).substr(0, headEnd), c.peer->first, last, cachedOnly, out)) {
      return false;
    }
  } catch (...) {
    return false;  // the usual path answers it, and reports what failed
  }
  c.in.erase(0, next);
  return true;
}

// Sends what ends a connection and shuts it for writing; the reader drains and closes it.
void sendLast(Conn& c, const void* data, size_t size) {
  // Small enough for an empty send buffer; a client that left nothing room gets nothing.
  (void)::send(c.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(c.fd, SHUT_WR);
  c.closing = true;
  c.in.clear();
  c.need = 0;
  c.endBody();
  c.since = Clock::now();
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
  sendLast(c, out.data(), out.size());
}

// A client that starts HTTP/2 without asking (prior knowledge) is told in HTTP/2 to use
// HTTP/1.1: an empty SETTINGS frame, then GOAWAY with HTTP_1_1_REQUIRED. Clients then
// say so, or ask again in HTTP/1.1, where an HTTP/1.1 answer would read as nothing.
void refuseHttp2(Conn& c) {
  static constexpr unsigned char kFrames[] = {
      0, 0, 0, 4, 0, 0, 0, 0, 0,                           // SETTINGS, none
      0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xd  // GOAWAY, HTTP_1_1_REQUIRED
  };
  sendLast(c, kFrames, sizeof kFrames);
}

// An address as text and a port, from a socket's own end or its peer's.
void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) return;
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

  // Whether a body read failed because the client sent it too slowly.
  bool tooSlow() const { return tooSlow_; }
  bool bodyOnWorker() const { return c_.bodyOnWorker; }
  // The request's body was left unread, so the connection cannot carry another request.
  void closeAfterAnswer() { closeAfter_ = true; }
  bool closesAfter() const { return closeAfter_; }
  int takeOver(std::string& unread) {
    unread = c_.in.substr(used_);
    used_ = c_.in.size();
    takenOver_ = true;
    closeAfter_ = true;
    return ::fcntl(c_.fd, F_DUPFD_CLOEXEC, 0);
  }
  bool takenOver() const { return takenOver_; }

  bool is_readable() const override {
    if (takenOver_) return false;
    return used_ < c_.in.size() || waitFor(c_.fd, POLLIN, readDeadline());
  }
  bool is_writable() const override { return waitFor(c_.fd, POLLOUT, Clock::now() + t_.stall); }

  ssize_t read(char* ptr, size_t size) override {
    if (takenOver_) return 0;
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
    if (takenOver_) return static_cast<ssize_t>(size);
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

  // Only the time spent waiting for the client counts against its rate: a handler that
  // reads slowly (a busy app behind the proxy) does not make the client slow.
  ssize_t recvSome(char* ptr, size_t size) {
    auto deadline = readDeadline();
    for (;;) {
      ssize_t n = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (n > 0) got_ += static_cast<size_t>(n);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      // Waiting past this would bring the rate under the minimum.
      auto paced = std::chrono::milliseconds(got_ * 1000 / std::max<size_t>(t_.minRate, 1));
      auto start = Clock::now();
      auto slowAt = start + (std::max(t_.rateGrace, paced) - waited_);
      bool ready = waitFor(c_.fd, POLLIN, std::min(deadline, slowAt));
      auto now = Clock::now();
      waited_ += std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
      if (!ready) {
        tooSlow_ = now >= slowAt && slowAt < deadline;
        return -1;
      }
    }
  }

  // Asked for each request; a connection's addresses do not change, so asked once.
  void address(bool peer, std::string& ip, int& port) const {
    auto& known = peer ? c_.peer : c_.local;
    if (!known) {
      known.emplace();
      addressOf(c_.fd, peer, known->first, known->second);
    }
    ip = known->first;
    port = known->second;
  }

  Conn& c_;
  const ServerTuning& t_;
  Clock::time_point bodyEnd_;
  size_t used_ = 0;
  bool hold_ = false;
  std::string held_;
  size_t got_ = 0;                       // bytes read from the socket
  std::chrono::milliseconds waited_{0};  // waiting for them
  bool tooSlow_ = false;
  bool closeAfter_ = false;
  bool takenOver_ = false;  // the socket went to another protocol's relay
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
  // A quarter of the workers (none of fewer than four) never read a large body.
  Queue(size_t room, size_t workers)
      : room_(room), bodyMax_(std::max<size_t>(workers, 1) - std::max<size_t>(workers, 1) / 4) {}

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

  // Waits for a connection a worker may take; none once stopping. Called by the workers.
  std::optional<Conn> take() {
    std::unique_lock lock(queueMu_);
    ++idleWorkers_;
    auto next = queue_.end();
    queueCv_.wait(lock, [&] {
      if (stopping_) return true;
      next = takeable();
      return next != queue_.end();
    });
    --idleWorkers_;
    if (stopping_) return std::nullopt;
    if (next->bodyOnWorker) ++bodyBusy_;
    std::optional<Conn> c(std::move(*next));
    queue_.erase(next);
    return c;
  }

  // A worker has read the body of the request it took with one.
  void bodyDone() {
    {
      std::lock_guard lock(queueMu_);
      --bodyBusy_;
    }
    queueCv_.notify_all();
  }

  // Whether a worker is wanted back at once: a connection waits that it could take, or
  // the workers are to end.
  bool workerWanted() {
    std::lock_guard lock(queueMu_);
    return stopping_ || takeable() != queue_.end();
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
  // The first connection a worker may take now. Called with queueMu_ held.
  std::deque<Conn>::iterator takeable() {
    if (bodyBusy_ < bodyMax_) return queue_.begin();
    return std::find_if(queue_.begin(), queue_.end(),
                        [](const Conn& c) { return !c.bodyOnWorker; });
  }

  const size_t room_;
  const size_t bodyMax_;  // workers that may read a body at once
  std::mutex queueMu_;
  std::condition_variable queueCv_;  // a connection came, a body was read, or stopping_
  std::deque<Conn> queue_;           // guarded by queueMu_
  size_t idleWorkers_ = 0;           // guarded by queueMu_
  size_t bodyBusy_ = 0;              // guarded by queueMu_
  bool stopping_ = false;            // guarded by queueMu_
};

// The reader thread: polls every connection that has no whole request head yet (new, kept
// after an answer, or closing) and hands a connection to the queue once its head is in.
class Reader {
 public:
  Reader(const ServerTuning& t, Queue& queue, Connections::Quick quick)
      : t_(t), queue_(queue), quick_(std::move(quick)) {}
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
    if (c.out) return c.since + t_.stall;
    if (c.closing) return c.since + kLinger;
    if (c.need > 0) return c.since + t_.body;
    return c.since + (c.started ? t_.head : t_.idle);
  }

  // Looks at the buffered input, answering what the quick path takes here; false once the
  // connection went to the queue, or failed.
  bool advance(Conn& c) {
    for (;;) {
      std::optional<bool> done = advanceOnce(c);
      if (done) return *done;
    }
  }

  // One request's step: nothing (a quick answer went out whole: look again) or what
  // advance returns.
  std::optional<bool> advanceOnce(Conn& c) {
    if (c.closing || c.out) return true;
    if (c.need > 0) {  // a head is in and its small body is coming
      if (c.in.size() < c.need) return true;
      c.need = 0;
      return !queued(c);
    }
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
    if (std::string_view(c.in).substr(0, headEnd) == "PRI * HTTP/2.0") {
      refuseHttp2(c);
      return true;
    }
    if (!versionSpoken(std::string_view(c.in).substr(0, headEnd))) {
      finish(c, 505, "HTTP Version Not Supported", "bad_request",
             "this server speaks HTTP/1.1 only", false);
      return true;
    }
    BodyFrame frame;
    if (std::string why = headFault(std::string_view(c.in).substr(0, headEnd), &frame);
        !why.empty()) {
      finish(c, 400, "Bad Request", "bad_request", "the request's head is malformed: " + why,
             false);
      return true;
    }
    size_t before = c.in.size();
    hideFromHttplib(c.in, headEnd);
    size_t bodyStart = headEnd + 4 + (c.in.size() - before);
    c.scanned = 0;
    if (!frame.chunked && !frame.expectsGo && frame.length == 0 &&
        answerQuickly(c, bodyStart - 4, bodyStart)) {
      switch (sendQuick(c.fd, *c.out, c.outSent)) {
        case Sent::Whole:
          answered(c);
          return std::nullopt;
        case Sent::Pending:
          return true;
        case Sent::Failed:
          return false;
      }
    }
    if (bodyOnWorker(frame, t_)) {
      if (!c.startBody()) {
        finish(c, 503, "Service Unavailable", "busy",
               "too many requests with a body are under way from this address, try again "
               "shortly",
               true);
        return true;
      }
      c.bodyOnWorker = true;
    } else if (c.in.size() < bodyStart + frame.length) {
      c.need = bodyStart + static_cast<size_t>(frame.length);
      c.since = Clock::now();
      return true;
    }
    return !queued(c);
  }

  // Takes the request whose head ends at headEnd (its body at bodyStart, empty) through
  // the quick path, from the cache alone; true with its answer in c.out to send.
  bool answerQuickly(Conn& c, size_t headEnd, size_t bodyStart) {
    QuickAnswer a;
    bool last = c.served + 1 >= kKeepAliveMax;
    if (!takeQuick(quick_, c, headEnd, bodyStart, last, true, a)) return false;
    c.out = std::move(a);
    c.outSent = 0;
    c.since = Clock::now();
    return true;
  }

  // The quick answer in c.out went out whole: the request is done, as a worker ends one.
  void answered(Conn& c) {
    bool close = c.out->close;
    c.out.reset();
    ++c.served;
    c.started = false;
    c.scanned = 0;
    c.since = Clock::now();
    if (close) {
      ::shutdown(c.fd, SHUT_WR);
      c.closing = true;
      c.in.clear();
    }
  }

  // Sends more of c's quick answer; false when the connection failed.
  bool sendMore(Conn& c) {
    switch (sendQuick(c.fd, *c.out, c.outSent)) {
      case Sent::Whole:
        answered(c);
        return advance(c);
      case Sent::Pending:
        c.since = Clock::now();
        return true;
      case Sent::Failed:
        break;
    }
    return false;
  }

  // Hands c to the queue, or answers 503 when it is full; true when queued.
  bool queued(Conn& c) {
    if (queue_.offer(c)) return true;
    finish(c, 503, "Service Unavailable", "busy", "the service is busy, try again shortly", true);
    return false;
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
        fds.push_back(pollfd{c.fd, static_cast<short>(c.out ? POLLOUT : POLLIN), 0});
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
        if (ready > 0 && fds[i + 1].revents != 0) {
          keep = c.out ? sendMore(c) : readSome(c) && advance(c);
        }
        if (keep && now >= deadline(c)) {
          if (c.out || c.closing || !c.started) {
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
  Connections::Quick quick_;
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
  Workers(const ServerTuning& t, Connections::Answer answer, Connections::Quick quick, Queue& queue,
          Reader& reader)
      : t_(t),
        answer_(std::move(answer)),
        quick_(std::move(quick)),
        queue_(queue),
        reader_(reader) {}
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
    // A request whose body this worker reads holds one of the places for such bodies
    // until it is answered.
    bool readsBody = c.bodyOnWorker;
    for (;;) {
      bool last = c.served + 1 >= kKeepAliveMax;
      bool closed = false;
      bool ok = false;
      if (!readsBody && answeredQuickly(c, last, closed, ok)) {
        // The quick path's answer is written; the request is done as below.
      } else {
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
        closed = closed || stream.closesAfter();
        // Its relay has the socket now; this copy closes without ending the connection.
        if (stream.takenOver()) ok = false;
      }
      if (readsBody) {
        readsBody = false;
        c.bodyOnWorker = false;
        c.endBody();
        queue_.bodyDone();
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

  // Answers the request at the head of c's input through the quick path, when it takes
  // it: a whole head and no body. ok tells whether the answer went out whole.
  bool answeredQuickly(Conn& c, bool last, bool& closed, bool& ok) {
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    QuickAnswer a;
    if (!takeQuick(quick_, c, end, end + 4, last, false, a)) return false;
    closed = a.close;
    ok = sendAnswer(c, a);
    return true;
  }

  // Writes head and body in as few sends as the socket takes, each wait bounded.
  bool sendAnswer(Conn& c, const QuickAnswer& a) {
    size_t sent = 0;
    for (;;) {
      switch (sendQuick(c.fd, a, sent)) {
        case Sent::Whole:
          return true;
        case Sent::Failed:
          return false;
        case Sent::Pending:
          if (!waitFor(c.fd, POLLOUT, Clock::now() + t_.stall)) return false;
      }
    }
  }

  // A kept client mostly sends its next request as soon as it has read an answer. While
  // no other connection waits for a worker, this one waits a moment for that request
  // rather than going through the reader and the queue again. True once a whole head is
  // in, with its body where the reader would have read it (then marked as the reader
  // would).
  bool nextRequestSoon(Conn& c) {
    if (queue_.workerWanted()) return false;
    auto deadline = Clock::now() + kNextRequestWait;
    for (;;) {
      size_t skip = c.in.find_first_not_of("\r\n");
      c.in.erase(0, skip == std::string::npos ? c.in.size() : skip);
      if (size_t end = c.in.find("\r\n\r\n"); end != std::string::npos) {
        // A head to refuse, and a body its worker would read, are left to the reader.
        BodyFrame frame;
        if (end > kMaxHeadBytes || !versionSpoken(std::string_view(c.in).substr(0, end)) ||
            !headFault(std::string_view(c.in).substr(0, end), &frame).empty() ||
            bodyOnWorker(frame, t_)) {
          return false;
        }
        if (c.in.size() >= end + 4 + frame.length) {
          hideFromHttplib(c.in, end);
          return true;
        }
      } else if (c.in.size() > kMaxHeadBytes) {
        return false;
      }
      if (!waitFor(c.fd, POLLIN, deadline) || !readSome(c)) return false;
    }
  }

  const ServerTuning& t_;
  Connections::Answer answer_;
  Connections::Quick quick_;
  Queue& queue_;
  Reader& reader_;
  std::vector<std::thread> threads_;
};

}  // namespace

void holdAnswerHead() {
  if (tAnswering) tAnswering->holdHead();
}

void closeAfterAnswer() {
  if (tAnswering) tAnswering->closeAfterAnswer();
}

bool bodyCameTooSlowly() { return tAnswering && tAnswering->tooSlow(); }

bool bodyLeftToWorker() { return tAnswering && tAnswering->bodyOnWorker(); }

int takeOverConnection(std::string& unread) {
  return tAnswering ? tAnswering->takeOver(unread) : -1;
}

struct Connections::Parts {
  Parts(const ServerTuning& t, Answer answer, Quick quick)
      : tuning(t),
        tally(t.perAddress, t.bodiesPerAddress),
        queue(t.queue, t.workers),
        reader(tuning, queue, quick),
        workers(tuning, std::move(answer), std::move(quick), queue, reader) {}

  const ServerTuning tuning;
  PeerTally tally;  // outlives every connection, which the parts below hold
  Queue queue;
  Reader reader;
  Workers workers;
};

Connections::Connections(const ServerTuning& t, Answer answer, Quick quick)
    : parts_(std::make_unique<Parts>(t, std::move(answer), std::move(quick))) {}

Connections::~Connections() { stop(); }

bool Connections::start(std::string& error) {
  if (!parts_->reader.start(error)) return false;
  parts_->workers.start();
  return true;
}

void Connections::add(int fd) {
  Conn c(fd);
  c.peer.emplace();
  addressOf(fd, true, c.peer->first, c.peer->second);
  if (!parts_->tally.admit(c.peer->first)) {
    finish(c, 503, "Service Unavailable", "busy",
           "too many connections from this address, try again shortly", true);
    return;  // closed at once: lingering would hold what the limit protects
  }
  c.tally = &parts_->tally;
  parts_->reader.give(std::move(c));
}

void Connections::stop() {
  if (!parts_->reader.stop()) return;
  parts_->queue.stop();
  parts_->workers.join();
}

}  // namespace ozmd
