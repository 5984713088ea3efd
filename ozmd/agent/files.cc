/*
 * Stores, reads, lists and measures files below one root folder per WorkDir, and keeps ozmd's own
 * writes within a disk budget. A typed path goes through workPathParts into single names, which
 * openDir follows from the root one descriptor at a time; the last step then works relative to the
 * folder it opened. Writes first reserve room, then make sure the root exists, then go through
 * replaceIn. DiskBudget gets its figures from WorkDir::walkSize and adds the bytes that live Holds
 * still claim. Refusals travel back as a FileFail, which tests true when something went wrong.
 */
#include "agent/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/sandbox.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "http/body.h"
#include "storage/secrets.h"

namespace ozmd::agent {

namespace {

constexpr std::string_view kClientRoot = "/data/work";

FileFail fail(int status, std::string message) { return {status, std::move(message)}; }

// Reads errno, so it has to be called before any other call that could change it.
FileFail systemFail(std::string_view what) {
  return fail(500, std::string(what) + ": " + std::strerror(errno));
}

// One folder below dir, never through a link. Refusals of a path a client typed are 404:
// the name leads to nothing the client may reach.
// What ozmd writes in a work folder belongs to the commands' id, so that they may change
// it (nothing to do unless ozmd runs as root).
void giveToCommands(int fd) {
  if (::geteuid() != 0) return;
  auto id = ozmd::sandbox::identity(ozmd::sandbox::Tenant::Command);
  (void)::fchown(fd, id.uid, id.gid);
}

FileFail openChildDir(int dir, const std::string& name, Fd& out) {
  // O_NOFOLLOW guards just the last component of a path, so name must be a single part without a
  // slash, as workPathParts produces. A link in its place fails with ELOOP or ENOTDIR and is
  // reported as missing.
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
      return fail(404, "no folder " + name);
    }
    return systemFail("cannot open " + name);
  }
  out = Fd(fd);
  return {};
}

bool writeAll(int fd, std::string_view bytes) {
  // write may take less than it was given: if it takes 6 of 10 bytes, the next round sends the
  // other 4. Empty input succeeds without a call.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes bytes to dir/name under a temporary name, flushed and renamed into place.
FileFail replaceIn(int dir, const std::string& name, std::string_view bytes) {
  auto suffix = newToken("");
  if (!suffix) return fail(500, "no randomness for a temporary name");
  std::string temp = ".upload-" + suffix->substr(0, 16);
  // O_EXCL makes the open fail if the name already exists, so a file or link lying there is never
  // written through. The temporary file is in the target's own folder, so the rename stays within
  // one file system.
  int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return systemFail("cannot write " + name);
  Fd file(fd);
  // Done before the rename, so the file does not appear under its final name with the wrong owner.
  giveToCommands(file.get());
  // The order matters: the bytes are flushed before the rename, so the final name does not come to
  // point at content that a crash could lose. The rename replaces the name itself, so a link there
  // is replaced and its target left alone.
  if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0 ||
      ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    // The message is built first because unlinkat may overwrite errno.
    FileFail f = systemFail("cannot write " + name);
    ::unlinkat(dir, temp.c_str(), 0);
    return f;
  }
  // The rename itself is on disk before the answer says the file is there.
  ::fsync(dir);
  return {};
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its number, which the
  // system may hand out again.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

// "/data/work/a//./b" gives "a" and "b", while "/data/workshop" is refused because the prefix must
// end at a slash or at the end of the text. After a refusal, parts may hold the names read so far,
// so callers use it only on success.
FileFail workPathParts(std::string_view typed, std::vector<std::string>& parts) {
  parts.clear();
  if (typed.starts_with(kClientRoot) &&
      (typed.size() == kClientRoot.size() || typed[kClientRoot.size()] == '/')) {
    typed.remove_prefix(kClientRoot.size());
  } else if (typed.starts_with('/')) {
    return fail(400, "paths are relative to /data/work");
  }
  size_t i = 0;
  // With <= an empty path still makes one round, whose empty part is skipped, and i ends one past
  // the size.
  while (i <= typed.size()) {
    size_t j = typed.find('/', i);
    if (j == std::string_view::npos) j = typed.size();
    std::string_view part = typed.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(400, "paths may not contain ..");
    if (part.find('\0') != std::string_view::npos) return fail(400, "paths may not contain NUL");
    parts.emplace_back(part);
  }
  return {};
}

FileFail WorkDir::ensure() const {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return fail(500, "cannot create the work folder: " + ec.message());
  // The folder itself must be a folder, not a link someone put in its place.
  struct stat st {};
  // create_directories accepts a link to a folder as already there, so lstat, which does not
  // follow links, looks at the name itself.
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(500, "the work folder is not a folder");
  }
  ozmd::sandbox::handOver(root_, ozmd::sandbox::Tenant::Command);
  return {};
}

FileFail WorkDir::openDir(const std::vector<std::string>& parts, Fd& out) const {
  Fd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir && errno == ENOENT) return fail(404, "nothing is in the work folder yet");
  if (!dir) return systemFail("cannot open the work folder");
  for (const std::string& part : parts) {
    Fd next;
    if (auto f = openChildDir(dir.get(), part, next)) return f;
    // The assignment closes the parent, which is no longer needed once its child is open. out is
    // set only after the whole path has opened, so a failure leaves it alone.
    dir = std::move(next);
  }
  out = std::move(dir);
  return {};
}

FileFail WorkDir::openFile(std::string_view typed, Fd& out, int64_t& size) const {
  std::vector<std::string> parts;
  if (auto f = workPathParts(typed, parts)) return f;
  if (parts.empty()) return fail(400, "give a file inside /data/work");
  std::string name = parts.back();
  parts.pop_back();
  Fd dir;
  // A missing parent and a missing file get the same answer; other failures keep their own status.
  if (auto f = openDir(parts, dir)) return f.status == 404 ? fail(404, "no such file") : f;
  // O_NONBLOCK: a FIFO planted here must not hold the request.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP is a link as the last name, and ENXIO is what opening a socket file gives.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO) {
      return fail(404, "no such file");
    }
    return systemFail("cannot open the file");
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return systemFail("cannot read the file");
  // Tested on the open descriptor, so kind and size belong to the very file handed out, even if
  // the name has been replaced since.
  if (!S_ISREG(st.st_mode)) return fail(404, "not a file");
  size = st.st_size;
  out = std::move(file);
  return {};
}

FileFail WorkDir::upload(std::string_view name, std::string_view bytes, Uploaded& out) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() > 255) {
    return fail(400, "name must be a plain file name");
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxUploadBytes) {
    return fail(413, "files up to 10 MB can be uploaded");
  }
  // Declared before the work starts so that it lives until the function returns, after replaceIn
  // is done. Replacing a file still needs room for all the new bytes, as old and new exist side by
  // side until the rename.
  DiskBudget::Hold room;
  if (auto f = makeRoom(bytes.size(), room)) return f;
  if (auto f = ensure()) return f;
  Fd root;
  if (auto f = openDir({}, root)) return f;
  std::string folder(kUploadsFolder);
  // EEXIST says only that something has the name; openChildDir below finds out whether it is a
  // folder.
  if (::mkdirat(root.get(), folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemFail("cannot create the uploads folder");
  }
  Fd dir;
  if (auto f = openChildDir(root.get(), folder, dir)) {
    // The agent's own shell put something else there: the owner can move it away.
    return f.status == 404
               ? fail(409, "uploads in the work folder is not a folder: move it away first")
               : f;
  }
  // Works on the descriptor opened without following links, so the ownership change cannot land on
  // a link's target.
  giveToCommands(dir.get());
  std::string nameCopy(name);
  if (auto f = replaceIn(dir.get(), nameCopy, bytes)) return f;
  out.path = "work/" + folder + "/" + nameCopy;
  out.bytes = static_cast<int64_t>(bytes.size());
  return {};
}

FileFail WorkDir::writeFile(std::string_view typed, std::string_view bytes) const {
  std::vector<std::string> parts;
  if (auto f = workPathParts(typed, parts)) return f;
  // The path and size are checked before the budget, so a request that can never work does not
  // cost a walk of the folder.
  if (parts.empty()) return fail(400, "give a file inside /data/work");
  if (static_cast<int64_t>(bytes.size()) > kMaxUploadBytes) {
    return fail(413, "files up to 10 MB can be written");
  }
  std::string name = parts.back();
  parts.pop_back();
  DiskBudget::Hold room;
  if (auto f = makeRoom(bytes.size(), room)) return f;
  if (auto f = ensure()) return f;
  Fd dir;
  if (auto f = openDir(parts, dir)) return f.status == 404 ? fail(404, "no such folder") : f;
  return replaceIn(dir.get(), name, bytes);
}

FileFail WorkDir::uploadJSON(const ozcli::json& body, Uploaded& out) const {
  const ozcli::json* name = bodyField(body, "name");
  const ozcli::json* data = bodyField(body, "data");
  if (!name || !name->is_string() || !data || !data->is_string()) {
    return fail(400, "send name and data (Base64)");
  }
  const std::string& encoded = data->get_ref<const std::string&>();
  // Four characters per three bytes: anything longer cannot be within the limit.
  if (static_cast<int64_t>(encoded.size()) > (kMaxUploadBytes + 2) / 3 * 4) {
    return fail(413, "files up to 10 MB can be uploaded");
  }
  auto bytes = ozcli::base64Decode(encoded);
  if (!bytes) return fail(400, "data is not standard Base64");
  return upload(name->get_ref<const std::string&>(), *bytes, out);
}

FileFail WorkDir::makeRoom(size_t bytes, DiskBudget::Hold& room) const {
  // Without a budget, room stays empty and its destructor does nothing.
  if (!budget_) return {};
  return budget_->reserve(agent_, *this, static_cast<int64_t>(bytes), room);
}

// Each folder is opened from the root one name at a time (openDir), so that a link put in
// a folder's place meanwhile leads nowhere, and no more than two descriptors are open
// however deep the folder goes.
FileFail WorkDir::list(std::string_view typed, std::vector<Entry>& out, bool& cut) const {
  out.clear();
  cut = false;
  std::vector<std::string> parts;
  if (auto f = workPathParts(typed, parts)) return f;
  Fd fd;
  if (auto f = openDir(parts, fd)) {
    // An agent that never ran anything has no folder yet: it is empty, not missing.
    return f.status == 404 && parts.empty() ? FileFail{} : f;
  }
  DIR* d = ::fdopendir(fd.get());
  if (!d) return systemFail("cannot read the folder");
  // From here the DIR owns the descriptor and closedir closes it; keeping it in fd as well would
  // close it twice. If fdopendir fails, fd still closes it.
  fd.release();
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Tested when one more name turns up, so a folder with exactly kMaxListed entries is not
    // reported as cut.
    if (out.size() == kMaxListed) {
      cut = true;
      break;
    }
    struct stat st {};
    // An entry that vanished since readdir is left out. A link is looked at itself, so it keeps
    // the type "other".
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry{std::string(name), "other", 0};
    if (S_ISDIR(st.st_mode)) {
      entry.type = "dir";
    } else if (S_ISREG(st.st_mode)) {
      entry.type = "file";
      entry.bytes = st.st_size;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // Sorting comes after the cut, so a cut list holds the names readdir gave first, not the first
  // ones of the alphabet.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return {};
}

int64_t WorkDir::walkSize(bool& cut) const {
  cut = false;
  int64_t total = 0;
  size_t names = 0;
  // Folders still to visit, as paths from the root; the single empty path is the root itself. A
  // stack of paths rather than of open folders keeps a wide or deep tree from using up
  // descriptors.
  std::vector<std::vector<std::string>> todo{{}};
  while (!todo.empty()) {
    std::vector<std::string> parts = std::move(todo.back());
    todo.pop_back();
    // Opening a folder costs one step for each part of its path, so that is charged too: a folder
    // three levels down adds 4. Deep nesting therefore reaches the limit sooner.
    names += parts.size() + 1;
    Fd fd;
    if (openDir(parts, fd)) continue;  // gone meanwhile, or not there yet
    DIR* d = ::fdopendir(fd.get());
    if (!d) continue;
    fd.release();
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // On giving up, total covers just what was counted so far, so the caller must look at cut.
      if (++names > kMaxWalkNames) {
        ::closedir(d);
        cut = true;
        return total;
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        todo.push_back(parts);
        todo.back().emplace_back(name);
      }
    }
    ::closedir(d);
  }
  return total;
}

// The reference stays good after the lock is released: entries are not erased, and the unique_ptr
// keeps each Folder at its address as the map grows.
DiskBudget::Folder& DiskBudget::folder(const std::string& agent) {
  std::lock_guard lock(mu_);
  auto& f = folders_[agent];
  if (!f) f = std::make_unique<Folder>();
  return *f;
}

// The caller must hold f.mu. The walk runs under that lock, so others asking about the same agent
// wait and then share its result, while other agents' folders are not held up.
int64_t DiskBudget::usedLocked(Folder& f, const WorkDir& dir) {
  auto now = std::chrono::steady_clock::now();
  if (f.stale || now - f.at >= kFresh) {
    bool cut = false;
    f.walked = dir.walkSize(cut);
    // Too many names to count them all: full, rather than a way around the budget.
    if (cut) f.walked = std::max(f.walked, budget_);
    f.stale = false;
    f.at = now;
  }
  // Bytes of a write under way may be counted twice, once by a walk and once as pending; that errs
  // towards refusing.
  return f.walked + f.pending;
}

int64_t DiskBudget::used(const std::string& agent, const WorkDir& dir) {
  Folder& f = folder(agent);
  std::lock_guard lock(f.mu);
  return usedLocked(f, dir);
}

FileFail DiskBudget::reserve(const std::string& agent, const WorkDir& dir, int64_t bytes,
                             Hold& out) {
  Folder& f = folder(agent);
  std::lock_guard lock(f.mu);
  int64_t used = usedLocked(f, dir);
  // used already includes other writes' claims. With a budget of 100, 70 walked and 20 pending, a
  // request for 15 comes to 105 and is refused. Check and claim happen under one lock, so no other
  // write can slip in between.
  if (used + bytes > budget_) {
    return fail(507, "the work folder holds " + ozcli::sizeText(used) + " of its " +
                         ozcli::sizeText(budget_) + " and this needs " + ozcli::sizeText(bytes) +
                         " more: delete files there to make room");
  }
  f.pending += bytes;
  // Set only on success, so a refused Hold has nothing to give back. The Hold keeps a bare
  // pointer, so the DiskBudget must outlive it.
  out.folder_ = &f;
  out.bytes_ = bytes;
  return {};
}

void DiskBudget::changed(const std::string& agent) {
  Folder& f = folder(agent);
  std::lock_guard lock(f.mu);
  // Just marks the figure as old; the walk waits until someone next asks for it.
  f.stale = true;
}

DiskBudget::Hold::~Hold() {
  // Empty when there was no budget or the reservation was refused.
  if (!folder_) return;
  std::lock_guard lock(folder_->mu);
  // The claim ends and the figure goes stale under the same lock, so the next look walks again and
  // counts what really landed, whether the write succeeded or failed.
  folder_->pending -= bytes_;
  folder_->stale = true;
}

}  // namespace ozmd::agent
