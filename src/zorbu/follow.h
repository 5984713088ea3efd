#pragma once
// Living with a reply: the printer that streams a growing reply, the Ctrl-C catcher of
// the conversation commands, and the notes printed after every reply. zorbu::follow and
// zorbu::recover (follow.cc) poll a reply job; zorbu::waitTasks (approve.cc) waits for
// the background tasks a reply started.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "zorbu/agents.h"
#include "zorbu/records.h"

namespace ozcli {

// A reply job is polled this often, a chat's task list twice as rarely.
inline constexpr std::chrono::milliseconds kReplyPoll{400};
inline constexpr std::chrono::milliseconds kTaskPoll = 2 * kReplyPoll;

// Prints one reply on stdout. Live, each update prints only what the text gained since
// the last one (a rewritten text starts anew after a blank line), so the reply shows
// word by word; otherwise only finish prints. finish makes it ready for the next reply.
class zorStream {
 public:
  explicit zorStream(bool live) : live_(live) {}
  // Live when stdout is a terminal and --json is off.
  static zorStream forArgs(const Args& a);

  // The whole text so far, not an increment.
  void update(std::string_view partial);
  // The final text: what is still missing, or the whole text when nothing was shown or
  // the reply was rewritten; always ends with one line feed.
  void finish(std::string_view text);

  bool live() const { return live_; }
  // Whether anything was printed since the last finish.
  bool shown() const { return shown_; }

 private:
  bool live_;
  std::string last_;    // the partial text printed last
  bool shown_ = false;  // something was printed since the last finish
};

// The catcher's restore operation: removes it (once; also on destruction).
class zorRestore {
 public:
  explicit zorRestore(bool installed) : installed_(installed) {}
  ~zorRestore() { (*this)(); }
  zorRestore(const zorRestore&) = delete;
  zorRestore& operator=(const zorRestore&) = delete;
  zorRestore(zorRestore&& o) noexcept : installed_(o.installed_) { o.installed_ = false; }
  void operator()();

 private:
  bool installed_;
};

// While installed, Ctrl-C no longer ends the process: the waits between polls see it
// (platform/interrupt.h). Nothing is installed when neither stdin nor stdout is a
// terminal: a script's Ctrl-C ends it at once.
[[nodiscard]] zorRestore zorCatchInterrupts();

// The tool names of the steps, in order, repeats included.
std::vector<std::string> zorToolNames(const std::vector<zorStep>& steps);

// "· used web_search ×3, fetch" on stderr (a note); nothing without steps.
void zorStepsNote(const Args& a, const std::vector<zorStep>& steps);
// "needs your OK: SERVER.TOOL: DETAIL" and the approve line, per approval (notes).
void zorApprovalNote(const Args& a, const std::vector<zorApproval>& approvals);

}  // namespace ozcli
