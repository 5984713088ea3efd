// Windows forms of the terminal facilities. Not built on POSIX systems.
#include <io.h>
#include <windows.h>

#include "platform/terminal.h"

namespace ozcli {

namespace {
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }
}  // namespace

bool isTerminal(int fd) {
  // _isatty is true for NUL too; a console answers GetConsoleMode.
  DWORD mode = 0;
  return _isatty(fd) != 0 && GetConsoleMode(handleOf(fd), &mode) != 0;
}

Err setEcho(int fd, bool on) {
  HANDLE h = handleOf(fd);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    return plainErr("terminal: not a console");
  }
  mode = on ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  if (!SetConsoleMode(h, mode)) return plainErr("terminal: cannot change the console mode");
  return std::nullopt;
}

InputKind inputKind(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return InputKind::Other;
  switch (GetFileType(h)) {
    case FILE_TYPE_PIPE:
      return InputKind::Pipe;
    case FILE_TYPE_DISK: {
      LARGE_INTEGER size{};
      return GetFileSizeEx(h, &size) && size.QuadPart > 0 ? InputKind::File : InputKind::Other;
    }
    case FILE_TYPE_CHAR:
      return isTerminal(fd) ? InputKind::Terminal : InputKind::Other;
    default:
      return InputKind::Other;
  }
}

}  // namespace ozcli
