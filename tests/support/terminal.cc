/*
 * Runs a program on the far end of a pseudo-terminal and drives it through the master descriptor.
 * pump() does the reading: it appends what has arrived to raw_ and sets closed_ for good once the
 * far end is gone. The waiting methods call it in short slices against a steady-clock limit, so
 * output keeps draining while they wait. Once reaped_ is set the child has been collected, and its
 * pid must not be signalled or waited for again.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait for ever".
int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv, const RunOptions& opt) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    if (master_ >= 0) close(master_);
    throw std::runtime_error("no pseudo-terminal");
  }
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname failed");
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ioctl(master_, TIOCSWINSZ, &size);
  // Opened here rather than in the child, where only async-signal-safe calls belong.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) throw std::runtime_error("cannot open " + std::string(name));
  pid_ = spawn(argv, opt, slave, slave, slave, true);
  // The parent has to drop its copy: while it held the far end open, reading the master would not
  // report the end after the program exits.
  close(slave);
  // pump() reads until EAGAIN, so a blocking master would hang it as soon as the output is
  // drained.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Terminal::~Terminal() {
  if (!reaped_) {
    // The negative pid addresses the process group led by the child, not just the child.
    kill(-pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close(master_);
}

void Terminal::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t w = write(master_, keys.data(), keys.size());
    if (w < 0 && errno != EAGAIN && errno != EINTR) return;  // the program is gone
    if (w > 0) keys.remove_prefix(static_cast<size_t>(w));
    if (w < 0 && errno == EAGAIN) pump(std::chrono::milliseconds(10));  // make room
  }
}

bool Terminal::pump(std::chrono::milliseconds wait) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  int rc = poll(&p, 1, static_cast<int>(wait.count()));
  // A timeout and an interrupted poll both count as "still open".
  if (rc <= 0) return true;
  char buf[4096];
  for (;;) {
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
      raw_.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // EIO: every descriptor of the terminal's far end is closed.
    if (got == 0 || errno != EAGAIN) closed_ = true;
    return !closed_;
  }
}

bool Terminal::waitFor(std::string_view text, std::chrono::milliseconds deadline, size_t after) {
  auto until = Clock::now() + deadline;
  for (;;) {
    std::string s = screen();
    if (s.size() > after && s.find(text, after) != std::string::npos) return true;
    if (Clock::now() >= until) return false;
    // The slice that closes the terminal can also bring the text, so the screen is searched once
    // more before giving up.
    if (!pump(std::chrono::milliseconds(std::min(msLeft(until), 100)))) {
      s = screen();
      return s.size() > after && s.find(text, after) != std::string::npos;
    }
  }
}

std::string Terminal::screen() {
  pump(std::chrono::milliseconds(0));
  std::string s;
  s.reserve(raw_.size());
  for (size_t i = 0; i < raw_.size(); ++i) {
    // Only a pair loses its "\r": "a\r\nb\rc" becomes "a\nb\rc". A "\r" that is the last byte so
    // far stays until its "\n" arrives.
    if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n') continue;
    s += raw_[i];
  }
  return s;
}

const std::string& Terminal::raw() {
  pump(std::chrono::milliseconds(0));
  return raw_;
}

int Terminal::wait(std::chrono::milliseconds deadline) {
  if (reaped_) return code_;
  auto until = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      code_ = exitCode(status);
      // What it wrote just before it ended is still in the terminal.
      while (pump(std::chrono::milliseconds(0)) && !closed_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
      }
      return code_;
    }
    if (Clock::now() >= until) {
      kill(-pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      code_ = -9;
      return code_;
    }
    // Closed on the far side: nothing more to read, only the exit to wait for.
    if (!pump(std::chrono::milliseconds(std::min(msLeft(until), 50)))) {
      // pump() returns at once on a closed terminal, so without this sleep the loop would spin.
      usleep(10000);
    }
  }
}

}  // namespace testing_support
