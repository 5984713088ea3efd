#include "http/tunnel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

namespace ozmd {

namespace {

// A side that does not take what is sent to it within this ends the tunnel.
constexpr int kStallMillis = 60000;
// Once one side has finished sending, the other gets this long to finish too: a client
// that read a WebSocket's close does not always close its end.
constexpr int kHalfClosedMillis = 5000;

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, kStallMillis) > 0) continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct Tunnels::Tunnel {
  Tunnel(int c, int a) : client(c), app(a) {}
  ~Tunnel() {
    if (thread.joinable()) thread.join();
    ::close(client);
    ::close(app);
  }
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Relays until both sides finished sending, one failed, or one stalled.
  void relay(const std::string& toClient, const std::string& toApp) {
    const int from[2] = {client, app}, to[2] = {app, client};
    bool open[2] = {sendAll(client, toClient.data(), toClient.size()) &&
                        sendAll(app, toApp.data(), toApp.size()),
                    true};
    open[1] = open[0];
    char buf[16 << 10];
    while (open[0] || open[1]) {
      pollfd p[2] = {{open[0] ? from[0] : -1, POLLIN, 0}, {open[1] ? from[1] : -1, POLLIN, 0}};
      int n = ::poll(p, 2, open[0] && open[1] ? -1 : kHalfClosedMillis);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || p[i].revents == 0) continue;
        ssize_t got = ::recv(from[i], buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          if (!sendAll(to[i], buf, static_cast<size_t>(got))) open[0] = open[1] = false;
        } else if (got == 0) {
          // This side is done sending: the other learns it, and may still answer.
          open[i] = false;
          ::shutdown(to[i], SHUT_WR);
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          open[0] = open[1] = false;
        }
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(app, SHUT_RDWR);
  }

  const int client, app;
  std::thread thread;
  std::atomic<bool> done{false};
};

Tunnels::Tunnels() = default;
Tunnels::~Tunnels() { endAll(); }

bool Tunnels::open(int client, int app, std::string toClient, std::string toApp,
                   std::shared_ptr<void> hold) {
  std::lock_guard lock(mu_);
  auto t = std::make_unique<Tunnel>(client, app);
  if (ended_) return false;  // t closes both
  // Tunnels that ended are let go here: their threads are finished, so joining is quick.
  tunnels_.remove_if([](const std::unique_ptr<Tunnel>& old) { return old->done.load(); });
  Tunnel* raw = t.get();
  raw->thread = std::thread([raw, toClient = std::move(toClient), toApp = std::move(toApp),
                             hold = std::move(hold)]() mutable {
    raw->relay(toClient, toApp);
    hold.reset();
    raw->done = true;
  });
  tunnels_.push_back(std::move(t));
  return true;
}

void Tunnels::endAll() {
  std::list<std::unique_ptr<Tunnel>> ending;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    // Wakes each relay: both its sockets read as ended. They close only once it is joined.
    for (auto& t : tunnels_) {
      ::shutdown(t->client, SHUT_RDWR);
      ::shutdown(t->app, SHUT_RDWR);
    }
    ending.swap(tunnels_);
  }
  ending.clear();  // joins each
}

}  // namespace ozmd
