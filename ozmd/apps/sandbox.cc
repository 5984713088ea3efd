#include "apps/sandbox.h"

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
#include <system_error>

namespace ozmd::sandbox {

namespace fs = std::filesystem;

namespace {

// A trial's longest run: bubblewrap that hangs is as unusable as one that fails.
constexpr auto kTrialTime = std::chrono::seconds(10);

// Runs argv with env, stdin from /dev/null, and tells whether it exited 0 within the trial
// time with exactly want on stdout.
bool trial(std::vector<std::string> argv, std::vector<std::string> env, std::string_view want) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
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
  pid_t pid = 0;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return false;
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
    if (got.size() < 4096) got.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return !late && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == want;
}

std::vector<std::string> trialEnv() {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + std::string(kCommandWork), "LANG=C.UTF-8"};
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

std::vector<std::string> appBox(const std::string& bwrap, const fs::path& root,
                                const fs::path& appDir, const fs::path& dir) {
  std::vector<std::string> a = {bwrap,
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
  a.insert(a.end(), {"--tmpfs", root.parent_path().string(), "--ro-bind", appDir.string(),
                     appDir.string(), "--bind", (appDir / "data").string(),
                     (appDir / "data").string(), "--chdir", dir.string(), "--"});
  return a;
}

std::vector<std::string> commandBox(const std::string& bwrap, const fs::path& work,
                                    const fs::path& hidden, const std::string& chdir) {
  std::vector<std::string> a = {bwrap,           "--unshare-user-try",   "--unshare-ipc",
                                "--unshare-uts", "--unshare-cgroup-try", "--die-with-parent"};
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
  a.insert(a.end(), {"--dev", "/dev", "--tmpfs", "/tmp", "--bind", work.string(),
                     std::string(kCommandWork), "--chdir", chdir, "--", "/bin/sh", "-c"});
  return a;
}

std::string tryAppBox() {
  std::string bwrap = findProgram({"bwrap"});
  if (bwrap.empty()) return "";
  char tmpl[] = "/tmp/ozmd-bwrap-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  fs::path scratch = tmpl, root = scratch / "apps", app = root / "app";
  std::error_code ec;
  fs::create_directories(app / "data", ec);
  std::vector<std::string> argv = appBox(bwrap, root, app, app);
  argv.insert(argv.end(), {"/bin/sh", "-c", "echo ok"});
  bool ok = !ec && trial(argv, trialEnv(), "ok\n");
  fs::remove_all(scratch, ec);
  return ok ? bwrap : "";
}

std::string tryCommandBox() {
  std::string bwrap = findProgram({"bwrap"});
  if (bwrap.empty()) return "";
  char tmpl[] = "/tmp/ozmd-bwrap-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  fs::path scratch = tmpl;
  // Writes in the work folder and reads back: the bind is what commands need.
  std::vector<std::string> argv = commandBox(bwrap, scratch, scratch, std::string(kCommandWork));
  argv.push_back("echo ok > probe && cat probe");
  bool ok = trial(argv, trialEnv(), "ok\n");
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return ok ? bwrap : "";
}

const std::string& appBubblewrap() {
  static const std::string found = tryAppBox();
  return found;
}

const std::string& commandBubblewrap() {
  static const std::string found = tryCommandBox();
  return found;
}

}  // namespace ozmd::sandbox
