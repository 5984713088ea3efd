// The platform facilities behind the seam: the Ctrl-C catcher and its wait, what feeds
// standard input, terminal echo under a real pseudo-terminal, and the time-zone name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "platform/timezone.h"
#include "process.h"

namespace ozcli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With a null new action, sigaction changes nothing and only reports the current one, so the tests
// can look at the SIGINT handler without disturbing it.
void (*sigintHandler())(int) {
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

// ---- Ctrl-C catcher -----------------------------------------------------------------

TEST(Interrupts, TheChannelHoldsTwo) {
  // True means the catcher was installed; a second call is refused while it stays in place.
  ASSERT_TRUE(catchInterrupts());
  EXPECT_FALSE(catchInterrupts()) << "only one catcher at a time";
  EXPECT_FALSE(waitInterruptible(0ms)) << "nothing pressed yet";
  // raise runs the handler before it returns, so all three presses have been delivered when the
  // first wait begins. Two are kept, and the zero-length waits below give true, true, false.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(raise(SIGINT), 0);  // the process lives on
  EXPECT_TRUE(waitInterruptible(0ms));
  EXPECT_TRUE(waitInterruptible(0ms));
  EXPECT_FALSE(waitInterruptible(0ms)) << "the third press is dropped";
  releaseInterrupts();
  // The default action was in force before the catcher came, so that is what the release has to
  // put back.
  EXPECT_EQ(sigintHandler(), SIG_DFL);
}

TEST(Interrupts, AWaitEndsWhenOneArrives) {
  ASSERT_TRUE(catchInterrupts());
  // From another thread, as the signal may reach any thread; the wait would otherwise
  // run for ten minutes and then report no interrupt.
  std::thread presser([] {
    // The pause lets the main thread get into its wait first. If the press came earlier it would
    // stay on the channel, and the wait would still end at once.
    std::this_thread::sleep_for(50ms);
    // kill addresses the whole process, whereas raise would signal only this helper thread.
    kill(getpid(), SIGINT);
  });
  // The result tells the two endings apart: true for a press, false for time run out.
  bool interrupted = waitInterruptible(std::chrono::minutes(10));
  presser.join();
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(waitInterruptible(0ms)) << "taken off the channel";
  releaseInterrupts();
}

TEST(Interrupts, ReleaseDropsWaitingOnesAndRestoresThePreviousHandler) {
  ASSERT_TRUE(catchInterrupts());
  // This press is left on the channel on purpose, so that the release has something to drop.
  raise(SIGINT);
  releaseInterrupts();
  EXPECT_EQ(sigintHandler(), SIG_DFL);
  EXPECT_FALSE(waitInterruptible(0ms)) << "a plain sleep without the catcher";
  // Catching again shows whether the channel starts empty: a press left from the first round would
  // make the next wait return true.
  ASSERT_TRUE(catchInterrupts());
  EXPECT_FALSE(waitInterruptible(0ms)) << "the old press is gone";
  releaseInterrupts();
  releaseInterrupts();  // twice is harmless
  EXPECT_EQ(sigintHandler(), SIG_DFL);
}

TEST(Interrupts, IgnoredInterruptsStayIgnored) {
  // A program started with SIGINT ignored, as under a shell's background job, must not begin to
  // react to it. So catchInterrupts declines and leaves SIG_IGN in place, and the raise below has
  // no effect.
  signal(SIGINT, SIG_IGN);
  EXPECT_FALSE(catchInterrupts());
  EXPECT_EQ(sigintHandler(), SIG_IGN);
  raise(SIGINT);
  EXPECT_FALSE(waitInterruptible(0ms));
  // The disposition belongs to the whole process, and other tests here expect SIG_DFL after a
  // release.
  signal(SIGINT, SIG_DFL);
}

TEST(InterruptsDeathTest, EndByInterruptEndsAsTheSignalWould) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";  // as GoogleTest 1.10 takes it too
  // The statement runs in a child process. KilledBySignal accepts only a death by SIGINT itself,
  // not an exit with some code, so endByInterrupt must get past the handler that catchInterrupts
  // has just installed.
  EXPECT_EXIT(
      {
        catchInterrupts();
        endByInterrupt();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// ---- standard input and terminals ----------------------------------------------------

TEST(InputKind, PipesFilesAndTheRest) {
  // An empty pipe with its write end still open already counts as Pipe; nothing has to be written
  // first.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(inputKind(p[0]), InputKind::Pipe);
  close(p[0]);
  close(p[1]);

  testing_support::TempDir tmp;
  testing_support::writeFile(tmp / "full", "x");
  testing_support::writeFile(tmp / "empty", "");
  // File is expected only for the regular file with a byte in it. The empty file, the device and
  // the folder all come out as Other.
  struct Case {
    fs::path path;
    InputKind want;
  } cases[] = {
      {tmp / "full", InputKind::File},
      {tmp / "empty", InputKind::Other},
      {"/dev/null", InputKind::Other},
      {tmp.path(), InputKind::Other},
  };
  for (const auto& c : cases) {
    int fd = open(c.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(inputKind(fd), c.want) << c.path;
    EXPECT_FALSE(isTerminal(fd)) << c.path;
    close(fd);
  }
  // A descriptor that is not open gives Other as well, so callers get a kind and no error.
  EXPECT_EQ(inputKind(-1), InputKind::Other);
}

// A real pseudo-terminal: its follower side is what a program sees as its terminal.
class Pty : public ::testing::Test {
 protected:
  // The order matters: the follower can be opened only after grantpt and unlockpt have prepared
  // it. O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
  // program.
  void SetUp() override {
    leader_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(leader_, 0);
    ASSERT_EQ(grantpt(leader_), 0);
    ASSERT_EQ(unlockpt(leader_), 0);
    follower_ = open(ptsname(leader_), O_RDWR | O_NOCTTY);
    ASSERT_GE(follower_, 0);
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so either descriptor may still
  // be -1.
  void TearDown() override {
    if (follower_ >= 0) close(follower_);
    if (leader_ >= 0) close(leader_);
  }
  // Asks the terminal itself for its ECHO flag, so the result of setEcho is checked independently
  // of what it returns.
  bool echoing() {
    termios t{};
    EXPECT_EQ(tcgetattr(follower_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  int leader_ = -1;
  int follower_ = -1;
};

TEST_F(Pty, IsATerminalAndEchoTurnsOffAndOn) {
  EXPECT_TRUE(isTerminal(follower_));
  EXPECT_EQ(inputKind(follower_), InputKind::Terminal);
  // Echo has to be on at the start, or turning it off would prove nothing.
  ASSERT_TRUE(echoing());
  // setEcho returns something that is true on failure, so EXPECT_FALSE here means it worked.
  EXPECT_FALSE(setEcho(follower_, false));
  EXPECT_FALSE(echoing());
  EXPECT_FALSE(setEcho(follower_, false));  // already off
  EXPECT_FALSE(echoing());
  EXPECT_FALSE(setEcho(follower_, true));
  EXPECT_TRUE(echoing());

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_TRUE(setEcho(p[0], false)) << "a pipe has no echo to turn off";
  close(p[0]);
  close(p[1]);
}

// ---- time zone -------------------------------------------------------------------------

TEST(TimeZone, FromTZThenTheLocaltimeLinkThenTheTimezoneFile) {
  testing_support::TempDir tmp;
  fs::path zones = tmp / "usr/share/zoneinfo";
  // The zone files accepted below start with "TZif"; Broken/Zone exists but lacks that start, and
  // is passed over.
  testing_support::writeFile(zones / "Europe/Paris", "TZif2 paris");
  testing_support::writeFile(zones / "Europe/Berlin", "TZif2 berlin");
  testing_support::writeFile(zones / "Broken/Zone", "not a zone file");
  testing_support::writeFile(tmp / "elsewhere/Berlin", "TZif2 berlin");
  fs::create_directories(tmp / "etc");
  // The name comes from where the link ends: what follows the zone folder in the target's path,
  // here Europe/Berlin.
  fs::create_symlink(zones / "Europe/Berlin", tmp / "etc/localtime");
  fs::create_symlink(tmp / "etc/localtime", tmp / "etc/chained");  // two links deep
  // Same content as the real Berlin file, but the target lies under no zone folder, so no name can
  // be taken from its path.
  fs::create_symlink(tmp / "elsewhere/Berlin", tmp / "etc/outside");
  // The blanks and the line feed are trimmed. No America/Lima file exists under zones, so a name
  // from this file is taken without looking for its zone.
  testing_support::writeFile(tmp / "etc/timezone", "  America/Lima\n");

  struct Case {
    const char* what;
    // nullopt stands for TZ not set at all, which differs from set but empty; both move on to the
    // localtime link.
    std::optional<std::string> tz;
    const char* localtime;
    const char* timezoneFile;
    std::string want;
    std::string systemZone = "";  // the system's own setting (Windows)
  } cases[] = {
      {"TZ names a zone", "Europe/Paris", "etc/localtime", "etc/timezone", "Europe/Paris"},
      {"one leading colon goes", ":Europe/Paris", "etc/localtime", "", "Europe/Paris"},
      {"UTC needs no file", "UTC", "etc/localtime", "", "UTC"},
      {"Local means look further", "Local", "etc/localtime", "", "Europe/Berlin"},
      {"unknown zone", "Mars/Olympus", "etc/localtime", "", "Europe/Berlin"},
      {"not a zone file", "Broken/Zone", "etc/localtime", "", "Europe/Berlin"},
      {"no climbing out", "../../elsewhere/Berlin", "etc/localtime", "", "Europe/Berlin"},
      {"a POSIX rule is no name", "CET-1CEST", "etc/localtime", "", "Europe/Berlin"},
      {"empty TZ", "", "etc/localtime", "", "Europe/Berlin"},
      {"only a colon", ":", "etc/localtime", "", "Europe/Berlin"},
      {"no TZ", std::nullopt, "etc/localtime", "", "Europe/Berlin"},
      {"links followed to the end", std::nullopt, "etc/chained", "", "Europe/Berlin"},
      {"link outside the database", std::nullopt, "etc/outside", "etc/timezone", "America/Lima"},
      {"no link", std::nullopt, "etc/missing", "etc/timezone", "America/Lima"},
      {"nothing at all", std::nullopt, "etc/missing", "etc/missing-too", ""},
      {"the system's setting comes last", std::nullopt, "etc/missing", "", "Asia/Tokyo",
       "Asia/Tokyo"},
      {"TZ before the system's setting", "Europe/Paris", "etc/missing", "", "Europe/Paris",
       "Asia/Tokyo"},
      {"the file before the system's setting", std::nullopt, "etc/missing", "etc/timezone",
       "America/Lima", "Asia/Tokyo"},
  };
  for (const auto& c : cases) {
    TimeZoneSources from;
    from.tz = c.tz;
    from.localtime = tmp / c.localtime;
    // An empty entry leaves the member as TimeZoneSources sets it up; joined to tmp it would name
    // the folder itself.
    if (*c.timezoneFile) from.timezoneFile = tmp / c.timezoneFile;
    // The first folder does not exist, which shows that the search goes on to the next one.
    from.zoneDirs = {tmp / "no-such-dir", zones};
    from.systemZone = c.systemZone;
    EXPECT_EQ(localTimeZone(from), c.want) << c.what;
  }
}

TEST(TimeZone, TheSystemSourcesReadTZAndTZDIR) {
  testing_support::TempDir tmp;
  testing_support::writeFile(tmp / "Test/Zone", "TZif2");
  // The leading colon stays in the sources, as the check of s.tz shows, and goes only when
  // localTimeZone works out the name.
  setenv("TZ", ":Test/Zone", 1);
  setenv("TZDIR", tmp.path().c_str(), 1);
  TimeZoneSources s = systemTimeZoneSources();
  EXPECT_EQ(s.tz, ":Test/Zone");
  EXPECT_EQ(s.localtime, "/etc/localtime");
  // Without an argument the system's own sources are used. Test/Zone was made only in the TZDIR
  // folder, so finding it shows that TZDIR is searched.
  EXPECT_EQ(localTimeZone(), "Test/Zone");
  // Both must go before the last check, which expects the standard folder to lead the list once
  // TZDIR is unset.
  unsetenv("TZ");
  unsetenv("TZDIR");
  EXPECT_EQ(systemTimeZoneSources().zoneDirs.front(), "/usr/share/zoneinfo");
}

}  // namespace
}  // namespace ozcli
