// Talking to the agent: ask (one message, its reply and the tasks it started), the
// interactive chat, and the send protocol they share.

#include "zorbu/conversation.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/input.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "platform/interrupt.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/follow.h"
#include "zorbu/shared.h"
#include "zorbu/tasks.h"
#include "zorbu/upload.h"

namespace ozcli {

namespace {

constexpr std::chrono::minutes kAskLimit{20};
constexpr size_t kStdinReadLimit = 16u << 20;
// Piped input is sent up to its last this many bytes, starting at a line when one
// begins within the first kLineSearch of them.
constexpr size_t kStdinSendLimit = 60000;
constexpr size_t kLineSearch = 2000;

}  // namespace

Err zorMessage(const Args& a, std::string& message) {
  std::string joined;
  for (const auto& p : a.Pos) {
    if (!joined.empty()) joined += ' ';
    joined += p;
  }
  message = std::string(trimUnicodeSpace(joined));
  if (a.Bool("no-stdin") || !zorStdinData()) return std::nullopt;

  std::string piped;
  if (Err e = readStdin(kStdinReadLimit, piped)) return e;
  if (piped.size() > kStdinSendLimit) {
    note(a, fmt("stdin is %d KB: sent only the last %d KB (for the whole file: zorbu ask --file "
                "FILE)",
                {piped.size() / 1024, kStdinSendLimit / 1024}));
    piped.erase(0, piped.size() - kStdinSendLimit);
    if (size_t nl = piped.find('\n'); nl < kLineSearch) piped.erase(0, nl + 1);
  }
  while (piped.ends_with('\n')) piped.pop_back();
  if (trimUnicodeSpace(piped).empty()) return std::nullopt;
  if (message.empty()) {
    message = std::move(piped);
    return std::nullopt;
  }
  std::string fence = "```";
  while (piped.find(fence) != std::string::npos) fence += '`';
  message += "\n\n" + fence + "\n" + piped + "\n" + fence;
  return std::nullopt;
}

Err zorbu::send(const Args& a, const std::string& chat, const std::string& message,
                const std::vector<std::string>& attachments) const {
  std::chrono::seconds limit = kAskLimit;
  if (std::string t = a.Str("timeout"); !t.empty()) {
    if (Err e = zorDuration(t, limit)) return usageErr("--timeout: " + e->msg);
  }
  const zorDeadline deadline = std::chrono::steady_clock::now() + limit;
  const std::string sessionPath = std::string(zorapi::kSessions) + "/" + chat;

  // The tasks the chat had before, by id with their briefs: a task is new to this reply
  // when it was not there or was given another brief.
  std::map<std::string, std::string> known;
  if (json doc;
      !do_("GET", sessionPath + std::string(zorapi::kTasks), Body::none(), Into::value(doc))) {
    if (const json* list = jsonMember(doc, "tasks"); list && list->is_array()) {
      for (const auto& t : *list) {
        zorTask task = zorTask::fromJSON(t);
        known[task.ID] = task.Brief;
      }
    }
  }

  json body = {{"message", message},
               {"session", chat},
               {"async", true},
               {"tz", zorLocalTZ()},
               {"lang", zorLang()}};
  if (!attachments.empty()) body["attachments"] = attachments;
  if (std::string model = a.Str("model"); !model.empty()) body["model"] = model;
  std::string job;
  json answer;
  if (Err e = do_("POST", zorapi::kChat, Body::of(body), Into::value(answer))) {
    // A reply is still being written in this chat: the message joins it.
    if (e->httpStatus != 409 || !attachments.empty()) return e;
    json running;
    if (do_("GET", sessionPath + std::string(zorapi::kRunning), Body::none(),
            Into::value(running))) {
      return e;
    }
    job = jsonString(running, "job");
    if (job.empty()) return e;
    if (do_("POST", std::string(zorapi::kJobsPrefix) + job + std::string(zorapi::kSay),
            Body::of(json{{"text", message}}), Into::nothing())) {
      return e;
    }
    note(a, "added to the reply being written");
  } else {
    job = jsonString(answer, "job");
  }

  zorStream printer = zorStream::forArgs(a);
  std::optional<zorReply> followed;
  if (Err e = follow(a, job, printer, true, deadline, followed)) return e;
  zorReply reply;
  if (followed) {
    reply = std::move(*followed);
  } else if (Err e = recover(a, chat, printer, deadline, reply)) {
    return e;
  }
  if (reply.Session.empty()) reply.Session = chat;
  const std::vector<zorStep> steps = reply.Steps.value_or(std::vector<zorStep>{});
  if (!a.JSON) {
    printer.finish(reply.Reply);
    zorStepsNote(a, steps);
    zorApprovalNote(a, reply.Approvals);
  }

  std::vector<zorTask> fresh;
  for (const auto& t : reply.Tasks) {
    auto before = known.find(t.ID);
    if (t.open() && (before == known.end() || before->second != t.Brief)) fresh.push_back(t);
  }
  int failed = 0;
  Err waitErr;
  if (!fresh.empty() && !a.Bool("no-wait")) {
    waitErr = waitTasks(a, reply.Session, fresh, deadline, failed);
    if (waitErr && !a.JSON) return waitErr;
  } else if (!fresh.empty()) {
    for (const auto& t : fresh) {
      note(a, fmt("\u00b7 task %s %s: %s", {t.ID, t.Status, zorOneLine(t.Brief, 70)}));
    }
    note(a, "follow it with: zorbu tasks");
  }

  if (!a.JSON) {
    if (!reply.Error.empty()) {
      return errHint(reply.Error, "try again, or add a model key: zorbu keys set PROVIDER",
                     kExitError);
    }
    if (failed > 0) {
      return errHint(fmt("%d background task(s) failed", {failed}), "see `zorbu show`", kExitError);
    }
    return std::nullopt;
  }

  std::string error = waitErr ? waitErr->msg : reply.Error;
  record approvals = record::array();
  for (const auto& ap : reply.Approvals) approvals.push_back(ap.toJSON());
  record tasks = record::array();
  for (const auto& t : fresh) tasks.push_back(t.toJSON());
  // Keys in sorted order, as every map of the program; error and stopped only when set.
  record result = record::object();
  result["approvals"] = std::move(approvals);
  if (!error.empty()) result["error"] = error;
  result["provider"] = reply.Provider;
  result["reply"] = reply.Reply;
  result["session"] = reply.Session;
  result["steps"] = zorToolNames(steps);
  if (reply.Stopped) result["stopped"] = true;
  result["tasks"] = std::move(tasks);
  if (Err e = emit(a, result, [] {})) return e;
  if (!error.empty() || failed > 0) exitFn(kExitError);
  return std::nullopt;
}

namespace {

Err zorAsk(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string message;
  if (Err e = zorMessage(a, message)) return e;
  std::vector<std::string> attachments;
  for (const auto& file : a.Multi("file")) {
    note(a, fmt("uploading %s\u2026", {file}));
    json answer;
    if (Err e = z.upload(file, answer)) return e;
    attachments.push_back(plainValue(jsonMemberOrNull(answer, "path")));
  }
  if (message.empty() && attachments.empty()) {
    return usageErr("say something: zorbu ask \"MESSAGE\" (or pipe text in)");
  }
  zorRestore restore = zorCatchInterrupts();
  std::string chat = z.session(a);
  Err e = z.send(a, chat, message, attachments);
  restore();
  return e;
}

constexpr size_t kChatLineLimit = 1u << 20;
constexpr std::chrono::milliseconds kSecondPress{600};

constexpr std::string_view kChatHelp =
    "/new  start a fresh chat\n"
    "/stop  stop the reply and open tasks\n"
    "/tasks  list background tasks\n"
    "/quit  leave (Ctrl-D works too)\n";

// A line that starts with "/" is a command unless it looks like a path or a sentence.
bool looksLikeCommand(std::string_view line) {
  return line.starts_with('/') && line.find_first_of(" \t") == std::string_view::npos &&
         line.find('/', 1) == std::string_view::npos;
}

Err zorChat(const Args& a) {
  if (!isTTY(0)) {
    return errHint("zorbu chat needs a terminal",
                   "use `zorbu ask \"MESSAGE\"` from scripts and agents", kExitUsage);
  }
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string chat = z.session(a);
  Args perMessage = a;
  perMessage.Pos.clear();  // a typed line is the only message
  // A failure inside the chat is printed as the command's would be, and the chat goes on.
  auto report = [&](const Err& e) { finish(CmdRef{"zorbu", "chat", ""}, &perMessage, e); };

  errOut(fmt("Chatting with %s (chat %s). /new, /stop, /tasks, /help, /quit\n", {z.name, chat}));
  for (;;) {
    errOut("\n> ");
    std::string line = readLine(kChatLineLimit + 1);
    bool whole = line.ends_with('\n');
    if (line.empty() || (!whole && line.size() > kChatLineLimit)) {
      errOut("\n");  // end of input, a read failure or a line past the limit
      return std::nullopt;
    }
    if (whole) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    std::string typed(trimUnicodeSpace(line));

    if (typed.empty()) continue;
    if (typed == "/help" || typed == "/?") {
      errOut(kChatHelp);
    } else if (typed == "/quit" || typed == "/q" || typed == "/exit") {
      return std::nullopt;
    } else if (typed == "/new") {
      chat = zorNewID();
      z.setCurrent(chat);
      errOut("New chat " + chat + ".\n");
    } else if (typed == "/stop") {
      bool stopped = false;
      int64_t dropped = 0;
      if (Err e = zorStopSession(z, chat, stopped, dropped)) {
        report(e);
      } else {
        errOut(zorStopText(stopped, dropped) + "\n");
      }
    } else if (typed == "/tasks") {
      zorPrintTasks(z, chat);
    } else if (looksLikeCommand(typed)) {
      errOut("unknown command " + typed + ": try /help\n");
    } else {
      out("\n");
      streams().out->flush();
      zorRestore restore = zorCatchInterrupts();
      unsigned long pressed = interruptsTaken();
      Err e = z.send(perMessage, chat, typed, {});
      // Two quick presses are one gesture: when the first stopped the reply and it ended
      // before the second came, the second must not reach the prompt, where it would end
      // the chat. It is taken here, a moment after the stopped reply.
      if (interruptsTaken() != pressed && !e) waitInterruptible(kSecondPress);
      restore();
      if (e) report(e);
    }
  }
}

}  // namespace

void registerZorConversation(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back(
      {"ask", "[MESSAGE] [--file F] [--new] [--no-wait]",
       "Ask your Zorbu something and print the reply (stdin is attached too).\n\n"
       "Flags: -s ID, --new, --file F, --no-wait, --timeout 20m, --model M.\n"
       "The chat continues where the last ask left it; --new starts a fresh chat, -s ID picks "
       "one.\n"
       "Piped stdin is added as a fenced block. --file uploads files and attaches them (repeat "
       "it).\n"
       "When Zorbu hands work to background tasks, ask waits for them and prints their results; "
       "--no-wait returns\n"
       "right after the first reply. --timeout 20m caps the wait. Ctrl-C stops the reply.\n\n"
       "Examples:\n"
       "  zorbu ask \"what's the weather in Perth?\"\n"
       "  cat error.log | zorbu ask \"why does this fail?\"\n"
       "  zorbu ask --file photo.jpg \"what is in this picture?\"",
       zorAsk});
  table.push_back({"chat", "[-s ID | --new]",
                   "Talk to your Zorbu interactively (a terminal is needed).\n\n"
                   "In the chat: /new starts a new chat, /stop stops the work, /tasks lists "
                   "background tasks, /quit leaves.\n\n"
                   "Example:\n"
                   "  zorbu chat",
                   zorChat});
}

}  // namespace ozcli
