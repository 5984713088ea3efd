#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

#include "platform/interrupt.h"

namespace ozcli {

namespace {

// The channel: a counter of the interrupts waiting, and a pipe that wakes a wait. The
// handler may run on any thread, so it touches only these, and only through calls that
// are safe in a signal handler. The pipe is made once and never closed: a handler still
// running on another thread must not write into a descriptor number reused meanwhile.
constexpr int kCapacity = 2;
std::atomic<int> pending{0};
static_assert(std::atomic<int>::is_always_lock_free);
int wakeRead = -1;
int wakeWrite = -1;

bool installed = false;   // changed only by the command's thread
unsigned long taken = 0;  // likewise
struct sigaction previous {};

extern "C" void onInterrupt(int) {
  int savedErrno = errno;
  int n = pending.load();
  while (n < kCapacity && !pending.compare_exchange_weak(n, n + 1)) {
  }
  if (n < kCapacity) {
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeWrite, &b, 1);
  }
  errno = savedErrno;
}

bool makeWakePipe() {
  if (wakeRead >= 0) return true;
  int fds[2];
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  wakeRead = fds[0];
  wakeWrite = fds[1];
  return true;
}

// Takes one interrupt off the channel when there is one.
bool takeOne() {
  char b;
  if (::read(wakeRead, &b, 1) != 1) return false;
  pending.fetch_sub(1);
  return true;
}

}  // namespace

bool catchInterrupts() {
  if (installed) return false;
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return false;
  if (!makeWakePipe()) return false;
  struct sigaction catcher {};
  catcher.sa_handler = onInterrupt;
  sigemptyset(&catcher.sa_mask);
  catcher.sa_flags = SA_RESTART;  // a request in flight goes on; waits look at the channel
  if (::sigaction(SIGINT, &catcher, &previous) != 0) return false;
  installed = true;
  return true;
}

void releaseInterrupts() {
  if (!installed) return;
  ::sigaction(SIGINT, &previous, nullptr);
  installed = false;
  while (takeOne()) {
  }
}

unsigned long interruptsTaken() { return taken; }

bool waitInterruptible(std::chrono::milliseconds duration) {
  if (!installed) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + duration;
  for (;;) {
    if (takeOne()) {
      ++taken;
      return true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{wakeRead, POLLIN, 0};
    int ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    // Woken by the pipe, by the signal itself (EINTR) or by the deadline; the loop tells.
    ::poll(&p, 1, ms);
  }
}

void endByInterrupt() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  installed = false;
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);  // not reached unless the signal could not end the process
}

}  // namespace ozcli
