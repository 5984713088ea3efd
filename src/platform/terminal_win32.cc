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

namespace {

// The console a NoEcho guard changed and its mode before; read by the control handler,
// which Windows runs on a thread of its own.
HANDLE guardedConsole = INVALID_HANDLE_VALUE;
DWORD savedMode = 0;

BOOL WINAPI onConsoleEvent(DWORD) {
  if (guardedConsole != INVALID_HANDLE_VALUE) SetConsoleMode(guardedConsole, savedMode);
  return FALSE;  // the next handler (by default: ending the process) runs as before
}

}  // namespace

NoEcho::NoEcho(int fd) {
  HANDLE h = handleOf(fd);
  DWORD mode = 0;
  if (guardedConsole != INVALID_HANDLE_VALUE || h == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(h, &mode)) {
    return;
  }
  guardedConsole = h;
  savedMode = mode;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  if (setEcho(fd, false)) {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    guardedConsole = INVALID_HANDLE_VALUE;
    return;
  }
  off_ = true;
}

NoEcho::~NoEcho() {
  if (!off_) return;
  SetConsoleMode(guardedConsole, savedMode);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  guardedConsole = INVALID_HANDLE_VALUE;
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
