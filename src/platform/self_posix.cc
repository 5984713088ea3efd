/*
 * Tells which system and processor the program was compiled for, and where its own file lies. The
 * preprocessor picks the names, so a build holds a single answer for each. The path takes two
 * steps: rawSelfPath asks the system in that system's own way, then selfPath resolves symbolic
 * links in the answer. Errors travel back as an Err, with nullopt for success.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <system_error>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#if defined(__FreeBSD__)
#include <sys/sysctl.h>
#endif

#include "platform/fs.h"
#include "platform/self.h"

namespace ozcli {
namespace fs = std::filesystem;

std::string_view buildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unix";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string_view exeSuffix() { return ""; }

namespace {
// Where the system says the program was loaded from, before links are resolved.
Err rawSelfPath(fs::path& out) {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Without a buffer this call only stores the needed length in size, so the second call has room.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return plainErr("cannot find the program's own path");
  }
  out = fs::path(buf.data());
  return std::nullopt;
#elif defined(__FreeBSD__)
  // The -1 in place of a process id means the calling process.
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::vector<char> buf(PATH_MAX + 1, '\0');
  size_t size = buf.size() - 1;
  if (sysctl(mib, 4, buf.data(), &size, nullptr, 0) != 0) {
    return plainErr("cannot find the program's own path: " + errnoText(errno));
  }
  out = fs::path(buf.data());
  return std::nullopt;
#else
  std::vector<char> buf(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return plainErr("readlink /proc/self/exe: " + errnoText(errno));
  // readlink writes no terminating NUL, so the returned length marks the end of the path.
  out = fs::path(std::string(buf.data(), static_cast<size_t>(n)));
  return std::nullopt;
#endif
}
}  // namespace

Err selfPath(fs::path& out) {
  fs::path raw;
  if (auto e = rawSelfPath(raw)) return e;
  std::error_code ec;
  fs::path resolved = fs::canonical(raw, ec);
  // Failing to resolve is no error here, for example when the program's file was deleted while it
  // runs.
  out = ec ? raw : resolved;
  return std::nullopt;
}

Err makeExecutable(const fs::path& path) {
  // chmod sets these bits whatever the umask is, unlike a mode given when a file is created.
  if (::chmod(path.c_str(), 0755) != 0) {
    return plainErr("chmod " + path.string() + ": " + errnoText(errno));
  }
  return std::nullopt;
}

}  // namespace ozcli
