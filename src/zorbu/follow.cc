// Following a reply job: the poll loop with its status line, deadline and Ctrl-C, the
// reply printer, the catcher, and the recovery of a reply whose job is gone.

#include "zorbu/follow.h"

#include <ostream>

#include "cli/json_read.h"
#include "cli/output.h"
#include "platform/interrupt.h"
#include "zorbu/api.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// Erases the whole line the cursor is on and goes back to its start.
constexpr std::string_view kEraseLine = "\r\033[2K";

void writeOut(std::string_view text) {
  out(text);
  streams().out->flush();
}

// The live status line on stderr: what the agent is doing while nothing is written yet.
// Drawn only where a person watches stderr; erased on every way out.
class StatusLine {
 public:
  explicit StatusLine(bool allowed) : allowed_(allowed) {}
  ~StatusLine() { erase(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool allowed() const { return allowed_; }

  void show(std::string_view text) {
    std::ostream& e = *streams().err;
    e << kEraseLine << "  " << terminalSafe(text);
    e.flush();
    shown_ = true;
  }

  void erase() {
    if (!shown_) return;
    std::ostream& e = *streams().err;
    e << kEraseLine;
    e.flush();
    shown_ = false;
  }

 private:
  bool allowed_;
  bool shown_ = false;
};

}  // namespace

zorStream zorStream::forArgs(const Args& a) { return zorStream(isTTY(1) && !a.JSON); }

void zorStream::update(std::string_view partial) {
  if (!live_ || partial.empty()) return;
  if (partial.starts_with(last_)) {
    writeOut(partial.substr(last_.size()));
  } else {
    writeOut("\n\n");
    writeOut(partial);
  }
  last_ = partial;
  shown_ = true;
}

void zorStream::finish(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  if (!shown_) {
    writeOut(std::string(text) + "\n");
  } else if (text.starts_with(last_)) {
    writeOut(std::string(text.substr(last_.size())) + "\n");
  } else if (!last_.empty() && text.ends_with(last_)) {
    writeOut("\n");
  } else {
    writeOut("\n\n" + std::string(text) + "\n");
  }
  last_.clear();
  shown_ = false;
}

void zorRestore::operator()() {
  if (!installed_) return;
  installed_ = false;
  releaseInterrupts();
}

zorRestore zorCatchInterrupts() {
  if (!isTTY(0) && !isTTY(1)) return zorRestore(false);
  return zorRestore(catchInterrupts());
}

std::vector<std::string> zorToolNames(const std::vector<zorStep>& steps) {
  std::vector<std::string> names;
  names.reserve(steps.size());
  for (const auto& s : steps) names.push_back(s.Tool);
  return names;
}

Err zorbu::follow(const Args& a, const std::string& job, zorStream& printer, bool cancelAllowed,
                  zorDeadline deadline, std::optional<zorReply>& reply) const {
  reply.reset();
  StatusLine line(isTTY(2) && !a.JSON && !a.Bool("q", "quiet"));
  const std::string path = std::string(zorapi::kJobsPrefix) + job;
  std::string seen;  // the status at the previous poll
  bool cancelled = false;
  for (;;) {
    json doc;
    if (Err e = do_("GET", path, Body::none(), Into::value(doc))) {
      if (e->code == kExitNotFound) return std::nullopt;  // gone: the caller recovers
      return e;
    }
    zorJob j = zorJob::fromJSON(doc);
    if (!j.Partial.empty() || j.Done) line.erase();
    printer.update(j.Partial);
    if (j.Done) {
      reply = j.Result.value_or(zorReply{});
      return std::nullopt;
    }
    if (line.allowed() && j.Status != seen && j.Partial.empty() && !printer.shown()) {
      line.show(zorOneLine(j.Status, 70));
    }
    seen = j.Status;
    if (std::chrono::steady_clock::now() > deadline) {
      return errHint("still working after the --timeout",
                     "check later with `zorbu show` or `zorbu tasks`", kExitError);
    }
    if (!waitInterruptible(kReplyPoll)) continue;
    if (!cancelAllowed || cancelled) {
      return errHint("stopped waiting", "it keeps working: see `zorbu tasks` or `zorbu show`", 130);
    }
    note(a, "\nstopping\u2026 (Ctrl-C again to leave)");
    // The agent ends the job itself; whether this request got through shows in the polls.
    (void)do_("POST", path + std::string(zorapi::kCancel), Body::of(json::object()),
              Into::nothing());
    cancelled = true;
  }
}

Err zorbu::recover(const Args& a, const std::string& chat, zorStream& printer, zorDeadline deadline,
                   zorReply& reply) const {
  const std::string sessionPath = std::string(zorapi::kSessions) + "/" + chat;
  json running;
  if (!do_("GET", sessionPath + std::string(zorapi::kRunning), Body::none(),
           Into::value(running))) {
    if (std::string job = jsonString(running, "job"); !job.empty()) {
      std::optional<zorReply> r;
      if (Err e = follow(a, job, printer, true, deadline, r)) return e;
      if (r) {
        reply = std::move(*r);
        return std::nullopt;
      }
    }
  }
  json history;
  if (Err e = do_("GET", std::string(zorapi::kHistory) + "?session=" + chat, Body::none(),
                  Into::value(history))) {
    return e;
  }
  reply = zorReply{};
  reply.Session = chat;
  if (const json* turns = jsonMember(history, "turns"); turns && turns->is_array()) {
    for (const auto& t : *turns) {
      if (jsonString(t, "role") == "assistant") reply.Reply = jsonString(t, "content");
    }
  }
  return std::nullopt;
}

}  // namespace ozcli
