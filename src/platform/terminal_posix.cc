/*
 * Examines the standard streams and switches terminal echo through termios. A NoEcho guard saves
 * the terminal's settings in variables shared with onEndingSignal, installs that handler, and only
 * then turns echo off through setEcho. The destructor puts the settings back, or the handler does
 * when a signal comes first. The variables have room for one terminal, so guardedFd also tells
 * whether a guard is active.
 */
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "platform/fs.h"
#include "platform/terminal.h"

namespace ozcli {

void prepareStreams() {}

std::vector<std::string> commandLine(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Err setEcho(int fd, bool on) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return plainErr("terminal: " + errnoText(errno));
  if (on) {
    t.c_lflag |= ECHO;
  } else {
    // Only the ECHO bit is cleared; line editing and the interrupt key work as before.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  // TCSAFLUSH: keys typed before the change must not show up under the new setting.
  while (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    if (errno != EINTR) return plainErr("terminal: " + errnoText(errno));
  }
  return std::nullopt;
}

namespace {

// The terminal a NoEcho guard changed and what it held before; read by the handler.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
volatile sig_atomic_t guardedFd = -1;
termios savedTerminal{};
struct sigaction previousActions[std::size(kEndingSignals)];
// True while previousActions at the same index holds an action to put back.
bool replaced[std::size(kEndingSignals)] = {};

extern "C" void onEndingSignal(int sig) {
  // The interrupted code may be about to read errno, which the calls below can change.
  int savedErrno = errno;
  if (guardedFd >= 0) ::tcsetattr(guardedFd, TCSANOW, &savedTerminal);
  [[maybe_unused]] ssize_t w = ::write(2, "\n", 1);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig && replaced[i]) {
      ::sigaction(sig, &previousActions[i], nullptr);
      replaced[i] = false;
    }
  }
  // Blocked until this handler returns, then delivered as it was before the guard.
  ::raise(sig);
  errno = savedErrno;
}

void restoreActions() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (replaced[i]) ::sigaction(kEndingSignals[i], &previousActions[i], nullptr);
    replaced[i] = false;
  }
}

}  // namespace

NoEcho::NoEcho(int fd) {
  termios t{};
  // A second guard leaves here with off_ false, so its destructor does nothing and the first
  // guard's saved settings survive.
  if (guardedFd >= 0 || ::tcgetattr(fd, &t) != 0) return;
  // Saved before guardedFd is set, since the handler uses savedTerminal once guardedFd is not
  // negative.
  savedTerminal = t;
  guardedFd = fd;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction now {};
    // A signal ignored before (a background job) stays ignored.
    if (::sigaction(kEndingSignals[i], nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = onEndingSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    replaced[i] = ::sigaction(kEndingSignals[i], &handler, &previousActions[i]) == 0;
  }
  if (setEcho(fd, false)) {
    restoreActions();
    guardedFd = -1;
    return;
  }
  off_ = true;
}

NoEcho::~NoEcho() {
  if (!off_) return;
  // The settings go back before the signal actions do: a signal arriving in between still meets
  // the handler that restores echo.
  while (::tcsetattr(guardedFd, TCSAFLUSH, &savedTerminal) != 0 && errno == EINTR) {
  }
  restoreActions();
  guardedFd = -1;
}

InputKind inputKind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return InputKind::Other;
  if (S_ISFIFO(st.st_mode)) return InputKind::Pipe;
  if (S_ISREG(st.st_mode)) return st.st_size > 0 ? InputKind::File : InputKind::Other;
  if (isTerminal(fd)) return InputKind::Terminal;
  return InputKind::Other;
}

}  // namespace ozcli
