#pragma once
// Runs the node and python apps that ozmd hosts: one supervised process per app, started
// from a folder holding the live version's files, listening on a port of its own. The
// process leads its own session and process group, runs with resource limits and a
// scrubbed environment (inside bubblewrap when that works here), and its output goes to
// the app's log line by line. A new version, env or rollback starts a new process and
// retires the old one only once the new one listens and the old one's requests are done.

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/sandbox.h"
#include "cli/json_write.h"
#include "http/message.h"

namespace ozmd {

// What one process of an app runs.
struct RunSpec {
  std::string app;
  int64_t version = 0;
  std::string runtime;                                     // "node" or "python"
  std::vector<std::pair<std::string, std::string>> files;  // path, bytes
  std::map<std::string, std::string> env;                  // set through `ozm env`
};

struct RunnerConfig {
  std::filesystem::path root;  // ROOT/NAME/vN: a version's files; ROOT/NAME/data: its data
  std::chrono::seconds startTimeout{30};  // to listen on PORT after start
  std::chrono::seconds idle{300};         // stopped after this without requests; 0: never
  int64_t memoryBytes = 256ll << 20;      // writable memory of each process
  int64_t processes = 128;                // tasks each app may add
  int64_t openFiles = 1024;
  bool sandbox = true;             // run inside bubblewrap when it is usable
  size_t requestsPerApp = 8;       // requests under way to one app at once
  size_t logLinesPerSecond = 200;  // per app; lines beyond are counted, not kept
};

// How the app's process is doing, for the app document.
struct ProcessView {
  bool awake = false;    // a process answers requests
  std::string state;     // "asleep", "starting", "running", "failed"
  std::string reason;    // why it failed, or what else is worth knowing
  int pid = 0;           // of the serving (or starting) process; 0 when none
  int64_t version = 0;   // the version it runs
  int64_t restarts = 0;  // unplanned exits so far
  int64_t droppedLines = 0;
};

// A log line for the app: its type ("runtime" or "deploy") and the line's object.
using AppLogLine = std::pair<std::string, ozcli::json>;

class Runner {
 public:
  // The spec of app's live version; false with why when it has nothing to run (gone,
  // static, nothing live). Called without any of the runner's locks held.
  using SpecLoader = std::function<bool(const std::string& app, RunSpec& spec, std::string& why)>;
  // Lines for an app's logs, called from the runner's thread without its locks held.
  using LogSink = std::function<void(const std::string& app, std::vector<AppLogLine> lines)>;

  Runner(RunnerConfig cfg, SpecLoader loader, LogSink sink);
  ~Runner();  // stops every app (each whole process group)
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The app's live version or env changed: start it (again). Never blocks.
  void changed(const std::string& app);
  // The app is gone: stop its processes and remove its folder. Never blocks.
  void removed(const std::string& app);
  ProcessView view(const std::string& app);

  // A request under way to a running process of an app; ends when destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept { *this = std::move(o); }
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { release(); }
    int port() const { return port_; }
    void release();
    // The request became a connection that stays open (a WebSocket): it still keeps the
    // app awake and its process from stopping, but no longer counts against the requests
    // an app takes at once, which an app with many open sockets would soon use up.
    void stayOpen();

   private:
    friend class Runner;
    Runner* runner_ = nullptr;
    std::string app_;
    std::shared_ptr<void> proc_;
    int port_ = 0;
    bool open_ = false;
  };
  // Waits until app has a listening process (starting one when needed) and leases it.
  // false with why and what kind of trouble it is otherwise. What lease held before is
  // released first.
  bool acquire(const std::string& app, Lease& lease, std::string& why, AppDown& down);

  // Whether one of the apps' processes was given this port to listen on.
  bool ownsPort(int port);

  // Stops every app and waits for their processes to end.
  void stopAll();

  // Which isolation is in force, in a sentence for `ozmd --help`.
  static std::string sandboxNote(bool wanted);

 private:
  struct Proc;
  struct AppRun;
  // One output pipe of a process, for the loop's poll.
  struct OutputPipe {
    std::string app;
    std::shared_ptr<Proc> proc;
    bool err = false;
  };
  using StartList = std::vector<std::pair<std::string, uint64_t>>;  // app, generation
  // The runner's thread: each round steps every app under mu_, then starts what is due
  // and reads the processes' output without it.
  void loop();
  // Called with mu_ held. One app's round: notices exits, a new process that listens, one
  // that did not in time, an idle one; asks for a start when one is due (toStart), drives
  // retiring processes to their end, and lists the output pipes to read.
  void stepApp(const std::string& name, AppRun& a, std::chrono::steady_clock::time_point now,
               StartList& toStart, std::vector<OutputPipe>& pipes);
  // Called with mu_ held: ends the processes of removed apps and then removes their folders.
  void sweepOrphans(std::chrono::steady_clock::time_point now);
  // Called with mu_ held: stopping, and nothing is left to wait for.
  bool allStopped() const;
  // Called without mu_: reads the output that poll found ready (fds[0] is the wake pipe).
  void readOutput(const std::vector<OutputPipe>& pipes, const std::vector<pollfd>& fds);
  void wake();  // needs no lock: a write to the wake pipe
  // Called without mu_: it runs the loader (which takes the service's lock), then takes it.
  void startNext(const std::string& app, uint64_t generation);
  void release(const std::string& app, const std::shared_ptr<void>& proc, bool open);
  void stayOpen(const std::string& app);
  // Called with mu_ held.
  void retire(AppRun& a, std::shared_ptr<Proc> p, const std::string& why);
  void failed(const std::string& app, AppRun& a, const std::string& why);
  void pumpOutput(const std::string& app, AppRun& a, Proc& p, int fd, std::string& buf,
                  const char* stream, bool eof);
  void logLine(const std::string& app, std::string type, ozcli::json line);
  void event(const std::string& app, const std::string& text, const char* op, int64_t version);

  RunnerConfig cfg_;
  SpecLoader loader_;
  LogSink sink_;
  sandbox::Box box_;     // how apps are boxed; unusable when they run without one
  std::string refusal_;  // why no app may start here, when the box is wanted but unusable

  // Guards the members below up to wake_, with every AppRun and Proc reached from them. A
  // leaf: nothing else is locked while it is held, and the loader and sink run without it.
  std::mutex mu_;
  std::condition_variable changed_;  // a process came up, failed or ended
  std::map<std::string, std::unique_ptr<AppRun>> apps_;
  std::vector<std::shared_ptr<Proc>> orphans_;  // of removed apps, until they end
  std::vector<std::filesystem::path> trash_;    // folders of removed apps
  std::map<std::string, std::vector<AppLogLine>> pendingLogs_;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace ozmd
