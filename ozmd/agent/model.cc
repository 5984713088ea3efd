#include "agent/model.h"

#include <map>

#include "cli/json_read.h"
#include "http/outbound.h"

namespace ozmd::agent {

namespace {

constexpr size_t kMaxShownMessage = 300;

std::string scrub(std::string text, const std::string& key) {
  return blankedOut(std::move(text), key, "[key]");
}

// The message of an error body ({"error": {"message": ...}} or {"error": "..."}).
std::string errorMessage(const std::string& body) {
  auto doc = ozcli::parseJSON(body);
  std::string msg;
  if (doc && doc->is_object()) {
    const json& e = ozcli::jsonMemberOrNull(*doc, "error");
    msg = e.is_string() ? e.get<std::string>() : ozcli::jsonString(e, "message");
    if (msg.empty()) msg = ozcli::jsonString(*doc, "message");
  } else if (!doc && body.find('<') == std::string::npos) {
    msg = body;
  }
  return oneLineCut(std::move(msg), kMaxShownMessage);
}

std::string httpError(const ModelEndpoint& ep, const OutboundAnswer& a) {
  std::string who = ep.provider.empty() ? "the model server" : ep.provider;
  std::string msg = errorMessage(a.body);
  std::string tail = msg.empty() ? "" : ": " + msg;
  std::string status = "HTTP " + std::to_string(a.status);
  if (a.status == 401 || a.status == 403) {
    return who + " refused the key (" + status + ")" + tail +
           "; set a working one with `zorbu keys set " + ep.provider + "`";
  }
  if (a.status == 429) {
    std::string retry = a.header("retry-after");
    return who + " is rate limiting this key (" + status + ")" + tail +
           (retry.empty() ? "; try again later" : "; try again in " + retry + " s");
  }
  if (a.status == 404) return who + " has no such model or address (" + status + ")" + tail;
  return who + " answered " + status + tail;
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
      std::string msg = e->is_string() ? e->get<std::string>() : ozcli::jsonString(*e, "message");
      turn.error = (ep.provider.empty() ? "the model server" : ep.provider) +
                   " broke off the reply: " + (msg.empty() ? "no reason given" : msg);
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
