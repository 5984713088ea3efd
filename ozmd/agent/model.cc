#include "agent/model.h"

#include <map>
#include <mutex>

#include "cli/json_read.h"
#include "http/outbound.h"

namespace ozmd::agent {

namespace {

std::string scrub(std::string text, const std::string& key) {
  return blankedOut(std::move(text), key, "[key]");
}

// Only the status is told, never the answer's body or its error message: the base URL is
// the owner's to choose and may point at a server whose answers should stay inside.
std::string httpError(const ModelEndpoint& ep, const OutboundAnswer& a) {
  std::string who = ep.provider.empty() ? "the model server" : ep.provider;
  std::string status = "HTTP " + statusWords(a.status);
  if (a.status == 401 || a.status == 403) {
    return who + " refused the key (" + status + "); set a working one with `zorbu keys set " +
           ep.provider + "`";
  }
  if (a.status == 429) {
    // A wait in seconds is passed on; anything else (the date form) is the server's text.
    std::string retry = a.header("retry-after");
    bool seconds = !retry.empty() && retry.size() <= 6 &&
                   retry.find_first_not_of("0123456789") == std::string::npos;
    return who + " is rate limiting this key (" + status + ")" +
           (seconds ? "; try again in " + retry + " s" : "; try again later");
  }
  if (a.status == 404) return who + " has no such model or address (" + status + ")";
  return who + " answered " + status;
}

// Tool-call fragments, put together by their index.
struct Calls {
  std::map<int64_t, ModelToolCall> byIndex;
  void add(const json& delta) {
    const json& list = ozcli::jsonMemberOrNull(delta, "tool_calls");
    if (!list.is_array()) return;
    for (const json& piece : list) {
      if (!piece.is_object()) continue;
      int64_t index = static_cast<int64_t>(byIndex.size());
      if (auto i = ozcli::exactInt64(ozcli::jsonMemberOrNull(piece, "index"))) index = *i;
      ModelToolCall& c = byIndex[index];
      if (std::string id = ozcli::jsonString(piece, "id"); !id.empty()) c.id = id;
      const json& fn = ozcli::jsonMemberOrNull(piece, "function");
      c.name += ozcli::jsonString(fn, "name");
      c.arguments += ozcli::jsonString(fn, "arguments");
    }
  }
  std::vector<ModelToolCall> list() const {
    std::vector<ModelToolCall> out;
    for (const auto& [i, c] : byIndex) {
      if (c.name.empty()) continue;
      out.push_back(c);
      if (out.back().id.empty()) out.back().id = "call_" + std::to_string(i);
    }
    return out;
  }
};

// The wire chosen for each base URL that answered chat completions with 404, so that the
// detour is taken once per server, not once per turn.
class LearnedWires {
 public:
  std::string of(const std::string& base) {
    std::lock_guard lock(mu_);
    auto it = wires_.find(base);
    return it == wires_.end() ? "" : it->second;
  }
  void learn(const std::string& base, const std::string& wire) {
    std::lock_guard lock(mu_);
    if (wires_.size() < 1000) wires_[base] = wire;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> wires_;  // guarded by mu_
};

LearnedWires& learned() {
  static LearnedWires wires;
  return wires;
}

std::string baseOf(const ModelEndpoint& ep) {
  std::string base = ep.baseURL;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// What one wire reads from its stream, and what the exchange shared by both wires needs
// to know of it.
struct WireState {
  bool settled = false;      // the stream said it is complete, or is unreadable
  bool textStopped = false;  // onText asked to stop
  bool sawEvent = false;
  std::string plain;  // the answer's start, for a server that does not stream
};

// Posts body to the wire's path and feeds each event's data to onEvent. False once turn
// is settled by what every wire shares: stopped, no answer, a refusal, an error event, an
// event too large.
bool exchange(const ModelEndpoint& ep, std::string_view path, const json& body,
              const std::atomic<bool>* stop, ModelTurn& turn, WireState& w,
              const std::function<bool(const std::string&)>& onEvent) {
  OutboundRequest req;
  req.url = baseOf(ep) + std::string(path);
  req.body = ozcli::encodeJSON(body, ozcli::JsonStyle::Compact);
  req.headers.emplace_back("Accept", "text/event-stream");
  if (!ep.key.empty()) req.headers.emplace_back("Authorization", "Bearer " + ep.key);
  req.connectTimeout = ep.connectTimeout;
  req.readTimeout = ep.readTimeout;
  req.stop = stop;

  EventStream events([&](const std::string& data) {
    w.sawEvent = true;
    return onEvent(data);
  });
  OutboundAnswer a = sendOutbound(req, [&](std::string_view bytes) {
    if (!w.sawEvent && w.plain.size() < (1 << 20)) w.plain.append(bytes);
    return events.feed(bytes);
  });
  if (a.stopped || w.textStopped || (stop && *stop)) {
    turn.stopped = true;
    return false;
  }
  if (!a.error.empty()) {
    turn.error = scrub("the model server failed: " + a.error, ep.key);
    if (!turn.text.empty() && a.error.find("did not answer") != std::string::npos) {
      turn.error = scrub("the model server stopped in the middle of the reply: " + a.error, ep.key);
    }
    return false;
  }
  if (a.status < 200 || a.status > 299) {
    turn.status = a.status;
    turn.error = scrub(httpError(ep, a), ep.key);
    return false;
  }
  if (!turn.error.empty()) {
    turn.error = scrub(turn.error, ep.key);
    return false;
  }
  if (events.tooLarge()) {
    turn.error = "the model server sent an event larger than 8 MiB";
    return false;
  }
  if (!w.settled) events.finish();
  return true;
}

std::string errorEvent(const ModelEndpoint& ep) {
  // Its message is the server's own text, kept back like an error answer's body.
  return (ep.provider.empty() ? "the model server" : ep.provider) +
         " broke off the reply with an error event";
}

// One turn over chat completions.
ModelTurn chatTurn(const ModelEndpoint& ep, const json& messages, const json& tools,
                   const std::atomic<bool>* stop,
                   const std::function<bool(std::string_view)>& onText) {
  ModelTurn turn;
  json body = {{"model", ep.model}, {"messages", messages}, {"stream", true}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;

  Calls calls;
  WireState w;
  bool done = false, malformed = false;
  bool read = exchange(ep, "/chat/completions", body, stop, turn, w, [&](const std::string& data) {
    if (data == "[DONE]") {
      done = w.settled = true;
      return false;
    }
    auto chunk = ozcli::parseJSON(data);
    if (!chunk || !chunk->is_object()) {
      malformed = w.settled = true;
      return false;
    }
    if (const json* e = ozcli::jsonMember(*chunk, "error"); e && !e->is_null()) {
      turn.error = errorEvent(ep);
      return false;
    }
    const json& choices = ozcli::jsonMemberOrNull(*chunk, "choices");
    if (!choices.is_array() || choices.empty()) return true;  // usage and keep-alive chunks
    const json& choice = choices[0];
    if (std::string f = ozcli::jsonString(choice, "finish_reason"); !f.empty()) turn.finish = f;
    const json& delta = ozcli::jsonMemberOrNull(choice, "delta");
    if (std::string piece = ozcli::jsonString(delta, "content"); !piece.empty()) {
      turn.text += piece;
      if (!onText(piece)) {
        w.textStopped = true;
        return false;
      }
    }
    calls.add(delta);
    return true;
  });
  if (!read) return turn;
  if (!w.sawEvent || malformed) {
    // A server that ignored `stream` answers with the whole completion at once.
    auto whole = ozcli::parseJSON(w.plain);
    const json& choices = whole ? ozcli::jsonMemberOrNull(*whole, "choices") : json();
    if (choices.is_array() && !choices.empty()) {
      const json& msg = ozcli::jsonMemberOrNull(choices[0], "message");
      turn.text = ozcli::jsonString(msg, "content");
      turn.finish = ozcli::jsonString(choices[0], "finish_reason");
      json asDelta = msg;
      Calls wholeCalls;
      if (asDelta.is_object() && asDelta.contains("tool_calls") &&
          asDelta["tool_calls"].is_array()) {
        int64_t i = 0;
        for (json& c : asDelta["tool_calls"]) {
          if (c.is_object() && !c.contains("index")) c["index"] = i;
          ++i;
        }
      }
      wholeCalls.add(asDelta);
      turn.calls = wholeCalls.list();
      if (!turn.text.empty() && !onText(turn.text)) turn.stopped = true;
      return turn;
    }
  }
  if (malformed) {
    turn.error = "the model server sent a malformed stream (an event that is not JSON)";
    return turn;
  }
  turn.calls = calls.list();
  if (!done && turn.finish.empty()) {
    turn.error = w.sawEvent ? "the model server ended the stream before the reply was complete"
                            : "the model server sent no event stream";
    return turn;
  }
  return turn;
}

// The chat-completions messages as the Responses API's input items: system messages
// become its instructions, tool calls and their results items of their own.
json responsesInput(const json& messages, std::string& instructions) {
  json input = json::array();
  for (const json& m : messages) {
    std::string role = ozcli::jsonString(m, "role");
    std::string text = ozcli::jsonString(m, "content");
    if (role == "system") {
      instructions += (instructions.empty() ? "" : "\n\n") + text;
    } else if (role == "tool") {
      input.push_back({{"type", "function_call_output"},
                       {"call_id", ozcli::jsonString(m, "tool_call_id")},
                       {"output", text}});
    } else {
      if (!text.empty()) input.push_back({{"role", role}, {"content", text}});
      const json& calls = ozcli::jsonMemberOrNull(m, "tool_calls");
      if (!calls.is_array()) continue;
      for (const json& c : calls) {
        const json& fn = ozcli::jsonMemberOrNull(c, "function");
        input.push_back({{"type", "function_call"},
                         {"call_id", ozcli::jsonString(c, "id")},
                         {"name", ozcli::jsonString(fn, "name")},
                         {"arguments", ozcli::jsonString(fn, "arguments")}});
      }
    }
  }
  return input;
}

// Function tools as the Responses API lists them: flat, without the "function" wrapper.
json responsesTools(const json& tools) {
  json out = json::array();
  if (!tools.is_array()) return out;
  for (const json& t : tools) {
    const json& fn = ozcli::jsonMemberOrNull(t, "function");
    out.push_back({{"type", "function"},
                   {"name", ozcli::jsonString(fn, "name")},
                   {"description", ozcli::jsonString(fn, "description")},
                   {"parameters", ozcli::jsonMemberOrNull(fn, "parameters")}});
  }
  return out;
}

// The function calls of a Responses answer, by their place in its output.
struct OutputCalls {
  std::map<int64_t, ModelToolCall> byIndex;
  void set(int64_t index, const json& item) {
    if (ozcli::jsonString(item, "type") != "function_call") return;
    ModelToolCall& c = byIndex[index];
    if (std::string id = ozcli::jsonString(item, "call_id"); !id.empty()) c.id = id;
    if (std::string name = ozcli::jsonString(item, "name"); !name.empty()) c.name = name;
    if (const json* args = ozcli::jsonMember(item, "arguments"); args && args->is_string()) {
      c.arguments = args->get<std::string>();
    }
  }
  std::vector<ModelToolCall> list() const {
    std::vector<ModelToolCall> out;
    for (const auto& [i, c] : byIndex) {
      if (c.name.empty()) continue;
      out.push_back(c);
      if (out.back().id.empty()) out.back().id = "call_" + std::to_string(i);
    }
    return out;
  }
};

// One turn over the Responses API.
ModelTurn responsesTurn(const ModelEndpoint& ep, const json& messages, const json& tools,
                        const std::atomic<bool>* stop,
                        const std::function<bool(std::string_view)>& onText) {
  ModelTurn turn;
  std::string instructions;
  json body = {{"model", ep.model},
               {"input", responsesInput(messages, instructions)},
               {"stream", true},
               {"store", false}};
  if (!instructions.empty()) body["instructions"] = instructions;
  if (json list = responsesTools(tools); !list.empty()) body["tools"] = list;

  OutputCalls calls;
  WireState w;
  bool done = false, malformed = false;
  bool read = exchange(ep, "/responses", body, stop, turn, w, [&](const std::string& data) {
    auto e = ozcli::parseJSON(data);
    if (!e || !e->is_object()) {
      malformed = w.settled = true;
      return false;
    }
    std::string type = ozcli::jsonString(*e, "type");
    int64_t index = ozcli::exactInt64(ozcli::jsonMemberOrNull(*e, "output_index")).value_or(0);
    if (type == "response.output_text.delta") {
      std::string piece = ozcli::jsonString(*e, "delta");
      if (piece.empty()) return true;
      turn.text += piece;
      if (!onText(piece)) {
        w.textStopped = true;
        return false;
      }
    } else if (type == "response.output_item.added" || type == "response.output_item.done") {
      calls.set(index, ozcli::jsonMemberOrNull(*e, "item"));
    } else if (type == "response.function_call_arguments.delta") {
      if (auto it = calls.byIndex.find(index); it != calls.byIndex.end()) {
        it->second.arguments += ozcli::jsonString(*e, "delta");
      }
    } else if (type == "response.completed" || type == "response.incomplete") {
      done = w.settled = true;
      if (type == "response.incomplete") turn.finish = "length";
      return false;
    } else if (type == "response.failed" || type == "error") {
      turn.error = errorEvent(ep);
      return false;
    }
    return true;
  });
  if (!read) return turn;
  if (!w.sawEvent || malformed) {
    // A server that ignored `stream` answers with the whole response at once.
    auto whole = ozcli::parseJSON(w.plain);
    const json& output = whole ? ozcli::jsonMemberOrNull(*whole, "output") : json();
    if (output.is_array()) {
      int64_t i = 0;
      for (const json& item : output) {
        if (ozcli::jsonString(item, "type") == "message") {
          const json& parts = ozcli::jsonMemberOrNull(item, "content");
          for (const json& part : parts.is_array() ? parts : json::array()) {
            if (ozcli::jsonString(part, "type") == "output_text") {
              turn.text += ozcli::jsonString(part, "text");
            }
          }
        }
        calls.set(i++, item);
      }
      turn.calls = calls.list();
      turn.finish = turn.calls.empty() ? "stop" : "tool_calls";
      if (!turn.text.empty() && !onText(turn.text)) turn.stopped = true;
      return turn;
    }
  }
  if (malformed) {
    turn.error = "the model server sent a malformed stream (an event that is not JSON)";
    return turn;
  }
  if (!done) {
    turn.error = w.sawEvent ? "the model server ended the stream before the reply was complete"
                            : "the model server sent no event stream";
    return turn;
  }
  turn.calls = calls.list();
  if (turn.finish.empty()) turn.finish = turn.calls.empty() ? "stop" : "tool_calls";
  return turn;
}

}  // namespace

ModelTurn completeChat(const ModelEndpoint& ep, const json& messages, const json& tools,
                       const std::atomic<bool>* stop,
                       const std::function<bool(std::string_view)>& onText) {
  std::string wire = ep.api.empty() ? learned().of(baseOf(ep)) : ep.api;
  if (wire == "responses") return responsesTurn(ep, messages, tools, stop, onText);
  ModelTurn turn = chatTurn(ep, messages, tools, stop, onText);
  // A server without chat completions may have the Responses API: asked once, and
  // remembered when it answers there.
  if (ep.api.empty() && turn.status == 404) {
    ModelTurn other = responsesTurn(ep, messages, tools, stop, onText);
    if (other.status != 404) {
      learned().learn(baseOf(ep), "responses");
      return other;
    }
  }
  return turn;
}

}  // namespace ozmd::agent
