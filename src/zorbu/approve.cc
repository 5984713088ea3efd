// After a reply: waiting for the background tasks it started, the notes on the tools it
// used and the tool calls waiting for an OK, and approve, which answers one of those.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "platform/interrupt.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/follow.h"
#include "zorbu/shared.h"

namespace ozcli {

void zorStepsNote(const Args& a, const std::vector<zorStep>& steps) {
  if (steps.empty()) return;
  // The map alone would list the tools by name; the vector keeps the order of first use. Steps
  // read, shell, read give "used read ×2, shell".
  std::vector<std::string> order;
  std::map<std::string, int> count;
  for (const auto& s : steps) {
    if (count[s.Tool]++ == 0) order.push_back(s.Tool);
  }
  std::string used;
  for (const auto& name : order) {
    if (!used.empty()) used += ", ";
    used += count[name] > 1 ? fmt("%s \u00d7%d", {name, count[name]}) : name;
  }
  note(a, "\u00b7 used " + used);
}

void zorApprovalNote(const Args& a, const std::vector<zorApproval>& approvals) {
  for (const auto& ap : approvals) {
    std::string what = ap.Server + "." + ap.Tool;
    if (!ap.Detail.empty()) what += ": " + ap.Detail;
    note(a, fmt("needs your OK: %s\n  zorbu approve %s    (or --deny)",
                {zorOneLine(what, 120), ap.ID}));
  }
}

// Takes the tasks one after another and updates them in place, so the caller finds the last status
// and text in tasks. A failed task is counted in failed and is not an error. A failed request, a
// timeout or an interrupt returns at once and leaves the later tasks untouched.
Err zorbu::waitTasks(const Args& a, const std::string& chat, std::vector<zorTask>& tasks,
                     zorDeadline deadline, int& failed) const {
  failed = 0;
  const std::string tasksPath =
      std::string(zorapi::kSessions) + "/" + chat + std::string(zorapi::kTasks);
  for (zorTask& task : tasks) {
    note(a, fmt("\u00b7 task %s: %s", {task.ID, zorOneLine(task.Brief, 70)}));
    std::string text;      // what is printed for the task
    // Keeps a job from being followed twice when the list still shows it as running afterwards.
    std::string followed;  // the job followed last
    for (;;) {
      json doc;
      if (Err e = do_("GET", tasksPath, Body::none(), Into::value(doc))) return e;
      std::optional<zorTask> now;
      if (const json* list = jsonMember(doc, "tasks"); list && list->is_array()) {
        for (const auto& t : *list) {
          zorTask r = zorTask::fromJSON(t);
          if (r.ID == task.ID) now = std::move(r);  // the last occurrence counts
        }
      }
      // The status of a task missing from the list is set here and not by the agent; it leads to
      // the dropped note below.
      if (!now) {
        task.Status = "dropped";
        break;
      }
      task = std::move(*now);
      if (!task.open()) break;
      if (task.Status == "running" && !task.Job.empty() && task.Job != followed) {
        followed = task.Job;
        zorStream printer = zorStream::forArgs(a);
        std::optional<zorReply> reply;
        if (Err e = follow(a, task.Job, printer, false, deadline, reply)) return e;
        if (reply && !reply->Stopped) {
          text = reply->Reply;
          if (!a.JSON) {
            printer.finish(text);
            zorStepsNote(a, reply->Steps.value_or(std::vector<zorStep>{}));
          }
        }
        // Reads the list again without a pause, to pick up the status the task has after its job
        // was followed.
        continue;
      }
      // Checked after the task has been read, so a task found finished is still reported when the
      // deadline has passed.
      if (std::chrono::steady_clock::now() > deadline) {
        return errHint("tasks still running after the --timeout", "check later with `zorbu tasks`",
                       kExitError);
      }
      // Just the wait ends here: no cancel request goes to the agent.
      if (waitInterruptible(kTaskPoll)) {
        return errHint("stopped waiting", "the tasks keep running: see `zorbu tasks`", 130);
      }
    }

    // Covers the status set above for a missing task and other closed ones alike. They are noted
    // but do not raise failed.
    if (task.Status != "done" && task.Status != "failed") {
      note(a, fmt("\u00b7 task %s was dropped", {task.ID}));
      continue;
    }
    // Empty when no followed job gave a text, for instance because the task had finished before
    // the first look. The job is then asked once for its reply. If that request fails or has no
    // result, task.Result from the list is used. Nothing was streamed in this case, so the text is
    // printed here.
    if (text.empty()) {
      std::optional<std::string> fromJob;
      if (!task.Job.empty()) {
        json doc;
        if (!do_("GET", std::string(zorapi::kJobsPrefix) + task.Job, Body::none(),
                 Into::value(doc))) {
          if (zorJob j = zorJob::fromJSON(doc); j.Result) fromJob = j.Result->Reply;
        }
      }
      text = fromJob.value_or(task.Result);
      if (!a.JSON) {
        std::string_view shown = text;
        while (shown.ends_with('\n')) shown.remove_suffix(1);
        out(std::string(shown) + "\n");
        // Flushed so that this text is out before the wait for the next task begins.
        streams().out->flush();
      }
    }
    // The caller gets the text that was found for the task in place of the one in the list.
    task.Result = text;
    if (task.Status == "failed") {
      note(a, fmt("\u00b7 task %s failed", {task.ID}));
      ++failed;
    }
    if (!a.JSON) zorApprovalNote(a, task.Approvals);
  }
  return std::nullopt;
}

namespace {

constexpr std::chrono::minutes kApproveLimit{20};

Err zorApprove(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string id = a.Arg(0);
  if (id.empty()) {
    return usageErr("give the approval id from the reply, e.g. zorbu approve a_1a2b3c");
  }
  bool ok = !a.Bool("deny");
  // With --deny, "always" is sent as false even if --always is given too, so a refusal cannot also
  // allow the tool from now on.
  json body = {{"id", id}, {"ok", ok}, {"always", ok && a.Bool("always")}, {"async", true}};
  json answer;
  if (Err e = z.do_("POST", zorapi::kApprove, Body::of(body), Into::value(answer))) {
    if (e->code == kExitNotFound) {
      return errHint("that request expired or was already answered",
                     "see what still waits with `zorbu tasks` or `zorbu show`", kExitNotFound);
    }
    return e;
  }

  zorRestore restore = zorCatchInterrupts();
  zorStream printer = zorStream::forArgs(a);
  std::optional<zorReply> followed;
  if (Err e = z.follow(a, jsonString(answer, "job"), printer, true,
                       std::chrono::steady_clock::now() + kApproveLimit, followed)) {
    return e;
  }
  const std::string session = jsonString(answer, "session");
  // follow() can return without an error and still leave followed empty. The result is then an
  // empty reply in the session that the POST answer named.
  zorReply reply = followed.value_or(zorReply{});
  if (!followed) reply.Session = session;
  const std::vector<zorStep> steps = reply.Steps.value_or(std::vector<zorStep>{});

  record approvals = record::array();
  for (const auto& ap : reply.Approvals) approvals.push_back(ap.toJSON());
  record result = mapOf({{"session", session},
                         {"approved", ok},
                         {"reply", reply.Reply},
                         {"steps", zorToolNames(steps)},
                         {"approvals", approvals}});
  // The error is held and not returned at once, so that restore() runs even when the output fails.
  Err e = emit(a, result, [&] {
    printer.finish(reply.Reply);
    zorStepsNote(a, steps);
    zorApprovalNote(a, reply.Approvals);
  });
  restore();
  return e;
}

}  // namespace

void registerZorApprove(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"approve", "ID [--deny | --always]",
                   "Answer a tool call that waits for your OK, then print Zorbu's reply.\n\n"
                   "--always also allows that tool from now on.\n\n"
                   "Example:\n"
                   "  zorbu approve a_1a2b3c\n"
                   "  zorbu approve a_1a2b3c --deny",
                   zorApprove});
}

}  // namespace ozcli
