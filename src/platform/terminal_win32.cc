// Windows forms of the terminal facilities. Not built on POSIX systems.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/terminal.h"

namespace ozcli {

namespace {
HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string toUtf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}
}  // namespace

void prepareStreams() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  // Output and input are bytes, the same on every system: JSON and downloads must not
  // gain carriage returns.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> commandLine(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n != argc) {
    if (wide) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(toUtf8(wide[i]));
  LocalFree(wide);
  return args;
}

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
  if (guardedConsole != INVALID_HANDLE_VALUE) {
    SetConsoleMode(guardedConsole, savedMode);
    // The typed line ended without its echoed line feed.
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\n", 1, &written, nullptr);
  }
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
