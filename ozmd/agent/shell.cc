#include "agent/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "agent/files.h"
#include "apps/sandbox.h"

namespace ozmd::agent {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the shell itself ended: a job it left in the
// background may hold the pipe open for good.
constexpr auto kAfterExit = std::chrono::milliseconds(200);

// Everything a command inherits; nothing of ozmd's own environment reaches it.
std::vector<std::string> scrubbedEnv(const std::string& home) {
  return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home, "LANG=C.UTF-8", "TERM=dumb",
          "SHELL=/bin/sh"};
}

// What the child does between fork and exec: only async-signal-safe calls.
struct ChildPlan {
  const char* path;
  std::vector<char*> argv, envp;
  int outFd = -1;
  int statusFd = -1;  // becomes fd 3, where a box reports the command's end
  int dirFd = -1;     // fchdir here when not boxed
  const ShellLimits* limits = nullptr;
};

[[noreturn]] void childRun(const ChildPlan& p) {
  ::setsid();  // a session and process group of its own, no controlling terminal
  int devnull = ::open("/dev/null", O_RDONLY);
  if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(p.outFd, 1) < 0 || ::dup2(p.outFd, 2) < 0) {
    ::_exit(126);
  }
  if (p.statusFd >= 0) {
    if (p.statusFd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(p.statusFd, 3) < 0) ::_exit(126);
  }
  if (p.dirFd >= 0 && ::fchdir(p.dirFd) != 0) ::_exit(126);
  auto limit = [](int resource, long value) {
    if (value <= 0) return;
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(value);
    ::setrlimit(resource, &rl);
  };
  limit(RLIMIT_CPU, p.limits->cpuSeconds);
  limit(RLIMIT_AS, p.limits->memoryBytes);
  limit(RLIMIT_FSIZE, p.limits->fileBytes);
  limit(RLIMIT_NOFILE, p.limits->openFiles);
  limit(RLIMIT_NPROC, p.limits->processes);
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::close_range(p.statusFd >= 0 ? 4 : 3, ~0U, 0);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // ozmd blocks its stop signals
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(p.path, p.argv.data(), p.envp.data());
  ::_exit(127);
}

fs::path absolutePath(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  return (ec ? p : a).lexically_normal();
}

struct Ran {
  std::string output;
  int status = 0;  // as waitpid gives it
  bool timedOut = false, cut = false;
};

// The command's exit code from what a box wrote on its status fd, once it is there.
std::optional<int> exitCodeIn(const std::string& status) {
  size_t at = status.find("\"exit-code\"");
  if (at == std::string::npos) return std::nullopt;
  at = status.find(':', at);
  if (at == std::string::npos) return std::nullopt;
  at = status.find_first_not_of(" \t", at + 1);
  size_t end = at == std::string::npos ? at : status.find_first_not_of("0123456789", at);
  if (end == std::string::npos || end == at || end - at > 3) return std::nullopt;
  return std::stoi(status.substr(at, end - at));
}

// Reaps a box whose command ended while jobs it left in the background keep it.
void reapLater(pid_t pid) {
  for (int i = 0; i < 10; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != 0) return;
    ::usleep(10000);
  }
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Runs argv, reading its combined output until it ends (and a little after) or the time
// limit kills its process group, and with it a box's every process. With boxed, the
// command's end comes on the box's status fd: jobs it left in the background may keep
// the box after it. false when it could not be started.
bool runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int dirFd,
              bool boxed, const ShellLimits& limits, Ran& ran, std::string& error) {
  int pipeFds[2], statusFds[2] = {-1, -1};
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("cannot start the command: ") + std::strerror(errno);
    return false;
  }
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  if (boxed && ::pipe2(statusFds, O_CLOEXEC) != 0) {
    error = std::string("cannot start the command: ") + std::strerror(errno);
    return false;
  }
  Fd statusRead(statusFds[0]), statusWrite(statusFds[1]);
  ChildPlan plan;
  plan.path = argv[0].c_str();
  for (const auto& s : argv) plan.argv.push_back(const_cast<char*>(s.c_str()));
  plan.argv.push_back(nullptr);
  for (const auto& s : env) plan.envp.push_back(const_cast<char*>(s.c_str()));
  plan.envp.push_back(nullptr);
  plan.outFd = writeEnd.get();
  plan.statusFd = statusWrite.get();
  plan.dirFd = dirFd;
  plan.limits = &limits;

  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start the command: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) childRun(plan);
  writeEnd = Fd();
  statusWrite = Fd();

  const auto deadline = Clock::now() + limits.timeout;
  std::optional<Clock::time_point> endedAt;
  bool reaped = false;
  std::string status;
  char buf[16384];
  for (;;) {
    if (!reaped) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        reaped = true;
        if (!endedAt) {
          ran.status = st;
          endedAt = Clock::now();
        }
      }
    }
    auto now = Clock::now();
    if (endedAt && (now - *endedAt >= kAfterExit || !readEnd)) break;
    if (!endedAt && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ran.timedOut = true;
      break;
    }
    auto until = endedAt ? *endedAt + kAfterExit : deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {statusRead.get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::clamp<long long>(wait, 0, 50)));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[1].revents != 0) {
      ssize_t got = ::read(statusRead.get(), buf, sizeof buf);
      if (got > 0 && status.size() < 4096) status.append(buf, static_cast<size_t>(got));
      if (got == 0 || (got < 0 && errno != EINTR)) statusRead = Fd();
      if (auto code = exitCodeIn(status); code && !endedAt) {
        ran.status = *code << 8;  // as waitpid tells an exit with that code
        endedAt = Clock::now();
      }
    }
    if (p[0].revents == 0) continue;
    ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Every writer is gone; the end is still to be seen on the status or in the exit.
      readEnd = Fd();
      continue;
    }
    size_t room =
        limits.outputBytes > ran.output.size() ? limits.outputBytes - ran.output.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(got));
    ran.output.append(buf, take);
    if (take < static_cast<size_t>(got)) ran.cut = true;  // the rest is read and dropped
  }
  if (reaped) return true;
  if (ran.timedOut || !boxed) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!endedAt) ran.status = st;
    return true;
  }
  reapLater(pid);
  return true;
}
}  // namespace

ShellRunner::ShellRunner(fs::path workDir, fs::path hidden, ozmd::sandbox::Box box,
                         ShellLimits limits)
    : work_(absolutePath(workDir)),
      hidden_(absolutePath(hidden)),
      box_(std::move(box)),
      limits_(limits) {}

std::string ShellRunner::describe() const {
  if (box_.usable()) {
    return "inside bubblewrap (" + box_.bwrap + ") as uid " +
           std::to_string(ozmd::sandbox::identity(ozmd::sandbox::Tenant::Command).uid) +
           " with no capabilities, in a process namespace of their own: the system "
           "read-only, the work folder the only writable place";
  }
  return "WITHOUT a sandbox, as ozmd's own user";
}

bool ShellRunner::run(std::string_view command, std::string_view cwd, ShellResult& out,
                      std::string& error) const {
  std::vector<std::string> parts;
  if (auto f = workPathParts(cwd, parts)) {
    error = f.message;
    return false;
  }
  WorkDir work(work_);
  if (auto f = work.ensure()) {
    error = f.message;
    return false;
  }
  Fd dir;
  if (auto f = work.openDir(parts, dir)) {
    error = f.status == 404 ? "no folder " + std::string(cwd) + " in /data/work" : f.message;
    return false;
  }
  std::string rel;
  for (const auto& p : parts) rel += "/" + p;

  std::vector<std::string> argv;
  std::string home;
  if (box_.usable()) {
    out.cwd = std::string(ozmd::sandbox::kCommandWork) + rel;
    home = std::string(ozmd::sandbox::kCommandWork);
    argv = ozmd::sandbox::commandBox(box_, work_, hidden_, out.cwd);
  } else {
    out.cwd = (work_ / rel.substr(rel.empty() ? 0 : 1)).lexically_normal().string();
    if (out.cwd.size() > 1 && out.cwd.ends_with('/')) out.cwd.pop_back();
    home = work_.string();
    argv = {"/bin/sh", "-c"};
  }
  argv.emplace_back(command);

  Ran ran;
  if (!runChild(argv, scrubbedEnv(home), box_.usable() ? -1 : dir.get(), box_.usable(), limits_,
                ran, error)) {
    return false;
  }
  out.output = ran.output.empty() ? "(no output)" : std::move(ran.output);
  out.cut = ran.cut;
  out.timedOut = ran.timedOut;
  if (ran.cut) {
    out.output += "\n[output cut at " + std::to_string(limits_.outputBytes) + " bytes]";
  }
  std::string marker;
  if (ran.timedOut) {
    out.exitCode = 124;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits_.timeout).count();
    marker = "[exit: timed out after " + std::to_string(secs) +
             " s; every process of the command was stopped]";
  } else if (WIFEXITED(ran.status)) {
    out.exitCode = WEXITSTATUS(ran.status);
    if (out.exitCode != 0) marker = "[exit: exit status " + std::to_string(out.exitCode) + "]";
  } else if (WIFSIGNALED(ran.status)) {
    out.exitCode = 128 + WTERMSIG(ran.status);
    marker = "[exit: killed by signal " + std::to_string(WTERMSIG(ran.status)) + "]";
  }
  if (!marker.empty()) {
    if (!out.output.ends_with('\n')) out.output += '\n';
    out.output += marker;
  }
  return true;
}

}  // namespace ozmd::agent
