#pragma once
// A program run on a pseudo-terminal of its own, as a person at a shell would run it:
// the terminal is its controlling one and all three standard streams, so it sees a
// terminal wherever it looks, typed keys go through the line discipline (echo, Ctrl-C
// as an interrupt) and the screen is everything it wrote there.
//
//   Terminal t({ozmBinary().string(), "logs", "-f"}, opt);
//   ASSERT_TRUE(t.waitFor("listening\n")) << t.screen();
//   t.interrupt();
//   EXPECT_EQ(t.wait(), 130);

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace testing_support {

class Terminal {
 public:
  // Starts argv on a fresh 80x24 terminal (opt.input is not used: type instead). The
  // program is killed, with everything it started on the terminal, on destruction.
  Terminal(const std::vector<std::string>& argv, const RunOptions& opt);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int pid() const { return pid_; }

  // Types the keys, as they would arrive from a keyboard ("\r" is Enter).
  void type(std::string_view keys);
  // Ctrl-C: the terminal sends the interrupt signal to the program in the foreground.
  void interrupt() { type("\x03"); }

  // Reads what the program writes until the screen shows text (after the first
  // `after` bytes of the screen) or the deadline passes; whether it showed up. The
  // deadline only keeps a hang from blocking the run.
  bool waitFor(std::string_view text, std::chrono::milliseconds deadline = kDeadline,
               size_t after = 0);

  // Everything written so far, with the terminal's line ends ("\r\n") as plain line
  // feeds; raw() as it arrived.
  std::string screen();
  const std::string& raw();

  // Waits for the program to end, reading what it still writes; its exit code as
  // run() gives it (130 after Ctrl-C ended it), or -9 when it had to be killed at the
  // deadline.
  int wait(std::chrono::milliseconds deadline = kDeadline);

  static constexpr std::chrono::milliseconds kDeadline{20000};

 private:
  // Moves whatever is readable now (waiting at most `wait`) into the screen; false
  // once the terminal is closed on the program's side.
  bool pump(std::chrono::milliseconds wait);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool closed_ = false;
  int code_ = -1;
  std::string raw_;
};

}  // namespace testing_support
