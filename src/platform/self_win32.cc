// Windows forms of the program's own path and platform names. Not built on POSIX systems.
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/self.h"

namespace ozcli {
namespace fs = std::filesystem;

std::string_view buildOS() { return "windows"; }

std::string_view buildArch() {
#if defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#elif defined(_M_IX86) || defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

std::string_view exeSuffix() { return ".exe"; }

Err selfPath(fs::path& out) {
  // Long paths exceed MAX_PATH; grow until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return plainErr("cannot find the program's own path: error " +
                      std::to_string(GetLastError()));
    }
    if (n < buf.size()) {
      fs::path raw(std::wstring(buf.data(), n));
      std::error_code ec;
      fs::path resolved = fs::canonical(raw, ec);
      out = ec ? raw : resolved;
      return std::nullopt;
    }
    buf.resize(buf.size() * 2);
  }
}

// Windows runs any file named .exe; there are no permission bits to set.
Err makeExecutable(const fs::path&) { return std::nullopt; }

}  // namespace ozcli
