/*
 * Implements the file and environment facilities on plain system calls, turning each failure into
 * an "op path: reason" message or, for simple queries, nullopt. Functions that open a descriptor
 * close it on each failure path, saving errno first because close may overwrite it. The two
 * readers share one loop and differ in how they open the file and how much they accept.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/text.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

std::string errnoText(int err) { return lowerInitial(std::strerror(err)); }

namespace {
// The message of a failed system call in the form "op path: reason".
cliErr sysErr(std::string_view op, const fs::path& path, int err) {
  return plainErr(std::string(op) + " " + path.string() + ": " + errnoText(err));
}
}  // namespace

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> userConfigBase() {
#ifdef __APPLE__
  auto home = getEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / "Library" / "Application Support";
#else
  if (auto xdg = getEnv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    // A relative value ends the search; it does not fall back to HOME.
    if (fs::path(*xdg).is_relative()) return std::nullopt;
    return fs::path(*xdg);
  }
  auto home = getEnv("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".config";
#endif
}

fs::path tempDir() {
  if (auto t = getEnv("TMPDIR"); t && !t->empty()) return fs::path(*t);
  return fs::path("/tmp");
}

Err makeDirs(const fs::path& dir, unsigned mode) {
  if (dir.empty()) return std::nullopt;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return sysErr("mkdir", dir, ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  // Parents come first: for "a/b/c" with only "a" present, the recursion makes "a/b", then this
  // call makes "a/b/c". The root is its own parent, so the second test keeps it from recursing for
  // ever.
  if (!parent.empty() && parent != dir) {
    if (auto e = makeDirs(parent, mode)) return e;
  }
  // EEXIST counts as success, since another process may make the folder after the stat above. It
  // also covers a trailing slash: for "x/" the parent "x" has just been made.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return sysErr("mkdir", dir, errno);
  }
  return std::nullopt;
}

Err writeFileSynced(const fs::path& path, std::string_view data, unsigned mode) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return sysErr("open", path, errno);
  const char* p = data.data();
  size_t left = data.size();
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends 6 from p
  // + 4. Empty data skips the loop but still leaves an empty, synced file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysErr("write", path, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysErr("sync", path, err);
  }
  // Close can still report a write error, so its result counts too.
  if (::close(fd) != 0) return sysErr("close", path, errno);
  return std::nullopt;
}

Err renameOver(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return plainErr("rename " + from.string() + " " + to.string() + ": " + errnoText(errno));
  }
  return std::nullopt;
}

// flock rather than fcntl locks: those belong to the process, so two threads would not
// exclude each other and closing any descriptor of the file would drop the lock.
Err FileLock::acquire(const fs::path& path, unsigned mode) {
  // An older lock goes first. Locking the same file again through a second descriptor would
  // otherwise wait for ever on our own lock.
  release();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return sysErr("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return sysErr("lock", path, err);
  }
  // Set only once the lock is granted, so held() is false after a failed acquire.
  handle_ = fd;
  return std::nullopt;
}

void FileLock::release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));  // closing the only descriptor drops the lock
  handle_ = -1;
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

namespace {
// Reads fd to its end or to `most` bytes, and closes it.
Err readAndClose(int fd, const fs::path& path, size_t most, std::string& out) {
  std::string data;
  char buf[65536];
  while (data.size() < most) {
    // The cap keeps the total within `most`: for 100000, a full first read of 65536 leaves at most
    // 34464 for the next.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, most - data.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysErr("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Assigned only after a complete read, so a failure leaves the caller's string as it was.
  out = std::move(data);
  return std::nullopt;
}
}  // namespace

Err readFile(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path, errno);
  // A limit no string can reach, so the end of the file is what stops the loop.
  return readAndClose(fd, path, std::string().max_size(), out);
}

Err readRegularFile(const fs::path& path, size_t most, std::string& out, bool& regular) {
  // Opened without waiting for a writer, then looked at: only a regular file or our
  // own standard input is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return sysErr("open", path, errno);
  struct stat st, in;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysErr("stat", path, err);
  }
  // Matching device and inode against descriptor 0 lets a piped standard input through although it
  // is not a regular file.
  regular = S_ISREG(st.st_mode) ||
            (::fstat(0, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino);
  if (!regular) {
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Blocking mode is back by now, so reading a piped standard input waits for data and does not
  // fail with EAGAIN.
  return readAndClose(fd, path, most, out);
}

std::optional<unsigned> permissionBits(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

bool permissionBitsControlAccess() { return true; }

std::optional<fs::path> workingDir() {
  std::error_code ec;
  // The error_code form reports a deleted working folder as an error, not an exception.
  fs::path p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace ozcli
