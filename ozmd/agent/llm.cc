/*
 * Drives a chat model in rounds: asks it with the messages so far, streams its text into the
 * reply, runs the tools it calls and asks again with their results. The message list carries the
 * conversation from round to round, each assistant turn going in before the tool results or user
 * messages that follow it. A call that waits for approval ends the run; modelAfterApproval later
 * rebuilds that call from the approval row, adds its outcome and enters the same loop. A call that
 * cannot run is told to the model as text, while an error of the model request fails the reply.
 */
#include "agent/llm.h"

#include "cli/json_read.h"
#include "cli/text.h"

namespace ozmd::agent {

namespace {

constexpr size_t kMaxHistoryTurns = 40;
constexpr size_t kMaxHistoryBytes = 96 * 1024;
constexpr size_t kMaxToolResult = 32 * 1024;
constexpr size_t kMaxDetail = 300;

std::string compact(const json& j) { return ozcli::encodeJSON(j, ozcli::JsonStyle::Compact); }

// The limit counts bytes, and the ellipsis comes on top of it.
std::string cut(std::string s, size_t most) {
  if (s.size() > most) s = s.substr(0, most) + "\u2026";
  return s;
}

// What a tool call gives back to the model.
std::string resultText(const ToolOutput& out) {
  std::string text = out.output.empty() ? (out.failed ? "(failed, no output)" : "(no output)")
                                        : cut(out.output, kMaxToolResult);
  // Added after the cut, so the mark survives however long the output is: a failed call with
  // output "boom" gives "(failed)\nboom".
  if (out.failed && !out.output.empty()) text = "(failed)\n" + text;
  return text;
}

// The pointer leads into s.tools, so it holds only as long as that vector is left unchanged.
const ModelTool* findTool(const ModelSetup& s, const std::string& name) {
  for (const auto& t : s.tools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The input a registered tool takes, from the model's arguments; "" when they do not fit.
std::string toolInput(const ModelTool& t, const json& args, std::string& detail) {
  // The shell tool takes the bare command, not JSON; toolArguments wraps it again when the call is
  // rebuilt after an approval.
  if (t.server == "zorbu" && t.tool == "shell") {
    std::string command = ozcli::jsonString(args, "command");
    detail = command;
    return command;
  }
  if (t.server == "zorbu" && t.tool == "remind") {
    detail = "in " + compact(ozcli::jsonMemberOrNull(args, "in_minutes")) +
             " min: " + ozcli::jsonString(args, "message");
  } else {
    detail = cut(compact(args), kMaxDetail);
  }
  return compact(args);
}

struct Step {
  bool waits = false;
  bool ended = false;  // the reply was stopped or failed
};

// Runs the calls of one assistant turn and appends their results to messages.
Step runCalls(const ModelSetup& setup, const std::vector<ModelToolCall>& calls, json& messages,
              Reply& reply) {
  Step step;
  for (const auto& call : calls) {
    // A model may send no arguments at all for a tool without parameters; that counts as an empty
    // object, not as a parse error.
    auto args = ozcli::parseJSON(call.arguments.empty() ? "{}" : call.arguments);
    std::string result;
    const ModelTool* t = findTool(setup, call.name);
    if (!t) {
      result = "there is no tool " + call.name;
    } else if (!args || !args->is_object()) {
      result = "the arguments are not a JSON object: call " + call.name + " again";
    } else if (t->task) {
      std::string brief = ozcli::jsonString(*args, "brief");
      if (ozcli::trim(brief).empty()) {
        result = "give the task a brief";
      } else {
        std::string id = reply.startTask(brief, 0);
        result = id.empty() ? "the background task could not be started"
                            : "started background task " + id +
                                  "; it reports back in this chat when it is done";
      }
    } else {
      std::string detail;
      std::string input = toolInput(*t, *args, detail);
      ToolOutput out;
      switch (reply.callTool(t->tool, input, detail, out, t->server)) {
        case Reply::Called::Ran:
          result = resultText(out);
          break;
        case Reply::Called::Waits:
          // The loop goes on: the remaining calls of the turn still run, and modelReply stops only
          // after the last one.
          step.waits = true;
          result = "waiting for the owner's approval";
          break;
        case Reply::Called::NoTool:
          result = "the tool " + call.name + " is not available";
          break;
      }
    }
    // Checked after each call, so that a stop keeps the rest of the turn from running. The
    // messages are then incomplete, and modelReply returns without using them.
    if (reply.stopped()) {
      step.ended = true;
      return step;
    }
    // Every call needs a result under its own id, even one that failed or is unknown: the chat
    // protocol expects an answer to each call of the assistant turn.
    messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", result}});
  }
  return step;
}

json toolList(const ModelSetup& s) {
  json list = json::array();
  for (const auto& t : s.tools) {
    list.push_back(
        {{"type", "function"},
         {"function",
          {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
  }
  return list;
}

json assistantTurn(const std::string& text, const std::vector<ModelToolCall>& calls) {
  // A turn that only calls tools has null content, not an empty string.
  json m = {{"role", "assistant"}, {"content", text.empty() ? json() : json(text)}};
  if (!calls.empty()) {
    json list = json::array();
    for (const auto& c : calls) {
      list.push_back({{"id", c.id},
                      {"type", "function"},
                      {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
    }
    m["tool_calls"] = list;
  }
  return m;
}

}  // namespace

std::string modelLabel(const ModelEndpoint& e) { return e.provider + "/" + e.model; }

json toolArguments(const std::string& tool, const std::string& input) {
  if (tool == "shell") return {{"command", input}};
  auto parsed = ozcli::parseJSON(input);
  return parsed && parsed->is_object() ? *parsed : json::object();
}

json chatMessages(const std::string& system, const std::vector<TurnRow>& turns) {
  json picked = json::array();
  size_t bytes = 0;
  // Walks from the newest turn back and stops at the first that does not fit, so the kept history
  // has no gaps. With turns of 50, 40 and 10 KiB, newest first, the first two make 90 KiB and the
  // third would pass 96, so it and all older ones are dropped.
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->role != "user" && it->role != "assistant") continue;
    if (picked.size() >= kMaxHistoryTurns || bytes + it->content.size() > kMaxHistoryBytes) break;
    bytes += it->content.size();
    picked.push_back({{"role", it->role}, {"content", it->content}});
  }
  json messages = json::array({{{"role", "system"}, {"content", system}}});
  // Picked newest first, so reversed here into the order of the chat.
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) messages.push_back(*it);
  return messages;
}

void modelReply(const ModelSetup& setup, json messages, Reply& reply) {
  json tools = toolList(setup);
  bool wrote = false;
  // The bound is inclusive: with maxSteps 8, rounds 0 to 7 may run tools and round 8 is left for
  // an answer without calls.
  for (int round = 0; round <= setup.maxSteps; ++round) {
    reply.status(round == 0 ? "thinking\u2026" : "thinking again\u2026");
    // Rounds after the first start on a new paragraph.
    bool first = true;
    ModelTurn turn =
        completeChat(setup.endpoint, messages, tools, reply.stopFlag(), [&](std::string_view t) {
          // The break is written only once text arrives, so a round that just calls tools leaves
          // no empty paragraph.
          if (first && wrote && !reply.write("\n\n")) return false;
          first = false;
          return reply.write(t);
        });
    // Comes before the error check, so a stopped request is not reported as a failure.
    if (turn.stopped || reply.stopped()) return;
    if (!turn.error.empty()) {
      reply.fail(turn.error);
      return;
    }
    wrote = wrote || !turn.text.empty();
    std::vector<std::string> said = reply.said();
    if (turn.calls.empty()) {
      if (said.empty()) return;
      // What the owner added meanwhile gets its own answer.
      messages.push_back(assistantTurn(turn.text, {}));
      for (auto& s : said) messages.push_back({{"role", "user"}, {"content", s}});
      continue;
    }
    // Checked before the calls run, so no tool acts when its result could no longer reach the
    // model.
    if (round == setup.maxSteps) {
      reply.fail("stopped after " + std::to_string(setup.maxSteps) +
                 " tool steps (max_steps); raise it with `zorbu settings set max_steps=N`");
      return;
    }
    messages.push_back(assistantTurn(turn.text, turn.calls));
    Step step = runCalls(setup, turn.calls, messages, reply);
    if (step.ended) return;
    if (step.waits) {
      reply.write(std::string(wrote ? "\n\n" : "") +
                  "Waiting for your OK before I go on (approve or deny it).");
      return;
    }
    // These go after the tool results, which must directly follow the assistant turn that made the
    // calls.
    for (auto& s : said) messages.push_back({{"role", "user"}, {"content", s}});
  }
}

void modelAfterApproval(const ModelSetup& setup, json messages, const ApprovalRow& a, bool ran,
                        const ToolOutput& out, Reply& reply) {
  // The model knows the tool by its offered name, which may differ from the registered one; the
  // latter stays when the setup no longer has the tool.
  std::string name = a.tool;
  for (const auto& t : setup.tools) {
    if (t.server == a.server && t.tool == a.tool) name = t.name;
  }
  // The approval's id serves as the call id here and in the result below, which ties the two
  // messages together.
  ModelToolCall call{a.id, name, compact(toolArguments(a.tool, a.input))};
  messages.push_back(assistantTurn("", {call}));
  messages.push_back({{"role", "tool"},
                      {"tool_call_id", a.id},
                      {"content", ran ? resultText(out) : "the owner denied this call"}});
  modelReply(setup, std::move(messages), reply);
}

json objectSchema(json properties, std::vector<std::string> required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
}

json stringProp(const char* what) { return {{"type", "string"}, {"description", what}}; }

}  // namespace ozmd::agent
