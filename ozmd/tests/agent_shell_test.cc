// The agent's shell, run both ways: as a plain child and, where it works, in bubblewrap.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "agent/shell.h"
#include "apps/sandbox.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using ozmd::agent::Sandbox;
using ozmd::agent::ShellResult;
using ozmd::agent::ShellRunner;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether a process still runs (a zombie that nobody reaped counts as ended).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

class Shell : public ::testing::TestWithParam<Sandbox> {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    work_ = data_ / "work";
    fs::create_directories(work_ / "sub");
    std::ofstream(data_ / "keyfile") << "canary-key";
    if (GetParam() == Sandbox::Bwrap) {
      bwrap_ = ozmd::sandbox::tryCommandBox();
      if (bwrap_.empty()) GTEST_SKIP() << "bubblewrap is not usable here";
    }
  }
  ShellRunner runner(ozmd::agent::ShellLimits limits = {}) const {
    return ShellRunner(work_, data_, GetParam(), bwrap_, limits);
  }
  ShellResult run(const std::string& command, const std::string& cwd = "",
                  ozmd::agent::ShellLimits limits = {}) {
    ShellResult r;
    std::string error;
    EXPECT_TRUE(runner(limits).run(command, cwd, r, error)) << error;
    return r;
  }
  std::string workSeen() const {
    return GetParam() == Sandbox::Bwrap ? std::string(ozmd::sandbox::kCommandWork) : work_.string();
  }

  testing_support::TempDir tmp_;
  fs::path data_, work_;
  std::string bwrap_;
};

TEST_P(Shell, ExitCodesAndTheMarker) {
  struct Case {
    std::string command;
    int exit;
    std::string output;
  } cases[] = {
      {"echo hi", 0, "hi\n"},
      {"true", 0, "(no output)"},
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n[exit: exit status 3]"},
      {"printf x; exit 3", 3, "x\n[exit: exit status 3]"},
      {"exit 3", 3, "(no output)\n[exit: exit status 3]"},
  };
  for (const auto& c : cases) {
    ShellResult r = run(c.command);
    EXPECT_EQ(r.exitCode, c.exit) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.cwd, workSeen());
  }
  // bubblewrap passes a signal's end on as an exit status.
  ShellResult r = run("kill -9 $$");
  EXPECT_EQ(r.exitCode, 137);
  EXPECT_EQ(r.output, GetParam() == Sandbox::Bwrap ? "(no output)\n[exit: exit status 137]"
                                                   : "(no output)\n[exit: killed by signal 9]");
}

TEST_P(Shell, RunsInTheWorkFolderWithAScrubbedEnvironment) {
  ::setenv("OZMD_TEST_SECRET", "canary-env", 1);
  ShellResult r = run("pwd; env; echo made > file.txt");
  ::unsetenv("OZMD_TEST_SECRET");
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), workSeen());
  EXPECT_EQ(r.output.find("canary-env"), std::string::npos);
  EXPECT_NE(r.output.find("PATH=/usr/local/bin:/usr/bin:/bin"), std::string::npos);
  EXPECT_EQ(slurp(work_ / "file.txt"), "made\n");

  r = run("pwd", "sub");
  EXPECT_EQ(r.output, workSeen() + "/sub\n");
  EXPECT_EQ(r.cwd, workSeen() + "/sub");
  r = run("pwd", "/data/work/sub");
  EXPECT_EQ(r.cwd, workSeen() + "/sub");

  fs::create_symlink(tmp_.path(), work_ / "up");
  for (std::string cwd : {"..", "up", "missing", "/etc", "sub/../.."}) {
    ShellResult refused;
    std::string error;
    EXPECT_FALSE(runner().run("pwd", cwd, refused, error)) << cwd;
    EXPECT_FALSE(error.empty()) << cwd;
  }
}

TEST_P(Shell, ResourceLimitsHold) {
  ozmd::agent::ShellLimits limits;
  limits.fileBytes = 4096;
  ShellResult r = run("head -c 100000 /dev/zero > big", "", limits);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_LE(fs::file_size(work_ / "big"), 4096u);
  r = run("ulimit -c", "", limits);
  EXPECT_EQ(r.output, "0\n");
}

TEST_P(Shell, OutputIsCapped) {
  ozmd::agent::ShellLimits limits;
  limits.outputBytes = 1000;
  ShellResult r = run("head -c 50000 /dev/zero | tr '\\0' x", "", limits);
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, std::string(1000, 'x') + "\n[output cut at 1000 bytes]");
}

TEST_P(Shell, TheTimeLimitEndsTheWholeGroup) {
  ozmd::agent::ShellLimits limits;
  limits.timeout = std::chrono::milliseconds(1500);
  ShellResult r = run("sleep 60 & echo $! > bg.pid; echo started; sleep 60", "", limits);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 124);
  EXPECT_EQ(r.output.find("started\n[exit: timed out after 1 s"), 0u) << r.output;
  EXPECT_NE(r.output.find("timed out"), std::string::npos);
  if (GetParam() == Sandbox::None) {
    pid_t bg = std::stoi(slurp(work_ / "bg.pid"));
    // SIGKILL was sent to the group before the answer; only its delivery is awaited here.
    for (int i = 0; i < 200 && alive(bg); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive(bg));
  }
}

TEST_P(Shell, ABackgroundJobWithItsOwnOutputOutlivesTheCommand) {
  // The shell ends at once; the job that still holds the pipe does not hold the answer.
  ozmd::agent::ShellLimits limits;
  limits.timeout = std::chrono::seconds(15);
  ShellResult r = run("sleep 30 & echo $! > bg.pid; echo back", "", limits);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, "back\n");
  pid_t bg = std::stoi(slurp(work_ / "bg.pid"));
  EXPECT_TRUE(alive(bg));
  ::kill(bg, SIGKILL);
}

TEST(ShellSandbox, OnlyTheWorkFolderIsWritableAndTheDataFolderIsHidden) {
  std::string bwrap = ozmd::sandbox::tryCommandBox();
  if (bwrap.empty()) GTEST_SKIP() << "bubblewrap is not usable here";
  testing_support::TempDir tmp;
  fs::path data = tmp.path() / "data", work = data / "work";
  fs::create_directories(work);
  std::ofstream(data / "keyfile") << "canary-key";
  ShellRunner runner(work, data, Sandbox::Bwrap, bwrap);
  EXPECT_NE(runner.describe().find("bubblewrap"), std::string::npos);
  ShellResult r;
  std::string error;
  std::string probe = "cat " + (data / "keyfile").string() + "; touch /etc/x || echo ro-etc; " +
                      "touch /usr/x || echo ro-usr; touch " + (data / "y").string() +
                      " || echo no-data; echo w > /data/work/w && echo rw-work";
  ASSERT_TRUE(runner.run(probe, "", r, error)) << error;
  EXPECT_EQ(r.output.find("canary-key"), std::string::npos) << r.output;
  for (const char* want : {"ro-etc", "ro-usr", "no-data", "rw-work"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << " in " << r.output;
  }
  EXPECT_FALSE(fs::exists(data / "y"));
  EXPECT_EQ(slurp(work / "w"), "w\n");
}

INSTANTIATE_TEST_SUITE_P(Both, Shell, ::testing::Values(Sandbox::None, Sandbox::Bwrap),
                         [](const auto& p) {
                           return p.param == Sandbox::None ? "Plain" : "Bwrap";
                         });

}  // namespace
