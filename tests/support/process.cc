/*
 * Starts programs with a controlled environment and collects what they do, with file, folder and
 * port helpers beside it. Both run() and Child go through spawn(), which builds the environment,
 * forks and executes. run() feeds and drains pipes until the program closes its output or its time
 * is up. Child sends output to a log file instead, which output() rereads and listeningPort()
 * polls. Process groups tie this together: spawn() creates them so that a kill reaches the
 * program's descendants too.
 */
#include "process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {
namespace fs = std::filesystem;

namespace {

// Every program a test starts may reach loopback only (tests/audit/loopback_only.cc),
// whatever environment the test gives it. Programs of another system run under a
// launcher (Wine) keep theirs: the launcher is no program of ours.
void guardOutbound(std::map<std::string, std::string>& env) {
  const char* launcher = std::getenv("OZM_TEST_LAUNCHER");
  if (launcher != nullptr && *launcher != '\0') return;
  // The guard goes in front of any library already listed, giving "guard:other", so a test's own
  // preload is kept.
  std::string& preload = env["LD_PRELOAD"];
  preload = std::string(OZM_LOOPBACK_ONLY) + (preload.empty() ? "" : ":" + preload);
  // Copied from this process because clearEnv or the test's settings may have dropped it.
  if (const char* log = std::getenv("OZM_TEST_OUTBOUND_LOG")) env["OZM_TEST_OUTBOUND_LOG"] = log;
  // A sanitizer runtime wants to be the first library; the guard comes before it.
  std::string& asan = env["ASAN_OPTIONS"];
  asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
}

std::vector<std::string> buildEnv(const RunOptions& opt) {
  std::map<std::string, std::string> env;
  if (opt.clearEnv) {
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  } else {
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Applied after the inherited variables, so a test can override or remove those. The guard is
  // added last, where these settings can't undo it.
  for (const auto& [k, v] : opt.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  guardOutbound(env);
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, which must outlive them and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

int spawn(const std::vector<std::string>& argv, const RunOptions& opt, int in, int out, int err,
          bool terminal) {
  // All strings and pointer arrays are built before the fork. In a child forked from a threaded
  // process, allocating could hang on a lock another thread held. argv must not be empty, as
  // args[0] is read below.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = buildEnv(opt);
  auto argp = cstrs(args);
  auto envp = cstrs(envs);
  std::string cwd = opt.cwd.string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (terminal) {
      // As a login shell's job would be: its own session, the terminal as the
      // controlling one, and the interrupt keys doing what they do by default.
      setsid();
      // Only a session leader can take a controlling terminal, so setsid() has to come first.
      ioctl(in, TIOCSCTTY, 0);
      // Ignored signals and the blocked mask survive exec. Without this reset the program would
      // inherit, for example, the ignored SIGPIPE that run() leaves in this process.
      for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGTSTP}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
    } else {
      // The child's pid becomes its group's number, which is what lets kill(-pid) reach its
      // descendants.
      setpgid(0, 0);
    }
    // The copies made by dup2 stay open across exec, while originals opened with O_CLOEXEC close
    // by themselves.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and buffered output copied from the parent. 126 means the
    // folder could not be entered, 127 below that the program could not be executed.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (args[0].find('/') != std::string::npos) {
      execve(argp[0], argp.data(), envp.data());
    } else {
      // execvp takes no environment argument. Replacing environ passes on the new one and also
      // makes the lookup use its PATH.
      environ = envp.data();
      execvp(argp[0], argp.data());
    }
    _exit(127);
  }
  return pid;
}

// SIGTERM (15) gives 143 and SIGKILL (9) gives 137.
int exitCode(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opt) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec matters for the parent's ends: a child holding the write end of its own stdin
  // would never see it end.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  int devnull = -1;
  int childIn = inPipe[0];
  if (!opt.input) {
    devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    childIn = devnull;
  }
  int pid = spawn(argv, opt, childIn, outPipe[1], errPipe[1]);
  // The parent must drop its copies of the child's ends, or the reads below would never report end
  // of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (devnull >= 0) close(devnull);

  RunResult r;
  std::string input = opt.input.value_or("");
  size_t written = 0;
  int inFd = inPipe[1];
  if (!opt.input) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could deadlock: the child stuck on a full output pipe,
    // this process stuck on a full input pipe.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
    if (input.empty()) {
      close(inFd);
      inFd = -1;
    }
  }
  // A child may exit without reading its input; the write then fails with EPIPE instead of ending
  // the test process. The setting stays in force after run() returns.
  signal(SIGPIPE, SIG_IGN);
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  bool outOpen = true, errOpen = true, killed = false;
  // Ends when both streams are closed, not when the child exits, so a descendant holding them open
  // keeps it going until the timeout.
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      // Kills the whole group. The result is then -9, which differs from the 137 of a program
      // killed by someone else's SIGKILL.
      kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    int rc = poll(fds, static_cast<nfds_t>(n), left);
    if (rc < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      // A hang-up can be reported without readable data, so any event leads to a read, and a
      // result of 0 marks the stream closed.
      if (!fds[i].revents) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // On a real error the rest of the input is counted as written, which closes the pipe
        // below.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == outPipe[0] ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (fds[i].fd == outPipe[0] ? outOpen : errOpen) = false;
      }
    }
  }
  // Done before waiting, so a child still reading stdin sees its end and can finish.
  if (inFd >= 0) close(inFd);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = killed ? -9 : exitCode(status);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const RunOptions& opt) {
  log_ = fs::temp_directory_path() / ("child-" + std::to_string(getpid()) + "-" +
                                      std::to_string(std::random_device{}()) + ".log");
  int logFd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both streams share one open file and thus one offset, so their output is appended in turn
  // rather than overwritten.
  pid_ = spawn(argv, opt, devnull, logFd, logFd);
  close(logFd);
  close(devnull);
}

Child::~Child() {
  if (pid_ > 0) {
    // Unlike stop(), this ends the whole group. It is skipped once stop() has reaped the child.
    kill(-pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove(log_, ec);
}

int Child::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the child as reaped: the system may give its pid to another process, which must not be
  // signalled.
  pid_ = -1;
  return exitCode(status);
}

std::string Child::output() const { return readFile(log_); }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ozmtest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the name in place. Links are resolved so the path matches what a program
  // gets from getcwd.
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions would follow them out of the folder. Access
    // is granted before the iterator steps into the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// A file that can't be opened reads as "", the same as an empty one.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o << data;
}

std::optional<fs::path> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry, which a shell would take as the current folder, is passed over.
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then tells which. Once the socket is closed another
  // process may take the port.
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

int listeningPort(const Child& ozmd) {
  const std::string marker = "listening on http://127.0.0.1:";
  // 1000 tries 20 ms apart make up the 20 s. Each rereads the whole log, and atoi stops at the
  // first character after the digits.
  for (int i = 0; i < 1000; ++i) {
    std::string log = ozmd.output();
    if (size_t at = log.find(marker); at != std::string::npos) {
      return std::atoi(log.c_str() + at + marker.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace testing_support
