#pragma once
// File-system and environment facilities whose form differs between platforms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace ozcli {

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> getEnv(const char* name);

// The user's configuration folder as the platform defines it, or nullopt when the
// platform cannot tell (no home folder, or a relative XDG_CONFIG_HOME).
std::optional<std::filesystem::path> userConfigBase();

// The system's temporary folder.
std::filesystem::path tempDir();

// Creates the folder and any missing parents with the given mode; existing folders
// keep theirs.
Err makeDirs(const std::filesystem::path& dir, unsigned mode);

// Creates or empties path with the given mode (an existing file keeps its mode),
// writes data and flushes it to disk before returning.
Err writeFileSynced(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Replaces to with from in one step.
Err renameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// An exclusive advisory lock on a lock file, held from acquire until release or
// destruction. It excludes other processes and other open locks in this process (each
// acquire opens the file anew), and lives as long as the open file: a crash drops it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens path (created with mode when missing) and waits until the lock is ours.
  Err acquire(const std::filesystem::path& path, unsigned mode);
  void release();
  bool held() const { return handle_ != -1; }

 private:
  std::intptr_t handle_ = -1;  // a file descriptor, or a HANDLE (-1 is none on both)
};

// This process's id.
unsigned long processId();

// Reads a whole file.
Err readFile(const std::filesystem::path& path, std::string& out);

// Reads at most `most` bytes of a regular file, or of standard input when path names
// it (/dev/stdin). Anything else (a named pipe, a device, a socket) is never read,
// since a pipe without a writer would block for ever: `regular` is then false and
// nothing is read.
Err readRegularFile(const std::filesystem::path& path, size_t most, std::string& out,
                    bool& regular);

// A system error number as text, lower-case like the rest of our messages.
std::string errnoText(int err);

// The permission bits (07777) of a file or folder, following links; nullopt when it
// cannot be examined.
std::optional<unsigned> permissionBits(const std::filesystem::path& path);

// Whether permission bits decide who else may read a file. They do on Unix; on Windows
// they only mirror the read-only flag, and the user's own folders are private through
// the access rules they inherit.
bool permissionBitsControlAccess();

// The current working folder; nullopt when it cannot be found.
std::optional<std::filesystem::path> workingDir();

}  // namespace ozcli
