// Connections of tests stay on this machine. Preloaded into every program a test starts
// (LD_PRELOAD) and linked into the test programs themselves, this replaces connect,
// sendto and sendmsg: an address other than loopback (or a local socket) is refused
// with ENETUNREACH and written, one line each, to the file named by
// $OZM_TEST_OUTBOUND_LOG (standard error without it), which fails the test. A code path
// that went wrong cannot send a stored key to a real provider.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool local(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr || len < sizeof(sa_family_t)) return true;
  switch (sa->sa_family) {
    case AF_INET: {
      if (len < sizeof(sockaddr_in)) return true;
      uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      return (a >> 24) == 127 || a == INADDR_ANY;
    }
    case AF_INET6: {
      if (len < sizeof(sockaddr_in6)) return true;
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
      return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
    }
    default:  // local sockets, netlink, AF_UNSPEC (which undoes a datagram connect)
      return true;
  }
}

// Notes the refused address without allocating (this may run in any program, at any point).
void refused(const sockaddr* sa) {
  char addr[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
    port = ntohs(in6->sin6_port);
  }
  char program[256] = "?";
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  if (n > 0) program[n] = '\0';
  char line[512];
  int len = std::snprintf(line, sizeof line,
                          "a test tried to reach %s port %u from %s (pid %d): refused\n", addr,
                          port, program, static_cast<int>(getpid()));
  if (len <= 0) return;
  size_t size = static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1;
  int fd = 2;
  const char* path = std::getenv("OZM_TEST_OUTBOUND_LOG");
  if (path != nullptr && *path != '\0') {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fd = 2;
  }
  ssize_t written = write(fd, line, size);
  (void)written;
  if (fd != 2) close(fd);
}

// Whether a connection to sa is refused; the refusal is noted and errno set.
bool refuse(const sockaddr* sa, socklen_t len) {
  if (local(sa, len)) return false;
  refused(sa);
  errno = ENETUNREACH;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int connect(int fd, const sockaddr* sa, socklen_t len) {
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  return refuse(sa, len) ? -1 : real(fd, sa, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* sa, socklen_t len) {
  static auto real =
      next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  return refuse(sa, len) ? -1 : real(fd, buf, n, flags, sa, len);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (msg != nullptr && refuse(static_cast<const sockaddr*>(msg->msg_name),
                               msg->msg_name != nullptr ? msg->msg_namelen : 0)) {
    return -1;
  }
  return real(fd, msg, flags);
}
}
