#include "apps/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

namespace ozmd::sandbox {

namespace fs = std::filesystem;

namespace {

// A trial's longest run: bubblewrap that hangs is as unusable as one that fails.
constexpr auto kTrialTime = std::chrono::seconds(10);
// How deep a folder handed over is walked; deeper trees are left as they are.
constexpr int kHandOverDepth = 64;

// Runs argv with env, stdin from /dev/null and fd 3 on /dev/null, and gives its stdout
// when it exited 0 within the trial time.
std::optional<std::string> trial(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<char*> av, ev;
  for (auto& s : argv) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : env) ev.push_back(s.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 3, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + kTrialTime;
  bool late = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (got.size() < 16384) got.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (late || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

std::vector<std::string> trialEnv() {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + std::string(kCommandWork), "LANG=C.UTF-8"};
}

// The tail of a box: as root, the drop to the tenant's id before its program.
void addDrop(std::vector<std::string>& a, const Box& box, Tenant tenant) {
  a.push_back("--");
  if (box.setpriv.empty()) return;
  Identity id = identity(tenant);
  a.insert(a.end(),
           {box.setpriv, "--reuid=" + std::to_string(id.uid), "--regid=" + std::to_string(id.gid),
            "--clear-groups", "--no-new-privs", "--bounding-set=-all", "--inh-caps=-all", "--"});
}

// Finds the programs a box needs here, or says which is missing.
Box programs() {
  Box box;
  box.bwrap = findProgram({"bwrap"});
  if (box.bwrap.empty()) {
    box.failure = "bubblewrap is not installed (install the bubblewrap package)";
    return box;
  }
  if (::geteuid() == 0) {
    box.setpriv = findProgram({"setpriv"});
    if (box.setpriv.empty()) {
      box.bwrap.clear();
      box.failure = "setpriv (util-linux) is not installed, so a box cannot drop root";
    }
  }
  return box;
}

// A box as its trial run judged it: usable, or cleared with the reason.
Box judged(Box box, const std::optional<std::string>& status) {
  if (!status) {
    box.failure = "bubblewrap (" + box.bwrap + ") cannot make a box here (no namespaces?)";
  } else {
    box.failure = privilegeFault(*status);
  }
  if (!box.failure.empty()) {
    box.bwrap.clear();
    box.setpriv.clear();
  }
  return box;
}

void chownBelow(int dirFd, Identity id, int depth) {
  if (depth > kHandOverDepth) return;
  int walkFd = ::dup(dirFd);
  if (walkFd < 0) return;
  DIR* d = ::fdopendir(walkFd);
  if (!d) {
    ::close(walkFd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A second name of a file may lead out of the folder: such files stay as they are.
    bool plainFile = S_ISREG(st.st_mode) && st.st_nlink == 1;
    if (!plainFile && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    ::fchownat(dirFd, e->d_name, id.uid, id.gid, AT_SYMLINK_NOFOLLOW);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        chownBelow(sub, id, depth + 1);
        ::close(sub);
      }
    }
  }
  ::closedir(d);
}

}  // namespace

std::string findProgram(std::initializer_list<const char*> names) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    for (const char* name : names) {
      std::string p = std::string(dir) + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

Identity identity(Tenant tenant) {
  if (::geteuid() != 0) return {::getuid(), ::getgid()};
  return tenant == Tenant::App ? kAppIdentity : kCommandIdentity;
}

void handOver(const fs::path& dir, Tenant tenant) {
  if (::geteuid() != 0) return;
  Identity id = identity(tenant);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_uid != id.uid || st.st_gid != id.gid)) {
    // Walked through folders opened without following links, so that nothing in the tree
    // can send a change of owner outside it; the folder itself last, as the mark of done.
    chownBelow(fd, id, 0);
    ::fchown(fd, id.uid, id.gid);
  }
  ::close(fd);
}

std::string privilegeFault(std::string_view status) {
  bool sawUid = false, sawCaps = false;
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    auto fields = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return line.substr(key.size());
    };
    if (auto uids = fields("Uid:")) {
      sawUid = true;
      // Real, effective, saved and file-system ids: none may be root's.
      size_t i = 0;
      while (i < uids->size()) {
        size_t start = uids->find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        size_t stop = uids->find_first_of(" \t", start);
        if (stop == std::string_view::npos) stop = uids->size();
        if (uids->substr(start, stop - start) == "0") return "a trial box ran its program as root";
        i = stop;
      }
    } else if (auto caps = fields("CapEff:")) {
      sawCaps = true;
      std::string_view hex = *caps;
      while (!hex.empty() && (hex.front() == ' ' || hex.front() == '\t')) hex.remove_prefix(1);
      if (hex.empty() || hex.find_first_not_of('0') != std::string_view::npos) {
        return "a trial box kept capabilities (CapEff " + std::string(hex) + ")";
      }
    }
  }
  if (!sawUid || !sawCaps) return "a trial box did not show who its program ran as";
  return "";
}

std::vector<std::string> appBox(const Box& box, const fs::path& root, const fs::path& appDir,
                                const fs::path& dir) {
  std::vector<std::string> a = {box.bwrap,
                                "--die-with-parent",
                                "--unshare-pid",
                                "--unshare-ipc",
                                "--unshare-uts",
                                "--unshare-cgroup-try",
                                "--ro-bind",
                                "/",
                                "/",
                                "--dev",
                                "/dev",
                                "--proc",
                                "/proc"};
  for (const char* hidden : {"/tmp", "/var/tmp", "/run", "/root", "/home"}) {
    if (fs::exists(hidden)) a.insert(a.end(), {"--tmpfs", hidden});
  }
  // The folders down to the app's as --dir: those bubblewrap makes for a bind are
  // owner-only, which would keep the app out of its own folder.
  a.insert(a.end(),
           {"--tmpfs", root.parent_path().string(), "--dir", appDir.parent_path().string(),
            "--ro-bind", appDir.string(), appDir.string(), "--bind", (appDir / "data").string(),
            (appDir / "data").string(), "--chdir", dir.string()});
  addDrop(a, box, Tenant::App);
  return a;
}

std::vector<std::string> commandBox(const Box& box, const fs::path& work, const fs::path& hidden,
                                    const std::string& chdir) {
  std::vector<std::string> a = {box.bwrap,
                                "--unshare-pid",
                                "--unshare-ipc",
                                "--unshare-uts",
                                "--unshare-cgroup-try",
                                "--json-status-fd",
                                "3"};
  for (const char* top : {"/usr", "/etc", "/opt"}) {
    struct stat st {};
    if (::lstat(top, &st) == 0 && S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  // Merged /usr links as links, older layouts as folders.
  for (const char* top : {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
    struct stat st {};
    if (::lstat(top, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(top, ec);
      if (!ec) a.insert(a.end(), {"--symlink", target.string(), top});
    } else if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  // A data folder kept below one of the system's folders is covered up.
  for (const char* top : {"/usr/", "/etc/", "/opt/"}) {
    if (hidden.string().starts_with(top)) a.insert(a.end(), {"--tmpfs", hidden.string()});
  }
  // The work folder's parent as a tmpfs of its own: bubblewrap would make it owner-only.
  std::string workParent = fs::path(kCommandWork).parent_path().string();
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp", "--tmpfs", workParent,
                     "--bind", work.string(), std::string(kCommandWork), "--chdir", chdir});
  addDrop(a, box, Tenant::Command);
  a.insert(a.end(), {"/bin/sh", "-c"});
  return a;
}

Box tryAppBox() {
  Box box = programs();
  if (!box.usable()) return box;
  char tmpl[] = "/tmp/ozmd-bwrap-XXXXXX";
  if (!::mkdtemp(tmpl)) return judged(box, std::nullopt);
  fs::path scratch = tmpl, root = scratch / "apps", app = root / "app";
  std::error_code ec;
  fs::create_directories(app / "data", ec);
  std::vector<std::string> argv = appBox(box, root, app, app);
  argv.insert(argv.end(), {"/bin/cat", "/proc/self/status"});
  auto status = ec ? std::nullopt : trial(argv, trialEnv());
  fs::remove_all(scratch, ec);
  return judged(box, status);
}

Box tryCommandBox() {
  Box box = programs();
  if (!box.usable()) return box;
  char tmpl[] = "/tmp/ozmd-bwrap-XXXXXX";
  if (!::mkdtemp(tmpl)) return judged(box, std::nullopt);
  fs::path scratch = tmpl;
  handOver(scratch, Tenant::Command);
  // Writes in the work folder and reads back: the bind is what commands need.
  std::vector<std::string> argv = commandBox(box, scratch, scratch, std::string(kCommandWork));
  argv.push_back("echo ok > probe && cat probe >/dev/null && exec cat /proc/self/status");
  auto status = trial(argv, trialEnv());
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return judged(box, status);
}

const Box& appBoxHere() {
  static const Box found = tryAppBox();
  return found;
}

const Box& commandBoxHere() {
  static const Box found = tryCommandBox();
  return found;
}

}  // namespace ozmd::sandbox
