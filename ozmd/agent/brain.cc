/*
 * Answers chat messages, runs background tasks and words tool results without a language model. A
 * message is matched against the fixed forms in turn, and one that fits none gets an introduction
 * listing them. All output goes through the Reply, whose write and pause turn false once it is
 * stopped, and that ends the writing. A tool call either runs at once, and is reported here, or
 * waits for approval, in which case the reply only says so and ends. Nothing is kept between
 * calls.
 */
#include "agent/brain.h"

#include <cctype>

#include "cli/json_write.h"
#include "cli/text.h"

namespace ozmd::agent {

namespace {

constexpr int kDefaultTaskSeconds = 3;
constexpr int kMaxTaskSeconds = 3600;
constexpr int64_t kMaxCount = 10000;
constexpr size_t kMaxShown = 4000;

// Writes text word by word, one pace apart; false once the reply was stopped.
bool stream(Reply& reply, std::string_view text) {
  // Each piece is a word with the blanks after it, so the pieces joined give back text exactly.
  // Leading blanks form a piece of their own: "\n\nYou added" goes out as "\n\n", "You ", "added".
  // One of the two inner loops always moves end, so the outer loop cannot stall.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !ozcli::isASCIISpace(text[end])) ++end;
    while (end < text.size() && ozcli::isASCIISpace(text[end])) ++end;
    if (!reply.write(text.substr(i, end - i)) || !reply.pause()) return false;
    i = end;
  }
  return true;
}

// What the user added while the reply was written, acknowledged at its end.
void answerSaid(Reply& reply) {
  for (const auto& text : reply.said()) {
    if (!stream(reply, "\n\nYou added: \"" + text +
                           "\". Noted; without a language model I cannot do more with it.")) {
      return;
    }
  }
}

// "PREFIX REST" (prefix in any letter case) to REST without its leading blanks.
bool after(std::string_view text, std::string_view prefix, std::string_view& rest) {
  // Only the letters are compared, with no word boundary: "tasks: x" passes for "task" and leaves
  // "s: x". The callers reject such leftovers by checking what follows.
  if (text.size() < prefix.size() || !ozcli::equalFold(text.substr(0, prefix.size()), prefix)) {
    return false;
  }
  rest = ozcli::trim(text.substr(prefix.size()));
  return true;
}

// Leading decimal digits of s as a number (at most 9 of them); s moves past them.
std::optional<int64_t> number(std::string_view& s) {
  // Nine digits always fit, so stoll cannot throw. A tenth digit stays in s, where the callers'
  // check of the rest turns the message down.
  size_t n = 0;
  while (n < s.size() && n < 9 && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  if (n == 0) return std::nullopt;
  int64_t v = std::stoll(std::string(s.substr(0, n)));
  s.remove_prefix(n);
  return v;
}

// "task: BRIEF" or "task 30s: BRIEF".
bool taskForm(std::string_view msg, std::string& brief, int& seconds) {
  std::string_view rest;
  if (!after(msg, "task", rest)) return false;
  seconds = kDefaultTaskSeconds;
  if (auto n = number(rest)) {
    // A number must carry its "s": "task 30s: x" leaves "s: x" here and ": x" after the prefix is
    // removed, while "task 30: x" is no task form. seconds and brief may be written even when the
    // result is false, so they count only on true.
    if (rest.empty() || (rest[0] != 's' && rest[0] != 'S') || *n < 1 || *n > kMaxTaskSeconds) {
      return false;
    }
    seconds = static_cast<int>(*n);
    rest.remove_prefix(1);
  }
  rest = ozcli::trim(rest);
  if (!rest.starts_with(':')) return false;
  brief = std::string(ozcli::trim(rest.substr(1)));
  return !brief.empty();
}

// "remind me in N minutes: TEXT".
bool remindForm(std::string_view msg, int64_t& minutes, std::string& text) {
  std::string_view rest;
  if (!after(msg, "remind me in", rest)) return false;
  auto n = number(rest);
  if (!n || *n < 1) return false;
  rest = ozcli::trim(rest);
  std::string_view tail;
  // Longest word first: "min" would also match "minutes" and leave "utes: ...", which fails the
  // colon check below.
  if (!after(rest, "minutes", tail) && !after(rest, "minute", tail) && !after(rest, "min", tail)) {
    return false;
  }
  if (!tail.starts_with(':')) return false;
  text = std::string(ozcli::trim(tail.substr(1)));
  minutes = *n;
  return !text.empty();
}

std::string forms(const Ask& ask) {
  std::string out =
      "- `task: BRIEF` hands BRIEF to a background task that reports back here (`task 30s: "
      "BRIEF` works on it for 30 seconds)\n"
      "- `count to N` writes the numbers from 1 to N, one at a time (try stopping it)\n";
  // The tool forms are listed under the same hasTool conditions that builtinReply uses to accept
  // them, so change both together.
  if (ask.hasTool("shell")) {
    out += "- `run: COMMAND` runs COMMAND in the work folder, once you approve it\n";
  }
  if (ask.hasTool("remind")) out += "- `remind me in N minutes: TEXT` sets a reminder\n";
  return out;
}

std::string shown(std::string_view s) {
  if (s.size() <= kMaxShown) return std::string(s);
  // The limit counts bytes of s; the cut mark comes on top of it.
  return std::string(s.substr(0, kMaxShown)) + "\n[\u2026 cut]";
}

}  // namespace

void builtinReply(const Ask& ask, Reply& reply) {
  std::string_view msg = ozcli::trim(ask.message);
  std::string_view rest;
  std::string brief, text;
  int seconds = 0;
  int64_t minutes = 0;

  // The first form that fits wins. A near miss, such as "task:" with no brief, falls through to
  // the introduction at the end, which shows the right wording.
  if (taskForm(msg, brief, seconds)) {
    reply.status("starting a background task\u2026");
    std::string id = reply.startTask(brief, seconds);
    if (id.empty()) {
      reply.fail("the background task could not be started");
      return;
    }
    stream(reply, "I handed this to a background task (" + id + "): " + brief +
                      ". It reports back in this chat when it is done.");
  } else if (after(msg, "count to", rest) && !rest.empty()) {
    auto n = number(rest);
    // The number must be all that is left, so "count to 20 please" gets the hint instead of a
    // count.
    if (!n || !rest.empty() || *n < 1 || *n > kMaxCount) {
      stream(reply, "I count from 1 up to " + std::to_string(kMaxCount) + ": say `count to 20`.");
    } else {
      for (int64_t i = 1; i <= *n; ++i) {
        if (!reply.write((i > 1 ? " " : "") + std::to_string(i)) || !reply.pause()) return;
      }
    }
  } else if (ask.hasTool("shell") && after(msg, "run:", rest) && !rest.empty()) {
    ToolOutput out;
    std::string command(rest);
    // The command is passed twice, as the tool's input and as the detail. On Waits the report is
    // not written here, since there is no output yet.
    switch (reply.callTool("shell", command, command, out)) {
      case Reply::Called::Waits:
        stream(reply,
               "I will run `" + command + "` in the work folder once you approve it (or deny it).");
        break;
      case Reply::Called::Ran:
        builtinToolReport("shell", command, out, reply);
        break;
      case Reply::Called::NoTool:
        reply.fail("the shell is not available here");
        break;
    }
  } else if (ask.hasTool("remind") && remindForm(msg, minutes, text)) {
    ToolOutput out;
    // Encoded rather than pasted together, so quotes or line breaks in the text keep the input
    // valid JSON.
    std::string input = ozcli::encodeJSON(json{{"in_minutes", minutes}, {"message", text}},
                                          ozcli::JsonStyle::Compact);
    std::string detail = "in " + std::to_string(minutes) + " min: " + text;
    switch (reply.callTool("remind", input, detail, out)) {
      case Reply::Called::Waits:
        stream(reply, "I will set the reminder once you approve it.");
        break;
      case Reply::Called::Ran:
        builtinToolReport("remind", input, out, reply);
        break;
      case Reply::Called::NoTool:
        reply.fail("reminders are not available here");
        break;
    }
  } else {
    reply.status("writing\u2026");
    std::string intro =
        "No language model is set up for this Zorbu, so I cannot really answer that: I am "
        "its built-in brain, which only understands a few fixed forms. Add a model key with "
        "`zorbu keys set PROVIDER` and ask again.";
    if (!ask.attachments.empty()) {
      intro += " I got " + std::to_string(ask.attachments.size()) +
               " attached file(s) but cannot read them without a model.";
    }
    if (!stream(reply, intro + "\n\nWhat I understand:\n" + forms(ask))) return;
  }
  answerSaid(reply);
}

void builtinTask(const std::string& brief, int seconds, Reply& reply) {
  int steps = std::min(seconds, 5);
  int done = 0;
  for (int i = 1; i <= steps; ++i) {
    reply.status("step " + std::to_string(i) + " of " + std::to_string(steps) + ": " + brief);
    // Taking the difference of running totals spreads the rounding, so the parts add up to seconds
    // exactly: 7 seconds in 5 steps gives 1, 1, 2, 1, 2. With seconds at 0 there are no steps, so
    // the division is never reached.
    int part = seconds * i / steps - done;
    done += part;
    if (!reply.workFor(part)) return;
  }
  if (!stream(reply, "Task done: " + brief + ". The built-in brain has no language model, so " +
                         "this task only took its time and reports back; with a model key " +
                         "(`zorbu keys set PROVIDER`) tasks do real work.")) {
    return;
  }
  answerSaid(reply);
}

void builtinToolReport(const std::string& tool, const std::string& input, const ToolOutput& out,
                       Reply& reply) {
  // The fence grows until the output does not contain it, so output holding three backticks gets
  // four and cannot close the block early.
  std::string fence = "```";
  while (out.output.find(fence) != std::string::npos) fence += "`";
  std::string head = tool == "shell" ? "Ran `" + input + "`" : "Used " + tool;
  if (out.failed) head += " (it failed)";
  if (out.output.empty()) {
    stream(reply, head + ", no output.");
    return;
  }
  // The output goes in one piece: it is a block, not prose to stream.
  std::string block = shown(out.output);
  // The closing fence has to start a line of its own.
  if (!block.ends_with('\n')) block += '\n';
  if (stream(reply, head + ":")) reply.write("\n\n" + fence + "\n" + block + fence);
}

}  // namespace ozmd::agent
