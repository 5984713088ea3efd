/*
 * Runs each app's server as a child process and hands requests a lease on the port of one that
 * answers. Callers such as acquire, changed and removed only alter state under mu_ and wake one
 * thread; that thread's loop steps every app, starts processes, reads their output and ends them.
 * A process moves from next (started, not yet listening) to live, then to retiring, or to orphans_
 * once its app is gone. Loading, writing files, forking and the log sink run without mu_, so
 * startNext must look the app up again before it publishes a process.
 */
#include "apps/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "apps/sandbox.h"
#include "cli/json_read.h"
#include "cli/timefmt.h"

extern char** environ;

namespace ozmd {

namespace fs = std::filesystem;
using ozcli::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The longest the loop sleeps in poll. Exits, start timeouts, idleness and a port that begins to
// listen are noticed by looking again each turn, so this bounds how late that happens.
constexpr auto kTick = 50ms;
constexpr auto kStopGrace = 5s;    // from SIGTERM to SIGKILL
constexpr auto kDrainLimit = 30s;  // a retired process's requests get this long to end
constexpr auto kSteady = 10s;      // up this long, a process's exit starts a new count
constexpr auto kMaxBackoff = 60s;
// A longer line of output is logged in pieces of this size.
constexpr size_t kMaxLine = 4096;
constexpr size_t kReadBudget = 256 << 10;  // per pipe and turn, so that one app cannot hog
// Used for the apps in place of the PATH ozmd itself was started with.
constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lets the kernel choose: the address keeps port 0, so bind picks a free loopback port and
// getsockname reads it back. The socket is closed before returning because the app must bind that
// port itself. 0 means that none could be had.
int pickPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port (a loopback connect is
// answered at once).
bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Words a waitpid status so that it fits after "version N ": code 1 gives "exited with code 1",
// signal 9 gives "was ended by signal 9 (SIGKILL)". The name is left out for a signal that has
// none.
std::string exitText(int status) {
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return "was ended by signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended";
}

std::string seconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// Calls f with the pid and /proc folder of every process here.
template <class F>
void forEachProcess(F f) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // Only the folders of processes begin with a digit; the rest of /proc (self, meminfo and so
    // on) is passed over.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    f(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), e.path());
  }
}

// Signals the members of a process group but its leader; true when it found any.
bool signalFollowers(pid_t leader, int sig) {
  bool any = false;
  forEachProcess([&](pid_t pid, const fs::path& dir) {
    if (pid == leader) return;
    std::ifstream in(dir / "stat");
    std::string stat;
    std::getline(in, stat);
    // After the command's name, which may hold anything: state, parent, group.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return;
    char state = 0;
    long parent = 0, group = 0;
    // For "812 (node) S 800 799 ..." this reads state S, parent 800 and group 799, so process 812
    // is signalled when the leader is 799. A process that ended since the listing leaves an empty
    // line and was skipped above.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) return;
    if (group == leader && ::kill(pid, sig) == 0) any = true;
  });
  return any;
}

// Tasks (threads included) of a user now: the process limit counts them all, so an app's
// limit is that many plus its own share.
int64_t userTasks(uid_t me) {
  int64_t n = 0;
  forEachProcess([&](pid_t, const fs::path& dir) {
    std::ifstream in(dir / "status");
    std::string line;
    bool mine = false;
    while (std::getline(in, line)) {
      // The first number after "Uid:" is the real user id. The kernel writes that line before
      // "Threads:", so the owner is already settled when the count is reached.
      if (line.starts_with("Uid:")) mine = std::strtoul(line.c_str() + 4, nullptr, 10) == me;
      if (mine && line.starts_with("Threads:")) n += std::strtoll(line.c_str() + 8, nullptr, 10);
    }
  });
  return n;
}

// Writes the files of a version below dir, making the folders in between. Failures to make a
// folder are not looked at here: they show up as a file that cannot be opened, which is reported
// with its path.
bool writeTree(const fs::path& dir, const RunSpec& spec, std::string& why) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& [path, bytes] : spec.files) {
    fs::path target = dir / path;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      why = "cannot write " + target.string();
      return false;
    }
  }
  return true;
}

// Node 22.5 to 22.12 have SQLite behind a flag, which the starters rely on; a node that
// takes the flag gets it. Asked once.
bool nodeWantsSQLiteFlag(const std::string& node) {
  // The first call runs node once and waits for it; later calls, whatever path they pass, get the
  // same answer.
  static std::once_flag once;
  static bool wants = false;
  std::call_once(once, [&] {
    // Loading the module is the test: a node that does not know the flag or has no such module
    // ends with a status other than 0, and the flag is then left out.
    std::vector<std::string> args = {node, "--experimental-sqlite", "-e", "require('node:sqlite')"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = std::string("PATH=") + kPath;
    char* envp[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp) == 0) {
      int status = 0;
      // A signal may interrupt the wait; going on waiting keeps the child from staying behind as a
      // zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      wants = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&fa);
  });
  return wants;
}

// The command that starts the app, from its files; empty with why when none fits.
std::vector<std::string> command(const RunSpec& spec, const fs::path& dir, std::string& why) {
  if (spec.runtime == "python") {
    std::string python = sandbox::findProgram({"python3"});
    if (python.empty()) {
      why = "python3 is not installed on this machine (ozmd runs Python apps with it)";
      return {};
    }
    for (const char* entry : {"main.py", "app.py"}) {
      if (fs::exists(dir / entry)) return {python, entry};
    }
    why = "a Python app needs main.py or app.py";
    return {};
  }
  std::string node = sandbox::findProgram({"node", "nodejs"});
  if (node.empty()) {
    why = "node is not installed on this machine (ozmd runs Node apps with it)";
    return {};
  }
  std::string start, main;
  std::ifstream in(dir / "package.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A package.json that is absent or does not parse is no error: start and main stay empty and
  // server.js can still be found.
  if (auto pkg = ozcli::parseJSON(text); pkg && pkg->is_object()) {
    const json* scripts = ozcli::jsonExactMember(*pkg, "scripts");
    const json* s =
        scripts && scripts->is_object() ? ozcli::jsonExactMember(*scripts, "start") : nullptr;
    if (s && s->is_string()) start = s->get<std::string>();
    const json* m = ozcli::jsonExactMember(*pkg, "main");
    if (m && m->is_string()) main = m->get<std::string>();
  }
  if (!start.empty()) {
    // "node FILE" runs node itself, so that no shell stands between ozmd and the app.
    if (start.starts_with("node ") &&
        start.find_first_of(" \t;&|<>$`'\"\\", 5) == std::string::npos) {
      if (nodeWantsSQLiteFlag(node)) return {node, "--experimental-sqlite", start.substr(5)};
      return {node, start.substr(5)};
    }
    return {"/bin/sh", "-c", start};
  }
  for (const std::string& entry : {std::string("server.js"), main}) {
    if (entry.empty() || !fs::exists(dir / entry)) continue;
    if (nodeWantsSQLiteFlag(node)) return {node, "--experimental-sqlite", entry};
    return {node, entry};
  }
  why = "a Node app needs a start script in package.json, or server.js";
  return {};
}

}  // namespace

// Filled by startNext before it is published; from then on guarded by Runner::mu_, but
// for the pipes and their buffers, which only the runner's thread touches.
struct Runner::Proc {
  // Also the id of its process group, since the child calls setsid; that is why signals go to
  // -pid.
  int pid = 0;
  int port = 0;
  int64_t version = 0;
  // The AppRun generation this process was started for. Once changed has bumped the app's number,
  // the two differ and stepApp starts a successor.
  uint64_t generation = 0;
  int out = -1, err = -1;
  // Output read but not yet cut into lines, usually the start of an unfinished one.
  std::string outBuf, errBuf;
  // drainUntil is when a retiring process gets SIGTERM even with requests under way; killAt is set
  // when that signal is sent and is when SIGKILL follows.
  Clock::time_point started = Clock::now(), drainUntil, killAt;
  Clock::time_point exitedAt;
  bool healthy = false, exited = false, signaled = false, killed = false;
  int status = 0;
  // Leases held on this very process. One that stays open still counts here, unlike in
  // AppRun::inflight, so a replaced process waits for its WebSockets too, up to drainUntil.
  size_t inflight = 0;

  ~Proc() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
};

// Guarded by Runner::mu_.
struct Runner::AppRun {
  std::shared_ptr<Proc> live, next;
  std::vector<std::shared_ptr<Proc>> retiring;
  uint64_t generation = 1;  // bumped by every change; live runs an older one until swapped
  bool wanted = false;      // should be running
  bool starting = false;    // the runner's thread is making `next`
  int64_t failures = 0;     // in a row
  // acquire remembers this number before it waits, which is how it tells a failure during its wait
  // from the one already recorded in failure.
  int64_t attempts = 0;     // failures ever: waiters see a new one
  int64_t restarts = 0;
  Clock::time_point retryAt{};
  std::string failure;  // the last failure, until a process listens again
  Clock::time_point lastUse = Clock::now();
  size_t inflight = 0;
  size_t open = 0;  // connections that stay open (WebSockets), not counted in inflight
  // Start of the current one-second window of the log rate limit. The window belongs to the app,
  // so both streams and all its processes share one allowance.
  Clock::time_point window{};
  size_t windowLines = 0;
  int64_t dropped = 0, droppedInWindow = 0;
};

// Gives back the lease held so far before taking over the other. The source ends with a null
// runner_, so its destruction or release does not count down a second time.
Runner::Lease& Runner::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    release();
    runner_ = std::exchange(o.runner_, nullptr);
    app_ = std::move(o.app_);
    proc_ = std::move(o.proc_);
    port_ = o.port_;
    open_ = std::exchange(o.open_, false);
  }
  return *this;
}

// Takes the runner's mu_, so it must not be called with that lock held. Clearing runner_ makes a
// second call do nothing.
void Runner::Lease::release() {
  if (runner_) runner_->release(app_, proc_, open_);
  runner_ = nullptr;
  proc_.reset();
  open_ = false;
}

void Runner::Lease::stayOpen() {
  if (!runner_ || open_) return;
  runner_->stayOpen(app_);
  open_ = true;
}

// The wake pipe is non-blocking at both ends: a full pipe makes wake's write fail at once, which
// loses nothing as the loop is due to wake anyway, and draining it ends instead of blocking. The
// thread starts last, when everything it uses is set up.
Runner::Runner(RunnerConfig cfg, SpecLoader loader, LogSink sink)
    : cfg_(std::move(cfg)), loader_(std::move(loader)), sink_(std::move(sink)) {
  if (cfg_.sandbox) {
    box_ = sandbox::appBoxHere();
    if (!box_.usable()) {
      // Kept for the runner's whole life and not changed after this, so acquire can read it
      // without the lock and turn every request away.
      refusal_ = "apps cannot run here: " + box_.failure +
                 "; ozmd runs them only in a sandbox unless it is started with --no-sandbox";
    }
  }
  std::error_code ec;
  fs::create_directories(cfg_.root, ec);
  ::chmod(cfg_.root.c_str(), 0700);
  (void)::pipe2(wake_, O_NONBLOCK | O_CLOEXEC);
  thread_ = std::thread([this] { loop(); });
}

// stopAll has normally joined the thread already. The pipe is closed only afterwards, because the
// loop polls it to the end.
Runner::~Runner() {
  stopAll();
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

std::string Runner::sandboxNote(bool wanted) {
  if (!wanted) {
    return "Apps run WITHOUT a sandbox, as ozmd's own user (--no-sandbox): resource limits "
           "only.";
  }
  const sandbox::Box& box = sandbox::appBoxHere();
  if (!box.usable()) {
    return "Apps cannot run: " + box.failure +
           ". Start ozmd with --no-sandbox to accept running them without a sandbox.";
  }
  return "Apps run inside bubblewrap (" + box.bwrap + ") as uid " +
         std::to_string(sandbox::identity(sandbox::Tenant::App).uid) +
         " with no capabilities: the machine read-only, only the app's data folder writable, "
         "ozmd's data and home folders hidden, own process, IPC and host-name namespaces.";
}

// Retiring and orphaned processes count too: until they have exited, they may still be listening
// on their ports.
bool Runner::ownsPort(int port) {
  std::lock_guard lock(mu_);
  auto at = [port](const std::shared_ptr<Proc>& p) { return p && p->port == port; };
  for (const auto& [name, a] : apps_) {
    if (at(a->live) || at(a->next) || std::any_of(a->retiring.begin(), a->retiring.end(), at)) {
      return true;
    }
  }
  return std::any_of(orphans_.begin(), orphans_.end(), at);
}

void Runner::wake() {
  char one = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &one, 1);
}

// Marks the app as having something new to run. A live process keeps answering with its older
// generation until stepApp has a successor that listens. Clearing the failure count and retryAt
// lets the new version start at once instead of sitting out the backoff its predecessor earned.
void Runner::changed(const std::string& app) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto& a = apps_[app];
  if (!a) a = std::make_unique<AppRun>();
  ++a->generation;
  a->wanted = true;
  a->lastUse = Clock::now();
  a->failures = 0;
  a->retryAt = {};
  a->failure.clear();
  wake();
}

// Forgets the app at once while its processes end in the background. They move to orphans_, where
// sweepOrphans signals and reaps them; callers waiting in acquire are woken and find their entry
// gone.
void Runner::removed(const std::string& app) {
  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  if (it != apps_.end()) {
    AppRun& a = *it->second;
    for (auto* p : {&a.live, &a.next}) {
      if (*p) a.retiring.push_back(std::move(*p));
    }
    for (auto& p : a.retiring) {
      p->drainUntil = Clock::now();  // deleted: no waiting for requests under way
      orphans_.push_back(std::move(p));
    }
    apps_.erase(it);
  }
  // Out of the way at once, so that a new app of the same name starts afresh; removed
  // once its processes have ended.
  std::error_code ec;
  fs::path dir = cfg_.root / app;
  if (fs::exists(dir, ec)) {
    // The random number keeps two deletions of the same app name apart while the first folder
    // still waits in trash_.
    fs::path trash = cfg_.root / (".gone-" + app + "-" + std::to_string(std::random_device{}()));
    fs::rename(dir, trash, ec);
    if (!ec) trash_.push_back(trash);
  }
  changed_.notify_all();
  wake();
}

// A live process decides the state even when a newer version failed: the app is "running" and the
// failure goes into reason. "asleep" is what remains when nothing runs, starts or has failed,
// which includes an app the runner does not know.
ProcessView Runner::view(const std::string& app) {
  std::lock_guard lock(mu_);
  ProcessView v;
  v.state = "asleep";
  auto it = apps_.find(app);
  if (it == apps_.end()) return v;
  const AppRun& a = *it->second;
  v.restarts = a.restarts;
  v.droppedLines = a.dropped;
  if (a.live) {
    v.awake = true;
    v.state = "running";
    v.pid = a.live->pid;
    v.version = a.live->version;
    if (!a.failure.empty()) {
      v.reason = a.failure + "; version " + std::to_string(a.live->version) + " still answers";
    } else if (a.dropped > 0) {
      v.reason = "output over " + std::to_string(cfg_.logLinesPerSecond) +
                 " lines a second: " + std::to_string(a.dropped) + " lines not kept";
    }
  } else if (a.next || a.starting) {
    v.state = "starting";
    if (a.next) {
      v.pid = a.next->pid;
      v.version = a.next->version;
    }
  } else if (!a.failure.empty()) {
    v.state = "failed";
    auto left = a.retryAt - Clock::now();
    // Adding 999 ms rounds up, since seconds cuts off fractions: 3.2 s left reads "4 s", and the
    // caller is not told to come back too early.
    v.reason = a.failure + (left > 0s ? "; tries again on a request after " + seconds(left + 999ms)
                                      : "; tries again on the next request");
  }
  return v;
}

// Returns a lease on the live process, waking the app and waiting for it when there is none. On
// false, why holds the reason and down its kind. It may block for the start timeout plus two
// seconds.
bool Runner::acquire(const std::string& app, Lease& lease, std::string& why, AppDown& down) {
  // Before the lock: releasing a lease takes it.
  lease.release();
  down = AppDown::NotAnswering;
  if (!refusal_.empty()) {
    why = refusal_;
    down = AppDown::CannotRun;
    return false;
  }
  std::unique_lock lock(mu_);
  if (stopping_) {
    why = "ozmd is stopping";
    return false;
  }
  auto& slot = apps_[app];
  if (!slot) slot = std::make_unique<AppRun>();
  AppRun* a = slot.get();
  a->lastUse = Clock::now();
  // inflight covers requests being served and callers still waiting for a start; WebSockets moved
  // to open by stayOpen do not use up this limit.
  if (a->inflight >= cfg_.requestsPerApp) {
    down = AppDown::Busy;
    why = "too many requests under way to this app";
    return false;
  }
  if (!a->live) {
    // During the backoff the last failure is answered at once, so a crashing app is not started
    // again by each request. When a start is already under way, the caller waits for that one
    // instead.
    if (!a->failure.empty() && Clock::now() < a->retryAt && !a->next && !a->starting) {
      why = a->failure;
      return false;
    }
    int64_t attempts = a->attempts;
    a->wanted = true;
    wake();
    // Two seconds beyond the limit stepApp applies, so that its failure text normally arrives
    // before this wait gives up with a vaguer one.
    auto deadline = Clock::now() + cfg_.startTimeout + 2s;
    ++a->inflight;  // counts as under way while it waits, so waiters are bounded too
    // The lock is free during the wait, so the entry may be erased or replaced. The app is looked
    // up anew and a is only compared with the entry found, not followed, until it is known to be
    // the same.
    bool woke = changed_.wait_until(lock, deadline, [&] {
      auto found = apps_.find(app);
      return stopping_ || found == apps_.end() || found->second.get() != a || a->live ||
             a->attempts != attempts;
    });
    auto found = apps_.find(app);
    if (found == apps_.end() || found->second.get() != a) {
      // No count to take back here: it went away with the entry.
      why = "the app was deleted";
      return false;
    }
    --a->inflight;
    if (!a->live) {
      why = !woke                ? "it did not start in time"
            : a->failure.empty() ? "ozmd is stopping"
                                 : a->failure;
      return false;
    }
  }
  // Counted twice: in the app for the request limit and the idle check, in the process so that it
  // is not stopped under this request when a newer one replaces it.
  ++a->inflight;
  ++a->live->inflight;
  lease.runner_ = this;
  lease.app_ = app;
  lease.proc_ = a->live;
  lease.port_ = a->live->port;
  return true;
}

// Moves one lease from the app's inflight to open, so that a long-lived connection does not use up
// the request limit yet still keeps the app from going idle. The process's own count stays as it
// is.
void Runner::stayOpen(const std::string& app) {
  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  if (it == apps_.end()) return;
  if (it->second->inflight > 0) --it->second->inflight;
  ++it->second->open;
}

// The process is counted down even when its app is gone, because an orphan also holds the handle's
// count. open must say which of the app's counts the lease is in, and the checks against 0 keep
// these unsigned numbers from wrapping.
void Runner::release(const std::string& app, const std::shared_ptr<void>& handle, bool open) {
  std::lock_guard lock(mu_);
  auto* p = static_cast<Proc*>(handle.get());
  if (p && p->inflight > 0) --p->inflight;
  auto it = apps_.find(app);
  bool serving = false;
  if (it != apps_.end()) {
    size_t& count = open ? it->second->open : it->second->inflight;
    if (count > 0) --count;
    it->second->lastUse = Clock::now();
    serving = it->second->live.get() == p;
  }
  // Only a retiring process waits for its last request to end.
  if (!serving) wake();
}

// Retires every process with no time to drain, then waits until the loop has seen them all exit.
// The first call does the marking; a later one finds stopping_ set and only joins.
void Runner::stopAll() {
  std::unique_lock lock(mu_);
  if (!stopping_) {
    stopping_ = true;
    for (auto& [name, a] : apps_) {
      for (auto* p : {&a->live, &a->next}) {
        if (*p) a->retiring.push_back(std::move(*p));
      }
      for (auto& p : a->retiring) p->drainUntil = Clock::now();
      a->wanted = false;
    }
    changed_.notify_all();
    wake();
  }
  // The loop needs mu_ to finish, so joining with the lock held would never end.
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

// Needs mu_ held. Lines only queue up here; the loop passes them to the sink after it has let go
// of the lock.
void Runner::logLine(const std::string& app, std::string type, json line) {
  pendingLogs_[app].emplace_back(std::move(type), std::move(line));
}

// Writes a line to the app's runtime log and, when op is given, a record to its deploy log as
// well. Version 0 stands for none and becomes null in that record.
void Runner::event(const std::string& app, const std::string& text, const char* op,
                   int64_t version) {
  std::string stamp = ozcli::rfc3339UTC(wallNow());
  logLine(app, "runtime",
          json{{"timestamp", stamp}, {"line", "ozmd: " + text}, {"stream", "ozmd"}});
  if (op) {
    json e = {{"timestamp", stamp}, {"operation", op}};
    e["version"] = version > 0 ? json(version) : json();
    logLine(app, "deploy", std::move(e));
  }
}

void Runner::retire(AppRun& a, std::shared_ptr<Proc> p, const std::string&) {
  if (!p) return;
  p->drainUntil = Clock::now() + kDrainLimit;
  a.retiring.push_back(std::move(p));
}

// Records a failed start or an exit and sets the wait before the next try: 1, 2, 4, 8, 16, 32 s
// for failures 1 to 6 in a row, then 60 s, as the shift stops at 64 and the cap cuts it. Dropping
// wanted means that the loop does not retry by itself; acquire or changed must ask again.
void Runner::failed(const std::string& app, AppRun& a, const std::string& why) {
  ++a.failures;
  ++a.attempts;
  auto backoff =
      std::min<Clock::duration>(kMaxBackoff, 1s * (1ll << std::min<int64_t>(a.failures - 1, 6)));
  a.retryAt = Clock::now() + backoff;
  a.failure = why + (a.failures > 1 ? " (" + std::to_string(a.failures) + " times in a row)" : "");
  a.wanted = false;
  event(app, a.failure + "; next try on a request after " + seconds(backoff), "failed", 0);
  changed_.notify_all();
}

// Reads what the pipe holds, up to the budget, and queues it as log lines, cutting lines that are
// too long and dropping those over the rate. Runs on the loop's thread with mu_ held, which is why
// the pipes must be non-blocking. An unfinished line stays in buf for the next call.
void Runner::pumpOutput(const std::string& app, AppRun& a, Proc& p, int fd, std::string& buf,
                        const char* stream, bool eof) {
  char chunk[16384];
  size_t budget = kReadBudget;
  bool closed = eof;
  while (budget > 0) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      budget -= std::min(budget, static_cast<size_t>(n));
    } else if (n == 0) {
      closed = true;
      break;
    } else {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
      break;
    }
    // Lines are cut out as they come so that a flood does not pile up here.
    if (buf.size() > 4 * kMaxLine && buf.find('\n') == std::string::npos) break;
  }
  auto now = Clock::now();
  std::string stamp = ozcli::rfc3339UTC(wallNow());
  size_t start = 0;
  for (;;) {
    size_t nl = buf.find('\n', start);
    bool whole = nl != std::string::npos && nl - start <= kMaxLine;
    // 10000 bytes without a newline become two pieces of 4096, and the remaining 1808 wait for
    // their newline or for the pipe to close, when last takes them.
    bool forced = !whole && buf.size() - start >= kMaxLine;  // a line too long is cut
    bool last = !whole && !forced && closed && start < buf.size();
    if (!whole && !forced && !last) break;
    size_t len = whole ? nl - start : forced ? kMaxLine : buf.size() - start;
    std::string text = buf.substr(start, len);
    start += len + (whole ? 1 : 0);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A new window opens only when a line arrives, so the note about dropped lines comes with the
    // first line after the flood, not when the second is over.
    if (now - a.window >= 1s) {
      if (a.droppedInWindow > 0) {
        logLine(app, "runtime",
                json{{"timestamp", stamp},
                     {"line", "ozmd: " + std::to_string(a.droppedInWindow) +
                                  " lines of output not kept (over " +
                                  std::to_string(cfg_.logLinesPerSecond) + " a second)"},
                     {"stream", "ozmd"}});
      }
      a.window = now;
      a.windowLines = 0;
      a.droppedInWindow = 0;
    }
    if (a.windowLines >= cfg_.logLinesPerSecond) {
      ++a.dropped;
      ++a.droppedInWindow;
      // The line has already been passed over by start, so it is consumed though not kept.
      continue;
    }
    ++a.windowLines;
    logLine(app, "runtime",
            json{{"timestamp", stamp},
                 {"line", std::move(text)},
                 {"stream", stream},
                 {"version", p.version}});
  }
  buf.erase(0, start);
  if (closed) {
    ::close(fd);
    (fd == p.out ? p.out : p.err) = -1;
  }
}

// Makes the files, command and environment for one start and forks the process, all without mu_
// because it can take long; the starting flag set by stepApp keeps a second start of the app from
// being queued meanwhile. generation is the one stepApp saw: if changed bumps it during the start,
// this process can still go live but counts as outdated, and another start follows.
void Runner::startNext(const std::string& app, uint64_t generation) {
  RunSpec spec;
  std::string why;
  bool runnable = loader_(app, spec, why);

  auto p = std::make_shared<Proc>();
  std::vector<std::string> args, envs;
  fs::path appDir = cfg_.root / app;
  fs::path dir = appDir / ("v" + std::to_string(spec.version));
  if (runnable) {
    std::error_code ec;
    fs::create_directories(appDir / "data", ec);
    if (box_.usable()) sandbox::handOver(appDir / "data", sandbox::Tenant::App);
    // A version's files never change, so a folder written once serves every start.
    if (!fs::exists(dir / ".ozmd-complete", ec)) {
      fs::path tmp = appDir / (".new-v" + std::to_string(spec.version));
      fs::remove_all(tmp, ec);
      if (writeTree(tmp, spec, why)) {
        std::ofstream(tmp / ".ozmd-complete") << "";
        fs::remove_all(dir, ec);
        fs::rename(tmp, dir, ec);
        if (ec) why = "cannot make " + dir.string() + ": " + ec.message();
      }
    }
    if (why.empty()) args = command(spec, dir, why);
  }
  if (runnable && why.empty()) {
    p->port = pickPort();
    p->version = spec.version;
    p->generation = generation;
    for (const auto& [k, v] : spec.env) envs.push_back(k + "=" + v);
    // These override the app's own settings: a PORT=3000 in spec.env is removed below, since
    // stepApp watches the port chosen here. The defaults work the other way round and give way to
    // the app's values.
    std::map<std::string, std::string> fixed = {
        {"PORT", std::to_string(p->port)},
        {"DATABASE_PATH", (appDir / "data" / "app.db").string()},
        {"HOME", (appDir / "data").string()},
        {"PATH", args[0] == "/bin/sh" ? (dir / "node_modules" / ".bin").string() + ":" + kPath
                                      : std::string(kPath)},
        {"TMPDIR", "/tmp"},
        {"OZM_APP", app}};
    std::map<std::string, std::string> defaults = {{"NODE_ENV", "production"},
                                                   {"PYTHONUNBUFFERED", "1"},
                                                   {"PYTHONDONTWRITEBYTECODE", "1"},
                                                   {"LANG", "C.UTF-8"}};
    std::erase_if(envs,
                  [&](const std::string& e) { return fixed.contains(e.substr(0, e.find('='))); });
    for (const auto& [k, v] : fixed) envs.push_back(k + "=" + v);
    for (const auto& [k, v] : defaults) {
      if (!spec.env.contains(k)) envs.push_back(k + "=" + v);
    }
    if (box_.usable()) {
      auto box = sandbox::appBox(box_, cfg_.root, appDir, dir);
      args.insert(args.begin(), box.begin(), box.end());
    }

    // The pointer arrays are built before the fork, as the child may not allocate. They point into
    // args and envs, which must not change from here to exec.
    std::vector<char*> av, ev;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : envs) ev.push_back(s.data());
    ev.push_back(nullptr);
    // Close-on-exec keeps other programs that ozmd starts from inheriting the write ends, which
    // would hold back the end of file; the child's dup2 copies onto 1 and 2 do not carry the flag.
    int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool piped = ::pipe2(outPipe, O_CLOEXEC) == 0 && ::pipe2(errPipe, O_CLOEXEC) == 0;
    // Root is not held to the limit: in a box it counts the tasks of the apps' own id.
    uid_t runsAs = box_.usable() ? sandbox::identity(sandbox::Tenant::App).uid : ::getuid();
    // With a share of 64 and 200 tasks already running for that user, the limit becomes 264. A
    // bare 64 would make the app's first fork fail.
    int64_t procs = cfg_.processes + (runsAs == 0 ? 0 : userTasks(runsAs));
    rlimit mem{static_cast<rlim_t>(cfg_.memoryBytes), static_cast<rlim_t>(cfg_.memoryBytes)};
    rlimit nproc{static_cast<rlim_t>(procs), static_cast<rlim_t>(procs)};
    rlimit files{static_cast<rlim_t>(cfg_.openFiles), static_cast<rlim_t>(cfg_.openFiles)};
    rlimit none{0, 0};
    sigset_t all;
    sigemptyset(&all);
    // Taken before the fork for the child to compare with.
    pid_t parent = ::getpid();
    const char* cwd = dir.c_str();
    pid_t pid = piped && devnull >= 0 ? ::fork() : -1;
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had ozmd died before prctl took effect, no death signal would ever come; a changed parent
      // shows that case, and the child leaves.
      if (::getppid() != parent) ::_exit(127);
      ::signal(SIGPIPE, SIG_DFL);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      ::setrlimit(RLIMIT_DATA, &mem);
      ::setrlimit(RLIMIT_NPROC, &nproc);
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::setrlimit(RLIMIT_CORE, &none);
      // Exit codes 126 (no folder) and 127 (exec failed) reach the log through reap and exitText
      // like an app's own exit.
      if (::chdir(cwd) != 0) ::_exit(126);
      ::dup2(devnull, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      ::close_range(3, ~0U, 0);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    // The parent must give up the write ends, or its own copies would keep the pipes from ever
    // reporting end of file.
    for (int fd : {outPipe[1], errPipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
      for (int fd : {outPipe[0], errPipe[0]}) {
        if (fd >= 0) ::close(fd);
      }
      why = std::string("cannot start a process: ") + std::strerror(errno);
    } else {
      p->pid = pid;
      p->started = Clock::now();
      p->out = outPipe[0];
      p->err = errPipe[0];
      for (int fd : {p->out, p->err}) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
  }

  std::lock_guard lock(mu_);
  auto it = apps_.find(app);
  AppRun* a = it == apps_.end() ? nullptr : it->second.get();
  if (a) a->starting = false;
  // No one else knows this process yet, so removed and stopAll could not retire it. As an orphan
  // it is signalled on the loop's next turn, and allStopped waits for it.
  if (p->pid > 0 && (!a || stopping_)) {
    p->drainUntil = Clock::now();
    orphans_.push_back(p);  // the app went away while it started
    return;
  }
  if (!a) return;
  if (!runnable) {
    // Nothing to run (static now, or nothing live): whatever runs stops.
    a->wanted = false;
    for (auto* q : {&a->live, &a->next}) {
      if (*q) retire(*a, std::move(*q), why);
    }
    // Sets no backoff and does not count as a failure in a row, so the next request may ask again
    // at once. Raising attempts releases the callers waiting in acquire with this reason.
    a->failure = why;
    ++a->attempts;
    changed_.notify_all();
    return;
  }
  if (p->pid <= 0) {
    failed(app, *a, "version " + std::to_string(spec.version) + " cannot start: " + why);
    return;
  }
  // Not yet handed to requests: stepApp makes it live once its port accepts a connection.
  a->next = p;
  event(app,
        "starting version " + std::to_string(p->version) + " (pid " + std::to_string(p->pid) +
            ", PORT " + std::to_string(p->port) + (box_.usable() ? ", in bubblewrap" : "") + ")",
        nullptr, p->version);
}

namespace {

// Stops what retires: SIGTERM once its requests are done (or waited long enough), SIGKILL
// to the whole group after a grace period. In a box, p's pid is bubblewrap's, which would
// die at once on SIGTERM and take the box along.
template <class Proc>
void drive(Proc& p, Clock::time_point now, bool boxed) {
  if (p.exited) return;
  if (!p.signaled && (p.inflight == 0 || now >= p.drainUntil)) {
    // In a box the app gets the signal, and the box ends when the app does; the box's own
    // init ignores it from out here.
    if (!boxed || !signalFollowers(p.pid, SIGTERM)) ::kill(-p.pid, SIGTERM);
    p.signaled = true;
    p.killAt = now + kStopGrace;
  } else if (p.signaled && !p.killed && now >= p.killAt) {
    ::kill(-p.pid, SIGKILL);
    p.killed = true;
  }
}

// Whether the process ended just now.
template <class Proc>
bool reap(Proc& p, Clock::time_point now) {
  if (p.exited) return false;
  int status = 0;
  // WNOHANG returns 0 while the process still runs, so the loop does not block here under mu_.
  if (::waitpid(p.pid, &status, WNOHANG) != p.pid) return false;
  p.exited = true;
  p.exitedAt = now;
  p.status = status;
  ::kill(-p.pid, SIGKILL);  // whatever it left behind in its group
  return true;
}

}  // namespace

// One turn for one app, with mu_ held. Exits are collected first, so that a dead process is
// neither promoted nor left live; then come promotion, timeout, idleness and the decision to
// start. Starts are only queued in toStart, for the loop to carry out without the lock.
void Runner::stepApp(const std::string& name, AppRun& a, Clock::time_point now, StartList& toStart,
                     std::vector<OutputPipe>& pipes) {
  if (a.live && reap(*a.live, now)) {
    auto p = std::move(a.live);
    ++a.restarts;
    // A process that ran for ten seconds or more ends the row of failures, so its exit counts as
    // the first again and costs a wait of 1 s.
    if (now - p->started >= kSteady) a.failures = 0;
    // An exited process goes through retiring as well, so that output still in its pipes is read
    // before it is let go.
    a.retiring.push_back(p);
    failed(name, a, "version " + std::to_string(p->version) + " " + exitText(p->status));
  }
  if (a.next && reap(*a.next, now)) {
    auto p = std::move(a.next);
    a.retiring.push_back(p);
    failed(name, a,
           "version " + std::to_string(p->version) + " " + exitText(p->status) +
               " before it listened on PORT");
  }
  // The old process is replaced only now, in the same hold of the lock, so that requests find a
  // live process throughout an update.
  if (a.next && listening(a.next->port)) {
    auto p = std::move(a.next);
    p->healthy = true;
    if (a.live) {
      event(name,
            "the new process answers; the old one (pid " + std::to_string(a.live->pid) +
                ") stops once its requests are done",
            nullptr, 0);
      retire(a, std::move(a.live), "replaced");
    }
    a.live = p;
    // The failure count is left alone here: an app that listens and then crashes within ten
    // seconds keeps lengthening its backoff.
    a.failure.clear();
    a.dropped = 0;
    event(name,
          "version " + std::to_string(p->version) + " listens on PORT " + std::to_string(p->port),
          "started", p->version);
    changed_.notify_all();
  } else if (a.next && now - a.next->started > cfg_.startTimeout) {
    auto p = std::move(a.next);
    p->drainUntil = now;
    a.retiring.push_back(p);
    failed(name, a,
           "version " + std::to_string(p->version) + " did not listen on PORT " +
               std::to_string(p->port) + " within " + seconds(cfg_.startTimeout));
  }
  // An idle setting of 0 turns this off. Open connections, and callers waiting in acquire, keep
  // the app awake.
  if (cfg_.idle > 0s && a.live && a.inflight == 0 && a.open == 0 && !a.next && !a.starting &&
      now - a.lastUse > cfg_.idle) {
    event(name,
          "version " + std::to_string(a.live->version) + " stops after " + seconds(cfg_.idle) +
              " without requests (it wakes on the next one)",
          "sleep", a.live->version);
    retire(a, std::move(a.live), "idle");
    // Without this, the check below would see a wanted app with no live process and start it again
    // at once.
    a.wanted = false;
  }
  // Starts when nothing is live or when the live process belongs to an older generation, and not
  // while another start is under way.
  if (!stopping_ && a.wanted && !a.next && !a.starting &&
      (!a.live || a.live->generation != a.generation) && now >= a.retryAt) {
    a.starting = true;
    toStart.emplace_back(name, a.generation);
  }
  // Reaping comes before driving so that a process already collected gets no more signals: its pid
  // may by then belong to another.
  for (auto& p : a.retiring) {
    reap(*p, now);
    drive(*p, now, box_.usable());
  }
  // A pipe that a process outside the group still holds is not waited for long.
  std::erase_if(a.retiring, [&](const auto& p) {
    return p->exited && ((p->out < 0 && p->err < 0) || now - p->exitedAt > 1s);
  });
  // Each entry shares ownership of its process, since the loop polls and reads the pipes after mu_
  // has been let go and taken again.
  auto listPipes = [&](const std::shared_ptr<Proc>& p) {
    if (p->out >= 0) pipes.push_back({name, p, false});
    if (p->err >= 0) pipes.push_back({name, p, true});
  };
  for (auto* p : {&a.live, &a.next}) {
    if (*p) listPipes(*p);
  }
  for (auto& p : a.retiring) listPipes(p);
}

void Runner::sweepOrphans(Clock::time_point now) {
  for (auto& p : orphans_) {
    reap(*p, now);
    drive(*p, now, box_.usable());
    // Nobody reads a deleted app's output any more.
    for (int* fd : {&p->out, &p->err}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  std::erase_if(orphans_, [](const auto& p) { return p->exited; });
  // The folders do not record whose they were, so all wait until no orphan is left; a process
  // still ending may have files open in its own.
  if (orphans_.empty()) {
    for (const auto& t : trash_) {
      std::error_code ec;
      fs::remove_all(t, ec);
    }
    trash_.clear();
  }
}

// live and next need no look: stopAll has moved them to retiring, and a start that ends after it
// goes to orphans_. Called with mu_ held.
bool Runner::allStopped() const {
  if (!stopping_ || !orphans_.empty()) return false;
  for (const auto& [name, a] : apps_) {
    if (!a->retiring.empty()) return false;
  }
  return true;
}

void Runner::readOutput(const std::vector<OutputPipe>& pipes, const std::vector<pollfd>& fds) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < pipes.size(); ++i) {
    // Entry 0 of fds is the wake pipe, so the pipe at index i has its result at i + 1.
    if (fds[i + 1].revents == 0) continue;
    Proc& p = *pipes[i].proc;
    int fd = pipes[i].err ? p.err : p.out;
    if (fd < 0) continue;
    auto it = apps_.find(pipes[i].app);
    // The app was removed during the poll; sweepOrphans closes the pipe.
    if (it == apps_.end()) continue;
    // A hang-up with POLLIN still set means that unread output remains, so the end is taken as
    // reached only when POLLIN is gone.
    bool eof =
        (fds[i + 1].revents & (POLLHUP | POLLERR)) != 0 && (fds[i + 1].revents & POLLIN) == 0;
    pumpOutput(pipes[i].app, *it->second, p, fd, pipes[i].err ? p.errBuf : p.outBuf,
               pipes[i].err ? "stderr" : "stdout", eof);
  }
}

// Each turn steps the apps under mu_, then delivers logs and starts processes without it, then
// sleeps in poll until output, a wake or the tick. This thread alone forks the apps and reads
// their pipes, so those need no further lock.
void Runner::loop() {
  std::vector<pollfd> fds;
  std::vector<OutputPipe> pipes;
  for (;;) {
    StartList toStart;
    std::map<std::string, std::vector<AppLogLine>> logs;
    pipes.clear();
    bool done = false;
    {
      std::lock_guard lock(mu_);
      auto now = Clock::now();
      for (auto& [name, a] : apps_) stepApp(name, *a, now, toStart, pipes);
      sweepOrphans(now);
      // Swapping empties the queue in one step, so the sink can take its time without holding up
      // requests.
      logs.swap(pendingLogs_);
      done = allStopped();
      if (done) changed_.notify_all();
    }
    for (auto& [app, lines] : logs) sink_(app, std::move(lines));
    if (done) break;
    for (auto& [app, generation] : toStart) startNext(app, generation);
    // Goes round again before sleeping, so that the new process and its pipes are in the next
    // poll.
    if (!toStart.empty()) continue;

    fds.assign(1, pollfd{wake_[0], POLLIN, 0});
    for (const auto& pipe : pipes) {
      fds.push_back(pollfd{pipe.err ? pipe.proc->err : pipe.proc->out, POLLIN, 0});
    }
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kTick.count()));
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      // Many wakes may have piled up; reading them all makes one turn answer them together.
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    readOutput(pipes, fds);
  }
  // Whatever is still owed to the logs.
  std::map<std::string, std::vector<AppLogLine>> logs;
  {
    std::lock_guard lock(mu_);
    logs.swap(pendingLogs_);
  }
  for (auto& [app, lines] : logs) sink_(app, std::move(lines));
}

}  // namespace ozmd
