#pragma once
// The agent's work folder and the files in it. Paths come from clients and from the
// agent's own shell, which can plant symbolic links anywhere in the folder: every path is
// opened one component at a time below the folder's own descriptor, refusing "..", absolute
// paths and symbolic links at every step, so no name can lead outside.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_write.h"
#include "http/body.h"

namespace ozmd::agent {

// Where uploads land, inside the work folder.
inline constexpr std::string_view kUploadsFolder = "uploads";

// A refusal: the HTTP status that tells it (400 for a path or body that can never work,
// 404 for a file that is not there or not reachable, 413 for too large, 507 for a work
// folder without room for it, 500 for the machine's own failures) and a short reason.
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

class WorkDir;

// How much each agent's work folder may hold, and how much it holds: the sizes of its
// regular files, from a walk reused for kFresh, or until ozmd writes into the folder or a
// shell command there ends. A write is checked against the size plus the writes under way,
// so that two at once cannot pass the budget together. Shell commands are not checked
// (RLIMIT_FSIZE bounds each file they write): a folder they took past its budget refuses
// ozmd's writes until files are deleted. Safe from any thread.
class DiskBudget {
 public:
  explicit DiskBudget(int64_t budget) : budget_(budget) {}
  static constexpr std::chrono::seconds kFresh{5};
  int64_t budget() const { return budget_; }

  // Used bytes of the folder of agent (a folder too large to walk counts as full).
  int64_t used(const std::string& agent, const WorkDir& dir);

  // Room for bytes more in the folder, held until the Hold ends (then the folder is walked
  // again at the next look); 507 with how much is used when there is none.
  class Hold;
  FileFail reserve(const std::string& agent, const WorkDir& dir, int64_t bytes, Hold& out);

  // The folder changed in a way ozmd did not count (a command ran in it).
  void changed(const std::string& agent);

 private:
  struct Folder {
    std::mutex mu;  // guards the rest; taken alone, under no other lock
    int64_t walked = 0, pending = 0;
    bool stale = true;
    std::chrono::steady_clock::time_point at;
  };
  Folder& folder(const std::string& agent);
  int64_t usedLocked(Folder& f, const WorkDir& dir);

  const int64_t budget_;
  std::mutex mu_;  // guards folders_ (a leaf); a Folder, once made, stays
  std::map<std::string, std::unique_ptr<Folder>> folders_;
};

class DiskBudget::Hold {
 public:
  Hold() = default;
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  friend class DiskBudget;
  Folder* folder_ = nullptr;
  int64_t bytes_ = 0;
};

class WorkDir {
 public:
  // With a budget, upload and writeFile first make sure the folder has room (507 when
  // not); without one they write whatever fits the size limits.
  explicit WorkDir(std::filesystem::path root, DiskBudget* budget = nullptr, std::string agent = "")
      : root_(std::move(root)), budget_(budget), agent_(std::move(agent)) {}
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

  // One folder's entries, sorted by name: a folder or a regular file (with its size);
  // links and other kinds are shown as "other", never followed. At most kMaxListed, with
  // cut set when there were more.
  struct Entry {
    std::string name, type;  // type: "dir", "file" or "other"
    int64_t bytes = 0;
  };
  FileFail list(std::string_view typed, std::vector<Entry>& out, bool& cut) const;
  static constexpr size_t kMaxListed = 5000;

  // The bytes of the regular files below the folder, walked without following any link.
  // cut is set when the walk gave up after kMaxWalkNames names.
  int64_t walkSize(bool& cut) const;
  static constexpr size_t kMaxWalkNames = 1000000;

 private:
  // Room for bytes more under the budget, if there is one, held by room.
  FileFail makeRoom(size_t bytes, DiskBudget::Hold& room) const;
  std::filesystem::path root_;
  DiskBudget* budget_;
  std::string agent_;
};

}  // namespace ozmd::agent
