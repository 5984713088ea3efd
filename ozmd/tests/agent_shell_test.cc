// The agent's shell, run both ways: as a plain child and, where it works, in a box.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "agent/shell.h"
#include "apps/sandbox.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using ozmd::agent::ShellResult;
using ozmd::agent::ShellRunner;

// Runs real shell commands through ShellRunner and checks what comes back: exit code, output with
// its marker, working folder, limits and what the command could reach. The Shell tests run once
// per Way; SetUp makes a data folder with a work folder inside, and a box for the Boxed way, and
// run passes these to a fresh ShellRunner each time. Commands leave files in the work folder,
// which the tests read back from outside. Two more tests stand apart: one feeds status texts to
// privilegeFault, the other probes a box of its own.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Whether a process still runs (a zombie that nobody reaped counts as ended).
bool alive(pid_t pid) {
  // Signal 0 sends nothing and only asks whether the process is there; a zombie still answers,
  // hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name in parentheses, and that name may hold a parenthesis
  // itself, so the last one counts. In "123 (sh) S 1" it is at index 7 and the state S at index 9.
  // If the process went away meanwhile, the text is empty and it counts as ended.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The parameter of the Shell tests: the same commands must give the same results either way,
// except where a test branches on it.
enum class Way { Plain, Boxed };

class Shell : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    work_ = data_ / "work";
    fs::create_directories(work_ / "sub");
    std::ofstream(data_ / "keyfile") << "canary-key";
    // The Plain way leaves box_ as default-constructed, and runner passes it on just the same.
    if (GetParam() == Way::Boxed) {
      box_ = ozmd::sandbox::tryCommandBox();
      // A skip in SetUp keeps the test body from running, so a machine without a working box
      // passes over the Boxed half.
      if (!box_.usable()) GTEST_SKIP() << box_.failure;
    }
  }
  ShellRunner runner(ozmd::agent::ShellLimits limits = {}) const {
    return ShellRunner(work_, data_, box_, limits);
  }
  ShellResult run(const std::string& command, const std::string& cwd = "",
                  ozmd::agent::ShellLimits limits = {}) {
    ShellResult r;
    std::string error;
    // True means the command was run, not that it succeeded: "exit 3" still returns true, with 3
    // in exitCode.
    EXPECT_TRUE(runner(limits).run(command, cwd, r, error)) << error;
    return r;
  }
  // The work folder as the command itself sees it: a fixed path inside a box, the real path
  // outside. Compare cwd and pwd with this, but read files through work_.
  std::string workSeen() const {
    return GetParam() == Way::Boxed ? std::string(ozmd::sandbox::kCommandWork) : work_.string();
  }

  testing_support::TempDir tmp_;
  fs::path data_, work_;
  ozmd::sandbox::Box box_;
};

TEST_P(Shell, ExitCodesAndTheMarker) {
  // The marker always starts on a line of its own: "x" without a newline gets one before it.
  // Stdout and stderr arrive in one text, and an empty output is replaced by "(no output)" even
  // when a marker follows.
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
  // 128 plus signal 9: both ways report the same number, and only the marker's wording differs.
  EXPECT_EQ(r.exitCode, 137);
  EXPECT_EQ(r.output, GetParam() == Way::Boxed ? "(no output)\n[exit: exit status 137]"
                                               : "(no output)\n[exit: killed by signal 9]");
}

TEST_P(Shell, RunsInTheWorkFolderWithAScrubbedEnvironment) {
  ::setenv("OZMD_TEST_SECRET", "canary-env", 1);
  // The variable is set in this very process while the command runs, so a child that simply
  // inherited the environment would print it.
  ShellResult r = run("pwd; env; echo made > file.txt");
  ::unsetenv("OZMD_TEST_SECRET");
  EXPECT_EQ(r.output.substr(0, r.output.find('\n')), workSeen());
  EXPECT_EQ(r.output.find("canary-env"), std::string::npos);
  EXPECT_NE(r.output.find("PATH=/usr/local/bin:/usr/bin:/bin"), std::string::npos);
  EXPECT_EQ(slurp(work_ / "file.txt"), "made\n");

  r = run("pwd", "sub");
  EXPECT_EQ(r.output, workSeen() + "/sub\n");
  EXPECT_EQ(r.cwd, workSeen() + "/sub");
  // The path as seen in a box also works for the plain way, where it stands for the real work
  // folder.
  r = run("pwd", "/data/work/sub");
  EXPECT_EQ(r.cwd, workSeen() + "/sub");

  // This link has a name inside the work folder but leads two levels above it, so a check of the
  // written path alone would let it through.
  fs::create_symlink(tmp_.path(), work_ / "up");
  for (std::string cwd : {"..", "up", "missing", "/etc", "sub/../.."}) {
    ShellResult refused;
    std::string error;
    // A bad folder is refused before anything runs: run returns false with an error, not a result
    // with a failed exit code.
    EXPECT_FALSE(runner().run("pwd", cwd, refused, error)) << cwd;
    EXPECT_FALSE(error.empty()) << cwd;
  }
}

TEST_P(Shell, ResourceLimitsHold) {
  ozmd::agent::ShellLimits limits;
  limits.fileBytes = 4096;
  ShellResult r = run("head -c 100000 /dev/zero > big", "", limits);
  // Passing the file limit makes the write fail, so the command ends with an error and at most
  // 4096 of its 100000 bytes are on disk.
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
  // Zero shows that the command ran to its normal end although only the first 1000 of 50000 bytes
  // were kept.
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, std::string(1000, 'x') + "\n[output cut at 1000 bytes]");
}

TEST_P(Shell, TheTimeLimitEndsTheWholeGroup) {
  ozmd::agent::ShellLimits limits;
  limits.timeout = std::chrono::milliseconds(1500);
  // Three processes are in play: a background sleep whose pid goes to bg.pid, a child that setsid
  // moves into a session of its own, and the sleep in the foreground that runs into the limit.
  ShellResult r =
      run("sleep 60 & echo $! > bg.pid; setsid sh -c 'sleep 3; echo out > escaped' & "
          "echo started; sleep 60",
          "", limits);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, 124);
  // Position 0 means the output starts with this text: what was printed before the limit is kept.
  // The 1500 milliseconds are shown in whole seconds, as 1.
  EXPECT_EQ(r.output.find("started\n[exit: timed out after 1 s"), 0u) << r.output;
  EXPECT_NE(r.output.find("timed out"), std::string::npos);
  if (GetParam() == Way::Plain) {
    pid_t bg = std::stoi(slurp(work_ / "bg.pid"));
    // SIGKILL was sent to the group before the answer; only its delivery is awaited here.
    for (int i = 0; i < 200 && alive(bg); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive(bg));
  } else {
    // A process that left the group with a session of its own ended with the box.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(fs::exists(work_ / "escaped"));
  }
}

TEST_P(Shell, ABackgroundJobOutlivesTheCommandWithoutHoldingTheAnswer) {
  // The job holds the output pipe for longer than the time limit: the answer comes when
  // the shell ends, and the job goes on.
  ozmd::agent::ShellLimits limits;
  limits.timeout = std::chrono::seconds(2);
  ShellResult r = run("(sleep 3; echo late > late.txt) & echo back", "", limits);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.output, "back\n");
  // The file comes about a second after the time limit has passed; up to 10 seconds are allowed. A
  // missing file reads as empty, so the loop covers both.
  for (int i = 0; i < 100 && slurp(work_ / "late.txt").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(slurp(work_ / "late.txt"), "late\n");
}

TEST_P(Shell, ABoxedCommandIsNeverRootAndSeesOnlyItsOwnProcesses) {
  if (GetParam() == Way::Plain) GTEST_SKIP() << "only a box promises this";
  // The status comes first and the process count last, since the check below takes the count from
  // the final line.
  ShellResult r = run("cat /proc/self/status; echo; ls /proc | grep -c '^[0-9]'");
  EXPECT_EQ(ozmd::sandbox::privilegeFault(r.output), "") << r.output;
  // bubblewrap's own first process, the shell, ls and grep (and cat's, ended): a handful.
  std::string count = r.output.substr(r.output.rfind('\n', r.output.size() - 2) + 1);
  // The search for the last line starts before the closing newline: an output ending in "5" and a
  // newline gives that 5, not an empty string.
  EXPECT_LT(std::stoi(count), 8) << r.output;
  // Only a root ozmd can hand the commands a user of their own; otherwise there is no fixed number
  // to expect.
  if (::geteuid() == 0) {
    EXPECT_NE(r.output.find("Uid:\t60901\t"), std::string::npos) << r.output;
    // What it writes is the commands' own; what ozmd wrote there too.
    run("echo x > mine");
    struct stat st {};
    ASSERT_EQ(::stat((work_ / "mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 60901u);
    ASSERT_EQ(::stat(work_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 60901u);
  }
}

TEST(Sandbox, PrivilegeFaultsAreFoundInAStatus) {
  // Every doubt counts as a fault: a root uid in any place, here also only the effective one, any
  // capability, and a status that lacks the capability line or is empty.
  struct Case {
    const char* status;
    bool fault;
  } cases[] = {
      {"Uid:\t1000\t1000\t1000\t1000\nCapEff:\t0000000000000000\n", false},
      {"Uid:\t0\t0\t0\t0\nCapEff:\t0000000000000000\n", true},
      {"Uid:\t1000\t0\t1000\t1000\nCapEff:\t0000000000000000\n", true},
      {"Uid:\t60900\t60900\t60900\t60900\nCapEff:\t000001fffeffffff\n", true},
      {"Uid:\t1000\t1000\t1000\t1000\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!ozmd::sandbox::privilegeFault(c.status).empty(), c.fault) << c.status;
  }
}

TEST(ShellSandbox, OnlyTheWorkFolderIsWritableAndTheDataFolderIsHidden) {
  ozmd::sandbox::Box box = ozmd::sandbox::tryCommandBox();
  if (!box.usable()) GTEST_SKIP() << box.failure;
  testing_support::TempDir tmp;
  fs::path data = tmp.path() / "data", work = data / "work";
  fs::create_directories(work);
  std::ofstream(data / "keyfile") << "canary-key";
  ShellRunner runner(work, data, box);
  EXPECT_NE(runner.describe().find("bubblewrap"), std::string::npos);
  ShellResult r;
  std::string error;
  // The first three writes print their word only when they fail, the last one only when it
  // succeeds. The semicolons let the probe go on after each failure.
  std::string probe = "cat " + (data / "keyfile").string() + "; touch /etc/x || echo ro-etc; " +
                      "touch /usr/x || echo ro-usr; touch " + (data / "y").string() +
                      " || echo no-data; echo w > /data/work/w && echo rw-work";
  ASSERT_TRUE(runner.run(probe, "", r, error)) << error;
  EXPECT_EQ(r.output.find("canary-key"), std::string::npos) << r.output;
  for (const char* want : {"ro-etc", "ro-usr", "no-data", "rw-work"}) {
    EXPECT_NE(r.output.find(want), std::string::npos) << want << " in " << r.output;
  }
  // Looked at from outside too, since the command's own words only tell what it saw in the box.
  EXPECT_FALSE(fs::exists(data / "y"));
  EXPECT_EQ(slurp(work / "w"), "w\n");
}

INSTANTIATE_TEST_SUITE_P(Both, Shell, ::testing::Values(Way::Plain, Way::Boxed),
                         [](const auto& p) { return p.param == Way::Plain ? "Plain" : "Boxed"; });

}  // namespace
