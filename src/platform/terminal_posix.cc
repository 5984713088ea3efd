#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/terminal.h"

namespace ozcli {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

Err setEcho(int fd, bool on) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return plainErr("terminal: " + errnoText(errno));
  if (on) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  // TCSAFLUSH: keys typed before the change must not show up under the new setting.
  while (::tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    if (errno != EINTR) return plainErr("terminal: " + errnoText(errno));
  }
  return std::nullopt;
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
