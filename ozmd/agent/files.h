#pragma once
// The agent's work folder and the files in it. Paths come from clients and from the
// agent's own shell, which can plant symbolic links anywhere in the folder: every path is
// opened one component at a time below the folder's own descriptor, refusing "..", absolute
// paths and symbolic links at every step, so no name can lead outside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_write.h"
#include "http/body.h"

namespace ozmd::agent {

// Where uploads land, inside the work folder.
inline constexpr std::string_view kUploadsFolder = "uploads";

// A refusal: the HTTP status that tells it (400 for a path or body that can never work,
// 404 for a file that is not there or not reachable, 413 for too large, 500 for the
// machine's own failures) and a short reason.
struct FileFail {
  int status = 0;
  std::string message;
  explicit operator bool() const { return status != 0; }
};

// A typed path as parts below the work folder. Leading "/data/work" (the name clients
// see) is dropped; empty and "." parts are skipped; "..", a part with a NUL byte, or any
// other absolute path is refused. An empty list is the work folder itself.
FileFail workPathParts(std::string_view typed, std::vector<std::string>& parts);

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What an upload stored.
struct Uploaded {
  std::string path;  // relative to the data folder: "work/uploads/NAME"
  int64_t bytes = 0;
};

class WorkDir {
 public:
  explicit WorkDir(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // Creates the folder (owner-only) when it is missing.
  FileFail ensure() const;

  // The folder at parts, opened below the root without following any link.
  FileFail openDir(const std::vector<std::string>& parts, Fd& out) const;
  // A regular file for reading, with its size. Anything else (a folder, a link, a FIFO)
  // is refused without blocking.
  FileFail openFile(std::string_view typed, Fd& out, int64_t& size) const;

  // Stores bytes under uploads/name, replacing a file of that name: written to a
  // temporary name, flushed to disk and renamed, so a crash leaves the old file or the
  // whole new one. name is a plain file name (no "/", not "." or "..").
  FileFail upload(std::string_view name, std::string_view bytes, Uploaded& out) const;
  // Writes a file at a typed path whose folder exists, replacing it whole (as upload).
  FileFail writeFile(std::string_view typed, std::string_view bytes) const;
  // The same from a request body {"name", "data"} (data in standard Base64): the size
  // is checked from the encoded length before anything is decoded.
  FileFail uploadJSON(const ozcli::json& body, Uploaded& out) const;

 private:
  std::filesystem::path root_;
};

}  // namespace ozmd::agent
