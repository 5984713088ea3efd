#include "agent/model.h"

#include <map>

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

}  // namespace

ModelTurn completeChat(const ModelEndpoint& ep, const json& messages, const json& tools,
                       const std::atomic<bool>* stop,
                       const std::function<bool(std::string_view)>& onText) {
  ModelTurn turn;
  json body = {{"model", ep.model}, {"messages", messages}, {"stream", true}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;

  OutboundRequest req;
  std::string base = ep.baseURL;
  while (base.ends_with('/')) base.pop_back();
  req.url = base + "/chat/completions";
  req.body = ozcli::encodeJSON(body, ozcli::JsonStyle::Compact);
  req.headers.emplace_back("Accept", "text/event-stream");
  if (!ep.key.empty()) req.headers.emplace_back("Authorization", "Bearer " + ep.key);
  req.connectTimeout = ep.connectTimeout;
  req.readTimeout = ep.readTimeout;
  req.stop = stop;

  Calls calls;
  bool done = false, malformed = false, textStopped = false, sawEvent = false;
  std::string plain;  // the answer's start, for a server that does not stream
  EventStream events([&](const std::string& data) {
    sawEvent = true;
    if (data == "[DONE]") {
      done = true;
      return false;
    }
    auto chunk = ozcli::parseJSON(data);
    if (!chunk || !chunk->is_object()) {
      malformed = true;
      return false;
    }
    if (const json* e = ozcli::jsonMember(*chunk, "error"); e && !e->is_null()) {
      // Its message is the server's own text, kept back like an error answer's body.
      turn.error = (ep.provider.empty() ? "the model server" : ep.provider) +
                   " broke off the reply with an error event";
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
        textStopped = true;
        return false;
      }
    }
    calls.add(delta);
    return true;
  });
  OutboundAnswer a = postOutbound(req, [&](std::string_view bytes) {
    if (!sawEvent && plain.size() < (1 << 20)) plain.append(bytes);
    return events.feed(bytes);
  });
  if (a.stopped || textStopped || (stop && *stop)) {
    turn.stopped = true;
    return turn;
  }
  if (!a.error.empty()) {
    turn.error = scrub("the model server failed: " + a.error, ep.key);
    if (!turn.text.empty() && a.error.find("did not answer") != std::string::npos) {
      turn.error = scrub("the model server stopped in the middle of the reply: " + a.error, ep.key);
    }
    return turn;
  }
  if (a.status < 200 || a.status > 299) {
    turn.error = scrub(httpError(ep, a), ep.key);
    return turn;
  }
  if (!turn.error.empty()) {
    turn.error = scrub(turn.error, ep.key);
    return turn;
  }
  if (events.tooLarge()) {
    turn.error = "the model server sent an event larger than 8 MiB";
    return turn;
  }
  if (!done && !malformed) events.finish();
  if (!sawEvent || malformed) {
    // A server that ignored `stream` answers with the whole completion at once.
    auto whole = ozcli::parseJSON(plain);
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
    turn.error = sawEvent ? "the model server ended the stream before the reply was complete"
                          : "the model server sent no event stream";
    return turn;
  }
  return turn;
}

}  // namespace ozmd::agent
