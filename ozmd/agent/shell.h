#pragma once
// The agent's shell: one command run with /bin/sh in the agent's work folder, with a time
// limit that ends every process it started, an output cap, a scrubbed environment and
// resource limits. In a box (apps/sandbox.h) the command runs unprivileged in its own
// process namespace: the system read-only, the work folder (seen as /data/work) the only
// writable place, the data folder absent. Without one it is a plain child of ozmd, which
// only an operator's explicit choice allows.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "apps/sandbox.h"

namespace ozmd::agent {

struct ShellLimits {
  std::chrono::milliseconds timeout{20000};
  size_t outputBytes = 256 * 1024;  // more is cut, with a note
  long cpuSeconds = 30;
  long memoryBytes = 2L << 30;  // address space
  long fileBytes = 256L << 20;  // the largest file a command may write
  long openFiles = 256;
  long processes = 1024;  // of the user it runs as (in a box: every command's together)
};

struct ShellResult {
  // Combined stdout and stderr, "(no output)" when empty; any end other than exit status 0
  // adds a last line "[exit: exit status N]", "[exit: timed out after N s ...]" or
  // "[exit: killed by signal N]".
  std::string output;
  std::string cwd;  // the folder it ran in, as the command saw it
  int exitCode = 0;
  bool timedOut = false;
  bool cut = false;  // output was over the cap
};

class ShellRunner {
 public:
  // hidden: a folder (the data folder) that a boxed command must not see. box: how
  // commands are boxed; an unusable one runs them as plain children.
  ShellRunner(std::filesystem::path workDir, std::filesystem::path hidden, ozmd::sandbox::Box box,
              ShellLimits limits = {});

  // For --help and the start: which of the two ways is in force.
  std::string describe() const;

  // cwd: a folder inside the work folder ("", "sub/dir", "/data/work/sub"); one that
  // leaves it or does not exist is refused with a reason in error. Safe to call from
  // several threads at once.
  bool run(std::string_view command, std::string_view cwd, ShellResult& out,
           std::string& error) const;

 private:
  std::filesystem::path work_, hidden_;
  ozmd::sandbox::Box box_;
  ShellLimits limits_;
};

}  // namespace ozmd::agent
