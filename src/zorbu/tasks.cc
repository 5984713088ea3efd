// Agent-client commands about the work an agent does: tasks, stop, drop and status.

#include "zorbu/tasks.h"

#include <map>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/urls.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// The id is escaped so that one holding a slash stays a single path segment; callers append the
// rest, such as the tasks or running suffix.
std::string chatPath(const std::string& chat) {
  return std::string(zorapi::kSessions) + "/" + pathSegmentEscape(chat);
}

// A list of chat ids in an answer; members that are not strings are passed over.
std::vector<std::string> idList(const json& v, std::string_view key) {
  std::vector<std::string> ids;
  const json* m = jsonMember(v, key);
  if (!m || !m->is_array()) return ids;
  for (const auto& e : *m) {
    if (e.is_string()) ids.push_back(e.get<std::string>());
  }
  return ids;
}

// Starts as an array so that a chat without tasks is written as an empty list, not null.
record taskList(const std::vector<zorTask>& tasks) {
  record list = record::array();
  for (const auto& t : tasks) list.push_back(t.toJSON());
  return list;
}

// The chat a one-chat command acts on: its first positional argument, else -s, else the
// remembered current chat.
std::string chosenChat(const zorbu& z, const Args& a) { return zorFirst({a.Arg(0), z.current(a)}); }

// Works in two ways with two result shapes: one chat gives "session" and "tasks", while --all
// gives "sessions", an object from chat id to task list. With --all the chat argument is not read.
Err zorTasks(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  if (!a.Bool("all")) {
    std::string chat = chosenChat(z, a);
    if (chat.empty()) return errHint("no current chat", "give a chat id, or use --all", kExitUsage);
    std::vector<zorTask> tasks;
    if (Err e = z.tasks(chat, tasks)) return e;
    return emit(a, Fields().add("session", chat).add("tasks", taskList(tasks)).done(), [&] {
      if (tasks.empty()) out("No tasks in this chat.\n");
      for (const auto& t : tasks) out(zorTaskLine(t) + "\n");
    });
  }

  json running;
  if (Err e = z.do_("GET", zorapi::kAllRunning, Body::none(), Into::value(running))) return e;
  std::vector<std::string> chats = idList(running, "tasks");
  std::map<std::string, std::vector<zorTask>> byChat;
  for (const auto& chat : chats) {
    // Indexing creates the chat's entry and the call fills it. One chat that fails ends the whole
    // command, so a partial list is never passed off as complete; zorStatus, which only counts,
    // skips such a chat instead.
    if (Err e = z.tasks(chat, byChat[chat])) return e;
  }
  record sessions = record::object();  // filled from the map: chat ids in sorted order
  for (const auto& [chat, tasks] : byChat) sessions[chat] = taskList(tasks);
  record result = record::object();
  result["sessions"] = sessions;
  return emit(a, result, [&] {
    if (chats.empty()) out("No open tasks.\n");
    // Walks the list as the agent sent it, not the sorted map. Each lookup in byChat finds an
    // entry made by the loop above.
    for (const auto& chat : chats) {
      out("chat " + chat + ":\n");
      for (const auto& t : byChat[chat]) {
        // Only the text leaves out tasks that are no longer open; the record above holds them as
        // well.
        if (!t.open()) continue;
        std::string line = zorTaskLine(t);
        std::string indented = "  ";
        // A task can take several lines, so two blanks go in after each inner line feed too: "
        // now: ..." ends up six blanks in, under its task. The line has no final line feed, so no
        // stray blanks trail it.
        for (char c : line) {
          indented += c;
          if (c == '\n') indented += "  ";
        }
        out(indented + "\n");
      }
    }
  });
}

Err zorStop(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string chat = chosenChat(z, a);
  if (chat.empty()) {
    return errHint("no current chat", "give a chat id from `zorbu chats`", kExitUsage);
  }
  bool stopped = false;
  int64_t dropped = 0;
  if (Err e = zorStopSession(z, chat, stopped, dropped)) return e;
  record result =
      Fields().add("dropped", dropped).add("session", chat).add("stopped_reply", stopped).done();
  return emit(a, result, [&] { out(zorStopText(stopped, dropped) + "\n"); });
}

// Looks for the task by trying to drop it, chat after chat, until one accepts. The current chat
// comes first, so a task there is dropped without trying the others.
Err zorDrop(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string task = a.Arg(0);
  if (task.empty()) return usageErr("give the task id from `zorbu tasks`");

  std::vector<std::string> chats;
  // The positional argument is the task here, so chosenChat, which would take it for a chat id,
  // cannot be used.
  if (std::string current = z.current(a); !current.empty()) chats.push_back(current);
  if (a.Str("s", "session").empty()) {
    // A task of another chat is found through the chats that have open tasks.
    json running;
    // Runs on when the request succeeds, since an empty Err means success. If it fails, the search
    // goes on with the current chat alone.
    if (!z.do_("GET", zorapi::kAllRunning, Body::none(), Into::value(running))) {
      // The current chat may be listed again. With current c1, a list of c1 and c2 and the task in
      // c2, the requests go to c1, c1 and c2; the repeat merely answers "not found" once more.
      for (auto& chat : idList(running, "tasks")) chats.push_back(std::move(chat));
    }
  }
  for (const auto& chat : chats) {
    std::string path =
        chatPath(chat) + "/tasks/" + pathSegmentEscape(task) + std::string(zorapi::kDrop);
    Err e = z.do_("POST", path, Body::of(json::object()), Into::nothing());
    // Not found means only that the task is not in this chat. Any other failure ends the search,
    // or an agent that cannot be reached would be reported as a missing task.
    if (e && e->code == kExitNotFound) continue;
    if (e) return e;
    return emit(a, Fields().add("dropped", task).add("session", chat).done(),
                [&] { out("Dropped " + task + ".\n"); });
  }
  return errHint("no open task " + task, "see `zorbu tasks --all`", kExitNotFound);
}

// The number of elements of a member that is a list; 0 otherwise.
size_t listSize(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  return m && m->is_array() ? m->size() : 0;
}

// Only the first request decides whether the command fails. The later ones add counts to the
// agent's own answer, which is then both the record and the source of the text.
Err zorStatus(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  json status;
  if (Err e = z.do_("GET", zorapi::kStatus, Body::none(), Into::value(status))) return e;
  // A null answer counts as an empty object, while a list or a plain value is an error, because
  // the fields below are set by key.
  if (status.is_null()) status = json::object();
  if (!status.is_object()) {
    return plainErr("the answer of " + z.url + std::string(zorapi::kStatus) +
                    " is not a JSON object");
  }

  // What follows only adds to the picture: a request that fails counts as nothing.
  json running;
  // Reset to null so that nothing left from a failed request is counted; both lists below are then
  // empty.
  if (z.do_("GET", zorapi::kAllRunning, Body::none(), Into::value(running))) running = nullptr;
  size_t replying = idList(running, "sessions").size();
  int64_t openTasks = 0;
  for (const auto& chat : idList(running, "tasks")) {
    std::vector<zorTask> tasks;
    // A chat whose tasks cannot be fetched adds nothing, so the total may be lower than the true
    // number.
    if (z.tasks(chat, tasks)) continue;
    for (const auto& t : tasks) openTasks += t.open() ? 1 : 0;
  }
  json schedules;
  if (z.do_("GET", zorapi::kSchedules, Body::none(), Into::value(schedules))) schedules = nullptr;
  size_t reminders = listSize(schedules, "schedules");
  const json* available = jsonMember(schedules, "available");
  // Only an explicit false counts as unavailable. When the member is missing or not a boolean, or
  // the request failed, the text shows the number, possibly 0.
  bool unavailable = available && available->is_boolean() && !available->get<bool>();
  std::string current = z.current(a);

  // These are written into the agent's own object, so its other fields pass through to the record
  // and one with the same name is replaced.
  status["zor"] = z.name;
  status["url"] = z.url;
  status["current_chat"] = current;
  status["running_chats"] = replying;
  status["open_tasks"] = openTasks;
  status["reminders"] = reminders;

  return emit(a, status, [&] {
    out(fmt("%v (%s), version %v\n",
            {jsonMemberOrNull(status, "name"), z.name, jsonMemberOrNull(status, "version")}));
    out(z.url + "\n");
    const json* models = jsonMember(status, "models");
    if (models && models->is_array() && !models->empty()) {
      std::string line = "models:    ";
      for (size_t i = 0; i < models->size(); ++i) {
        line += (i ? ", " : "") + plainValue((*models)[i]);
      }
      out(line + "\n");
    } else {
      out("models:    none (add one: zorbu keys set PROVIDER)\n");
    }
    out(fmt("skills:    %d, tools: %d, notes: %v, telegram: %v\n",
            {listSize(status, "skills"), listSize(status, "tools"),
             jsonMemberOrNull(status, "notes"), jsonMemberOrNull(status, "telegram")}));
    out(fmt("working:   %d chat(s) replying, %d open task(s)\n", {replying, openTasks}));
    out(unavailable ? std::string("reminders: not available (needs OZM)\n")
                    : fmt("reminders: %d\n", {reminders}));
    if (!current.empty()) out("chat:      " + current + "\n");
  });
}

}  // namespace

// On failure the caller's list is left as it was. On success it is replaced, not extended, so a
// vector can be used again, and an answer without a "tasks" list counts as no tasks.
Err zorbu::tasks(const std::string& chat, std::vector<zorTask>& out) const {
  json answer;
  Err e =
      do_("GET", chatPath(chat) + std::string(zorapi::kTasks), Body::none(), Into::value(answer));
  if (e) return e;
  out.clear();
  if (const json* list = jsonMember(answer, "tasks"); list && list->is_array()) {
    for (const auto& t : *list) out.push_back(zorTask::fromJSON(t));
  }
  return std::nullopt;
}

std::string zorTaskLine(const zorTask& t) {
  std::string line = pad(t.ID, 12) + " " + pad(t.Status, 8) + " " + zorOneLine(t.Brief, 70);
  // Progress hides a result while the task runs; a running task without progress still shows its
  // result if it has one. Approvals follow in either case.
  if (t.Status == "running" && !t.Progress.empty()) {
    line += "\n    now: " + zorOneLine(t.Progress, 80);
  } else if (!t.Result.empty()) {
    line += "\n    " + zorOneLine(t.Result, 100);
  }
  for (const auto& ap : t.Approvals) line += "\n    needs your OK: zorbu approve " + ap.ID;
  return line;
}

void zorPrintTasks(const zorbu& z, const std::string& chat) {
  std::vector<zorTask> tasks;
  if (Err e = z.tasks(chat, tasks)) {
    errOut("error: " + e->msg + "\n");
    // The failure ends here as text, so the caller is not told of it.
    return;
  }
  if (tasks.empty()) errOut("No tasks in this chat.\n");
  for (const auto& t : tasks) errOut(zorTaskLine(t) + "\n");
}

// Asks for the running job, cancels it if there is one, then drops the tasks. The drop is sent
// whatever became of the first two requests, so a failed cancel does not keep tasks alive.
Err zorStopSession(const zorbu& z, const std::string& chat, bool& stopped, int64_t& dropped) {
  // Both results are set before any request, so they hold defined values on every return.
  stopped = false;
  dropped = 0;
  json running;
  if (!z.do_("GET", chatPath(chat) + std::string(zorapi::kRunning), Body::none(),
             Into::value(running))) {
    // No job id means no reply is being written, and the cancel request is left out.
    if (std::string job = jsonString(running, "job"); !job.empty()) {
      json cancel;
      std::string path = std::string(zorapi::kJobsPrefix) + job + std::string(zorapi::kCancel);
      if (!z.do_("POST", path, Body::of(json::object()), Into::value(cancel))) {
        // The agent's answer decides, not the mere success of the request: a cancel that went
        // through without "stopped" being true leaves this false.
        stopped = jsonBool(cancel, "stopped");
      }
    }
  }
  json answer;
  if (Err e = z.do_("POST", chatPath(chat) + std::string(zorapi::kTasksStop),
                    Body::of(json::object()), Into::value(answer))) {
    // A reply may already have been stopped by now, and stopped keeps saying so beside the
    // returned error.
    return e;
  }
  dropped = jsonInt64(answer, "dropped").value_or(0);
  return std::nullopt;
}

// With true and 2 it gives "Stopped the reply. Dropped 2 task(s)."; the blank is added only when
// both parts are there.
std::string zorStopText(bool stopped, int64_t dropped) {
  std::string text;
  if (stopped) text = "Stopped the reply.";
  if (dropped >= 1) text += (text.empty() ? "" : " ") + fmt("Dropped %d task(s).", {dropped});
  return text.empty() ? "Nothing was running." : text;
}

// The handlers are local to this file, so these rows are how the program reaches them.
void registerZorTasks(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"status", "",
                   "Show the Zorbu: version, models, what is running, open tasks, reminders.\n\n"
                   "Example:\n"
                   "  zorbu status --json",
                   zorStatus});
  table.push_back({"tasks", "[ID] [--all]",
                   "List background tasks of a chat (default: current; --all: every chat with "
                   "open tasks).\n\n"
                   "Example:\n"
                   "  zorbu tasks",
                   zorTasks});
  table.push_back({"stop", "[ID]",
                   "Stop the reply being written and drop the open tasks of a chat (default: "
                   "current).\n\n"
                   "Example:\n"
                   "  zorbu stop",
                   zorStop});
  table.push_back({"drop", "TASK_ID [-s ID]",
                   "Drop one open background task.\n\n"
                   "Example:\n"
                   "  zorbu drop t_1a2b3c4d",
                   zorDrop});
}

}  // namespace ozcli
