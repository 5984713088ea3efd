#pragma once
// Running programs as child processes in tests, and private temporary folders.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct RunResult {
  int code = -1;    // exit code, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::filesystem::path cwd;                              // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset the variable
  bool clearEnv = false;                                  // start from PATH only
  std::optional<std::string> input;                       // stdin; nullopt: /dev/null
  std::chrono::milliseconds timeout{60000};               // killed after this
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Starts argv with the descriptors as its standard streams and returns its pid; the
// caller reaps it. The child leads a process group of its own; with terminal set, a
// session of its own whose controlling terminal is `in` (a pseudo-terminal's far end),
// with the default reactions to Ctrl-C and its kin. opt.timeout is not used here.
int spawn(const std::vector<std::string>& argv, const RunOptions& opt, int in, int out, int err,
          bool terminal = false);

// The exit code that a wait status stands for: as run() reports it, 128 + the signal
// for a process ended by one.
int exitCode(int waitStatus);

// A child left running (a server under test); killed and reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const RunOptions& opt = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // Sends sig to the child alone (an orderly stop), waits for it and returns its exit
  // code as run() reports it; -1 when it was stopped before.
  int stop(int sig);
  // Everything the child wrote to stdout and stderr so far (both go to one file).
  std::string output() const;

 private:
  int pid_ = -1;
  std::filesystem::path log_;
};

// The port a started ozmd says it listens on, once it has said so; 0 when it has not
// within 20 s.
int listeningPort(const Child& ozmd);

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);

// Whether a program can be found in PATH.
std::optional<std::filesystem::path> findInPath(const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace testing_support
