// Windows forms of the file-system facilities. Not built on POSIX systems.
#include <io.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>

#include "cli/text.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {
cliErr winErr(std::string_view op, const fs::path& path, DWORD code) {
  char buf[512] = {0};
  // No arguments are passed for placeholders in the system's text, so they must be left
  // unexpanded. If the code has no text, buf stays zeroed and the reason is empty.
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                 sizeof buf, nullptr);
  std::string reason(buf);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return plainErr(std::string(op) + " " + path.string() + ": " + reason);
}
}  // namespace

std::string errnoText(int err) {
  char buf[256] = {0};
  strerror_s(buf, sizeof buf, err);
  return lowerInitial(buf);
}

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The roaming application-data folder: AppData as the environment has it (so that it
// can be pointed elsewhere), else as the shell knows it.
std::optional<fs::path> userConfigBase() {
  if (auto appdata = getEnv("AppData"); appdata && !appdata->empty()) return fs::path(*appdata);
  PWSTR known = nullptr;
  std::optional<fs::path> out;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known) == S_OK) {
    out = fs::path(known);
  }
  // Needed whether or not the call succeeded; freeing null does nothing.
  CoTaskMemFree(known);
  return out;
}

fs::path tempDir() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("C:\\Windows\\Temp") : p;
}

Err makeDirs(const fs::path& dir, unsigned) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return std::nullopt;
  // Name the part in the way, as the POSIX form does: a file where a folder should be.
  for (fs::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    // Walks from the full path towards the root and stops at the first part that exists but is no
    // folder. With a file at C:\a\b, a request for C:\a\b\c reports C:\a\b. Errors on deeper parts
    // are passed over, since they may only reflect the obstacle above them.
    std::error_code sec;
    auto st = fs::status(p, sec);
    if (!sec && fs::exists(st) && !fs::is_directory(st)) {
      return plainErr("mkdir " + p.string() + ": not a directory");
    }
  }
  return plainErr("mkdir " + dir.string() + ": " + lowerInitial(ec.message()));
}

Err writeFileSynced(const fs::path& path, std::string_view data, unsigned) {
  // Share mode 0 keeps others from opening the file until the handle is closed. The mode parameter
  // has no use here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winErr("open", path, GetLastError());
  DWORD written = 0;
  // A short write counts as a failure even when the call itself succeeds.
  if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    // Read before CloseHandle, which may change the last error.
    DWORD code = GetLastError();
    CloseHandle(h);
    return winErr("write", path, code);
  }
  if (!FlushFileBuffers(h)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return winErr("sync", path, code);
  }
  CloseHandle(h);
  return std::nullopt;
}

Err renameOver(const fs::path& from, const fs::path& to) {
  // Without the replace flag an existing target would make the move fail. Write-through holds the
  // return until the move is on disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The old name is part of the operation, so the message names both paths, as on POSIX.
    return winErr("rename " + from.string(), to, GetLastError());
  }
  return std::nullopt;
}

Err FileLock::acquire(const fs::path& path, unsigned) {
  // Gives up an older lock first, since a second handle to the same file would wait for ever on
  // it.
  release();
  // Others may open the lock file too: the lock, not the sharing mode, excludes them.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winErr("open", path, GetLastError());
  // The zeroed offset and the two MAXDWORD halves of the length lock from byte 0 over the largest
  // range. It may reach past the end, so an empty lock file works. Without the fail-immediately
  // flag the call waits for its turn.
  OVERLAPPED whole = {};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return winErr("lock", path, code);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return std::nullopt;
}

void FileLock::release() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED whole = {};
  // The range must match the one locked. Unlocking before the close frees it at once, whereas
  // locks left to CloseHandle may be dropped later.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
  handle_ = -1;
}

unsigned long processId() { return static_cast<unsigned long>(GetCurrentProcessId()); }

Err readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return plainErr("open " + path.string() + ": cannot open file");
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return std::nullopt;
}

Err readRegularFile(const fs::path& path, size_t most, std::string& out, bool& regular) {
  std::error_code ec;
  regular = fs::is_regular_file(path, ec);
  // A path that is missing or cannot be examined also ends here: no error, `regular` false and
  // `out` untouched.
  if (!regular) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return plainErr("open " + path.string() + ": cannot open file");
  // The whole limit is allocated before reading, whatever the file's size, so `most` must be an
  // amount that memory can hold.
  std::string data(most, '\0');
  in.read(data.data(), static_cast<std::streamsize>(most));
  // A file shorter than `most` sets the eof and fail bits, which is normal here; only bad() means
  // a read error.
  if (in.bad()) return plainErr("read " + path.string() + ": cannot read file");
  // Cuts the buffer to what arrived: a 30-byte file read with a limit of 100 gives 30 bytes,
  // without the zero padding.
  data.resize(static_cast<size_t>(in.gcount()));
  out = std::move(data);
  return std::nullopt;
}

std::optional<unsigned> permissionBits(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A missing file is recognised by its type as well as by the error code.
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  return static_cast<unsigned>(st.permissions()) & 07777u;
}

bool permissionBitsControlAccess() { return false; }

std::optional<fs::path> workingDir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace ozcli
