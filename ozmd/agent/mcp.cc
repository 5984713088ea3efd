#include "agent/mcp.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

#include "agent/oauth.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "http/outbound.h"

namespace ozmd::agent {

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kStatelessVersion = "2026-07-28";
constexpr int64_t kUnsupportedVersion = -32022;

// A header value as sent: as it is when it is plain visible ASCII, else in the base64
// form the stateless revision defines.
std::string headerValue(std::string_view v) {
  bool plain = !v.empty() && v.front() != ' ' && v.back() != ' ' &&
               !(v.starts_with("=?base64?") && v.ends_with("?="));
  for (unsigned char c : v) plain = plain && c >= 0x20 && c <= 0x7e;
  return plain ? std::string(v) : "=?base64?" + ozcli::base64Encode(v) + "?=";
}

json clientInfo() { return {{"name", "ozmd"}, {"version", "0.1.0"}}; }

// The Mcp-Param headers a stateless tool's schema asks for: the name after "Mcp-Param-" and the
// path of the property. False when an annotation breaks the rules, which leaves the tool out.
using ParamHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;
bool paramHeaders(const json& node, bool chain, std::vector<std::string>& path, ParamHeaders& out) {
  if (node.is_array()) {
    for (const json& n : node) {
      if (!paramHeaders(n, false, path, out)) return false;
    }
    return true;
  }
  if (!node.is_object()) return true;
  if (const json* h = ozcli::jsonExactMember(node, "x-mcp-header")) {
    // Only on a primitive property reached through "properties" alone.
    std::string type = ozcli::jsonString(node, "type");
    if (!chain || path.empty() || !h->is_string() || h->get_ref<const std::string&>().empty() ||
        (type != "string" && type != "integer" && type != "boolean")) {
      return false;
    }
    const std::string& name = h->get_ref<const std::string&>();
    for (unsigned char c : name) {
      if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                                  std::string_view::npos) {
        return false;
      }
    }
    for (const auto& [other, at] : out) {
      if (ozcli::equalFold(other, name)) return false;
    }
    out.emplace_back(name, path);
  }
  for (const auto& [key, value] : node.items()) {
    if (key == "properties" && chain && value.is_object()) {
      for (const auto& [prop, schema] : value.items()) {
        path.push_back(prop);
        bool good = paramHeaders(schema, true, path, out);
        path.pop_back();
        if (!good) return false;
      }
    } else if (!paramHeaders(value, false, path, out)) {
      return false;
    }
  }
  return true;
}

constexpr size_t kMaxEvent = 8 * 1024 * 1024;
constexpr int kMaxResumes = 5;
constexpr int64_t kMaxRetryMs = 10'000;

// The status of this thread's last exchange: what tells a refused token in a failure from
// any step of a request (discovery, handshake, the call itself).
thread_local int lastStatus = 0;

constexpr size_t kMaxTools = 200;
constexpr int kMaxPages = 20;
constexpr size_t kMaxOutput = 64 * 1024;

// The protocol's own names for its error codes; a server's own codes and message stay back.
std::string rpcErrorWords(const json& code) {
  auto n = ozcli::exactInt64(code);
  if (!n) return "";
  switch (*n) {
    case -32700:
      return "-32700 Parse error";
    case -32600:
      return "-32600 Invalid Request";
    case -32601:
      return "-32601 Method not found";
    case -32602:
      return "-32602 Invalid params";
    case -32603:
      return "-32603 Internal error";
    default:
      return "";
  }
}

}  // namespace

// Server-sent events, keeping the last event id and retry delay a stream gave: what
// resuming it takes.
class McpEvents {
 public:
  explicit McpEvents(std::function<bool(const std::string&)> onEvent)
      : onEvent_(std::move(onEvent)) {}
  // False once onEvent asked to stop or an event grew too large.
  bool feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    bool more = true;
    while (more) {
      size_t end = pending_.find_first_of("\r\n", start);
      // A CR at the end may be half of a CRLF: the next piece tells.
      if (end == std::string::npos || (pending_[end] == '\r' && end + 1 == pending_.size())) {
        break;
      }
      size_t next = end + 1;
      if (pending_[end] == '\r' && pending_[next] == '\n') ++next;
      more = line(std::string_view(pending_).substr(start, end - start));
      start = next;
    }
    pending_.erase(0, start);
    return more && pending_.size() <= kMaxEvent;
  }
  std::string lastId;
  int64_t retryMs = -1;

 private:
  bool line(std::string_view l) {
    if (l.empty()) {
      if (!hasData_) return true;
      hasData_ = false;
      return onEvent_(std::exchange(data_, ""));
    }
    if (l.front() == ':') return true;
    size_t colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : l.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      if (hasData_) data_ += '\n';
      data_.append(value);
      hasData_ = true;
      return data_.size() <= kMaxEvent;
    }
    if (field == "id" && value.find('\0') == std::string_view::npos) lastId = value;
    if (field == "retry" && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string_view::npos) {
      retryMs = ozcli::parseInt64(value).value_or(-1);
    }
    return true;
  }
  std::function<bool(const std::string&)> onEvent_;
  std::string pending_, data_;
  bool hasData_ = false;
};

// A server may echo what it was sent: the token never goes further.
std::string McpClient::scrub(std::string text) const {
  return blankedOut(std::move(text), token(), "[token]");
}

std::string McpClient::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::string McpClient::challenge() const {
  std::lock_guard lock(mu_);
  return challenge_;
}

std::string McpClient::rpc(const std::string& method, const json& params, json& result,
                           const std::atomic<bool>* stop, Exchange& x) {
  const bool notification = x.notification;
  std::string host = urlHost(url_);
  json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  int64_t id = 0;
  std::string session, version, token;
  {
    std::lock_guard lock(mu_);
    token = token_;
    if (!notification) id = nextId_++;
    if (!x.stateless) session = session_;
    version = x.stateless ? std::string(kStatelessVersion) : version_;
  }
  x.sentSession = session;
  if (!notification) msg["id"] = id;
  if (x.stateless) {
    if (!msg["params"].is_object()) msg["params"] = json::object();
    msg["params"]["_meta"] = {{"io.modelcontextprotocol/protocolVersion", kStatelessVersion},
                              {"io.modelcontextprotocol/clientCapabilities", json::object()},
                              {"io.modelcontextprotocol/clientInfo", clientInfo()}};
  }
  OutboundRequest req;
  req.url = url_;
  req.body = ozcli::encodeJSON(msg, ozcli::JsonStyle::Compact);
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
  if (!version.empty()) req.headers.emplace_back("MCP-Protocol-Version", version);
  if (x.stateless) {
    for (const auto& h : x.headers) req.headers.push_back(h);
    req.headers.emplace_back("Mcp-Method", method);
    if (std::string name = ozcli::jsonString(params, "name"); method == "tools/call") {
      req.headers.emplace_back("Mcp-Name", headerValue(name));
    }
  }
  req.connectTimeout = std::min(timeout, std::chrono::seconds(10));
  req.readTimeout = timeout;
  req.stop = stop;

  // The answer is one JSON document or an event stream that carries it among others.
  std::string raw;
  bool answered = false, tooLarge = false;
  json answer;
  McpEvents events([&](const std::string& data) {
    auto m = ozcli::parseJSON(data);
    if (!m || !m->is_object()) return true;
    const json* mid = ozcli::jsonMember(*m, "id");
    if (!mid || *mid != id || (!m->contains("result") && !m->contains("error"))) return true;
    answer = *m;
    answered = true;
    return false;
  });
  bool stream = false, decided = false;
  OutboundAnswer a = sendOutbound(req, [&](std::string_view bytes) {
    if (!decided) {
      // The first bytes tell: an event stream starts with a field or comment line.
      std::string_view t = bytes.substr(bytes.find_first_not_of(" \r\n\t") == std::string::npos
                                            ? bytes.size()
                                            : bytes.find_first_not_of(" \r\n\t"));
      if (t.empty()) return true;
      stream = t.front() != '{' && t.front() != '[';
      decided = true;
    }
    if (stream) return events.feed(bytes);
    if (raw.size() + bytes.size() > 8 * 1024 * 1024) {
      tooLarge = true;
      return false;
    }
    raw.append(bytes);
    return true;
  });
  // A handshake server's stream that ended, or broke, before the answer: picked up after
  // its last event.
  if (stream && !answered && !a.stopped && a.status >= 200 && a.status <= 299 && !x.stateless &&
      !notification && !events.lastId.empty()) {
    resume(events, session, version, stop, [&] { return answered; });
    if (answered) a.error.clear();
    if (stop && *stop) a.stopped = true;
  }
  x.status = a.status;
  lastStatus = a.status;
  if (a.stopped) return "stopped";
  if (!a.error.empty()) return a.error;
  // A failure is told by its status alone: the address is the owner's to choose, and the
  // server's own words about it may hold what should stay inside.
  std::string told = "HTTP " + statusWords(a.status);
  if (a.status == 401 || a.status == 403) {
    std::lock_guard lock(mu_);
    challenge_ = a.header("www-authenticate");
    return token.empty() ? host + " wants a token or a sign-in (" + told + ")"
                         : host + " refused the token (" + told + ")";
  }
  if (a.status < 200 || a.status > 299) return host + " answered " + told + " to " + method;
  // The session is handed out with the answer to initialize alone.
  if (std::string s = a.header("mcp-session-id"); !s.empty() && method == "initialize") {
    std::lock_guard lock(mu_);
    session_ = s;
  }
  if (notification) return "";
  if (tooLarge) return host + " sent an answer over 8 MiB";
  // What came back, for an answer that is no JSON-RPC: a web page at the address is the
  // common mistake, and the status and type say so.
  std::string type = a.header("content-type");
  type = ozcli::asciiLower(ozcli::trim(std::string_view(type).substr(0, type.find(';'))));
  auto notRPC = [&] {
    return host + " answered " + method + " with HTTP " + std::to_string(a.status) + " " +
           (type.empty() ? "and no content type" : oneLineCut(type, 60)) +
           ", not JSON-RPC (is this an MCP address?)";
  };
  if (!stream) {
    auto m = ozcli::parseJSON(raw);
    if (!m || !m->is_object()) return notRPC();
    answer = *m;
    answered = true;
  }
  if (!answered && type != "text/event-stream") return notRPC();
  if (!answered) return host + " ended the stream without answering " + method;
  if (const json* e = ozcli::jsonMember(answer, "error"); e && !e->is_null()) {
    x.error = *e;
    std::string kind = rpcErrorWords(ozcli::jsonMemberOrNull(*e, "code"));
    return host + " refused " + method + " (JSON-RPC error" + (kind.empty() ? "" : " " + kind) +
           ")";
  }
  result = ozcli::jsonMemberOrNull(answer, "result");
  // A stateless result says whether it is the answer; one that asks for more input is
  // not answered yet.
  if (std::string kind = ozcli::jsonString(result, "resultType");
      x.stateless && !kind.empty() && kind != "complete") {
    return host + " answered " + method + " with a result of type " + oneLineCut(kind, 40) +
           ", which ozmd cannot complete";
  }
  return "";
}

// Called with handshake_ held. A server of the stateless revision answers server/discover;
// one that predates it refuses it with an HTTP status or a JSON-RPC error, and gets the
// handshake. (Refusals' bodies are not read here, so an unsupported-version error in a
// 400 is not told apart: the handshake it then gets says what went wrong.)
std::string McpClient::discover(const std::atomic<bool>* stop) {
  Exchange x;
  x.stateless = true;
  json result;
  std::string e = rpc("server/discover", json::object(), result, stop, x);
  auto settle = [&](Era era) {
    std::lock_guard lock(mu_);
    era_ = era;
    if (era == Era::Stateless) version_ = kStatelessVersion;
  };
  if (e.empty()) {
    // Some handshake servers answer any method with an empty result: only a list of
    // versions with ours in it tells a stateless server.
    const json& versions = ozcli::jsonMemberOrNull(result, "supportedVersions");
    bool ours = versions.is_array() &&
                std::find(versions.begin(), versions.end(), kStatelessVersion) != versions.end();
    settle(ours ? Era::Stateless : Era::Handshake);
    return "";
  }
  if (x.status == 0 || x.status == 401 || x.status == 403 || e == "stopped") return e;
  if (ozcli::exactInt64(ozcli::jsonMemberOrNull(x.error, "code")) == kUnsupportedVersion) {
    // It is of the stateless kind, but names other versions: a handshake one among them
    // is spoken the old way; else there is nothing in common.
    const json& supported =
        ozcli::jsonMemberOrNull(ozcli::jsonMemberOrNull(x.error, "data"), "supported");
    bool old = false;
    if (supported.is_array()) {
      for (const json& v : supported) old = old || (v.is_string() && v < kStatelessVersion);
    }
    if (!old) return urlHost(url_) + " speaks none of the MCP versions ozmd knows";
  }
  settle(Era::Handshake);
  return "";
}

// Called with handshake_ held.
std::string McpClient::initialize(const std::atomic<bool>* stop) {
  {
    std::lock_guard lock(mu_);
    session_.clear();
    version_.clear();
    ready_ = false;
  }
  json result;
  json params = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", clientInfo()}};
  if (std::string e = rpc("initialize", params, result, stop); !e.empty()) return e;
  std::string version = ozcli::jsonString(result, "protocolVersion");
  {
    std::lock_guard lock(mu_);
    version_ = version.empty() ? std::string(kProtocolVersion) : version;
  }
  json none;
  Exchange note;
  note.notification = true;
  if (std::string e = rpc("notifications/initialized", json(), none, stop, note); !e.empty()) {
    return e;
  }
  std::lock_guard lock(mu_);
  ready_ = true;
  return "";
}

std::string McpClient::request(const std::string& method, const json& params, json& result,
                               const std::atomic<bool>* stop, const Headers& statelessHeaders) {
  std::string sent = token();
  lastStatus = 0;
  std::string e = attempt(method, params, result, stop, statelessHeaders);
  if (e.empty() || !renew || (lastStatus != 401 && lastStatus != 403)) return e;
  // A 403 is worth a new token only when it asks for more scope.
  std::string why = challenge();
  if (lastStatus == 403 && oauth::bearerChallenge(why)["error"] != "insufficient_scope") return e;
  {
    std::lock_guard lock(renewing_);
    // Another caller may have renewed it meanwhile.
    if (token() == sent) {
      std::string fresh = sent;
      if (std::string no = renew(why, fresh); !no.empty()) return no;
      std::lock_guard l(mu_);
      token_ = std::move(fresh);
    }
  }
  return attempt(method, params, result, stop, statelessHeaders);
}

std::string McpClient::attempt(const std::string& method, const json& params, json& result,
                               const std::atomic<bool>* stop, const Headers& statelessHeaders) {
  Era era = Era::Unknown;
  {
    std::lock_guard hs(handshake_);
    bool ready = false;
    {
      std::lock_guard lock(mu_);
      era = era_;
      ready = ready_;
    }
    if (era == Era::Unknown) {
      if (std::string e = discover(stop); !e.empty()) return e;
      std::lock_guard lock(mu_);
      era = era_;
    }
    if (era == Era::Handshake && !ready) {
      if (std::string e = initialize(stop); !e.empty()) return e;
    }
  }
  Exchange x;
  x.stateless = era == Era::Stateless;
  if (x.stateless) x.headers = statelessHeaders;
  std::string e = rpc(method, params, result, stop, x);
  if (e.empty() || x.status != 404 || x.sentSession.empty()) return e;
  const std::string& sent = x.sentSession;
  // The server forgot the session: a new one (unless another caller made it meanwhile),
  // and the request once more.
  {
    std::lock_guard hs(handshake_);
    std::string now;
    {
      std::lock_guard lock(mu_);
      now = ready_ ? session_ : "";
    }
    if (now.empty() || now == sent) {
      if (std::string again = initialize(stop); !again.empty()) return again;
    }
  }
  return rpc(method, params, result, stop);
}

bool McpClient::stateless() {
  std::lock_guard lock(mu_);
  return era_ == Era::Stateless;
}

void McpClient::end() {
  std::string session, version, token;
  {
    std::lock_guard lock(mu_);
    session = std::exchange(session_, "");
    version = version_;
    token = token_;
    ready_ = false;
  }
  if (session.empty()) return;
  OutboundRequest req;
  req.method = "DELETE";
  req.url = url_;
  req.headers.emplace_back("Mcp-Session-Id", session);
  if (!version.empty()) req.headers.emplace_back("MCP-Protocol-Version", version);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // Short: sessions are ended when ozmd stops, one after the other.
  req.connectTimeout = std::chrono::seconds(2);
  req.readTimeout = std::chrono::seconds(2);
  // 405 (the server keeps no sessions to end), a failure: nothing more to do either way.
  sendOutbound(req, [](std::string_view) { return true; });
}

template <class Answered>
void McpClient::resume(McpEvents& events, const std::string& session, const std::string& version,
                       const std::atomic<bool>* stop, Answered answered) {
  for (int i = 0; i < kMaxResumes && !answered(); ++i) {
    // The delay the stream asked for, in short naps so that a stop is not kept waiting.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(std::min(events.retryMs, kMaxRetryMs));
    while (std::chrono::steady_clock::now() < until) {
      if (stop && *stop) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (stop && *stop) return;
    OutboundRequest req;
    req.method = "GET";
    req.url = url_;
    req.headers.emplace_back("Accept", "text/event-stream");
    req.headers.emplace_back("Last-Event-ID", events.lastId);
    if (!session.empty()) req.headers.emplace_back("Mcp-Session-Id", session);
    if (!version.empty()) req.headers.emplace_back("MCP-Protocol-Version", version);
    if (std::string token = this->token(); !token.empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + token);
    }
    req.connectTimeout = std::min(timeout, std::chrono::seconds(10));
    req.readTimeout = timeout;
    req.stop = stop;
    OutboundAnswer a =
        sendOutbound(req, [&](std::string_view bytes) { return events.feed(bytes); });
    // Refused (405: the server resumes nothing), stopped, or no stream at all: it is over.
    if (a.stopped || a.status < 200 || a.status > 299) return;
  }
}

std::string McpClient::connect(std::vector<ConnectorTool>& tools, const std::atomic<bool>* stop) {
  tools.clear();
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    json result;
    if (std::string e = request("tools/list", params, result, stop); !e.empty()) return e;
    const json& list = ozcli::jsonMemberOrNull(result, "tools");
    if (!list.is_array()) return urlHost(url_) + " sent a tool list without tools";
    for (const json& t : list) {
      std::string name = ozcli::jsonString(t, "name");
      if (name.empty() || tools.size() >= kMaxTools) continue;
      json schema = ozcli::jsonMemberOrNull(t, "inputSchema");
      if (!schema.is_object()) schema = {{"type", "object"}, {"properties", json::object()}};
      // A stateless server's tool whose header annotations break the rules is left out.
      ParamHeaders headers;
      std::vector<std::string> path;
      if (stateless() && !paramHeaders(schema, true, path, headers)) continue;
      tools.push_back({name, ozcli::jsonString(t, "description"), schema});
    }
    cursor = ozcli::jsonString(result, "nextCursor");
    if (cursor.empty()) break;
  }
  return "";
}

std::string McpClient::call(const std::string& tool, const json& arguments, std::string& output,
                            bool& isError, const std::atomic<bool>* stop, const json& schema) {
  json result;
  json params = {{"name", tool}, {"arguments", arguments.is_object() ? arguments : json::object()}};
  // The arguments the schema names for headers go in them too (read by a stateless server
  // alone); an argument that is absent, null or not a primitive is left out.
  Headers headers;
  ParamHeaders wanted;
  std::vector<std::string> path;
  if (paramHeaders(schema, true, path, wanted)) {
    for (const auto& [name, at] : wanted) {
      const json* v = &params["arguments"];
      for (const std::string& key : at) v = v ? ozcli::jsonExactMember(*v, key) : nullptr;
      if (!v) continue;
      std::string text;
      if (v->is_string()) {
        text = v->get<std::string>();
      } else if (v->is_boolean()) {
        text = *v ? "true" : "false";
      } else if (v->is_number_integer()) {
        text = v->dump();
      } else {
        continue;
      }
      headers.emplace_back("Mcp-Param-" + name, headerValue(text));
    }
  }
  if (std::string e = request("tools/call", params, result, stop, headers); !e.empty()) return e;
  isError = ozcli::jsonMemberOrNull(result, "isError") == true;
  output.clear();
  const json& content = ozcli::jsonMemberOrNull(result, "content");
  if (content.is_array()) {
    for (const json& part : content) {
      std::string type = ozcli::jsonString(part, "type");
      std::string piece =
          type == "text" ? ozcli::jsonString(part, "text") : "[" + type + " content]";
      if (!output.empty()) output += "\n";
      output += piece;
    }
  }
  if (const json* s = ozcli::jsonMember(result, "structuredContent"); s && output.empty()) {
    output = ozcli::encodeJSON(*s, ozcli::JsonStyle::Compact);
  }
  output = scrub(std::move(output));
  if (output.size() > kMaxOutput) output = output.substr(0, kMaxOutput) + "\n[\u2026 cut]";
  return "";
}

std::shared_ptr<McpClient> McpSessions::client(const std::string& agent, const std::string& name,
                                               const std::string& address, const std::string& token,
                                               std::shared_ptr<McpClient>* replaced,
                                               decltype(McpClient::renew) renew) {
  std::lock_guard lock(mu_);
  auto& kept = open_[{agent, name}];
  if (kept && kept->address() == address && kept->token() == token) return kept;
  if (replaced) *replaced = kept;
  kept = std::make_shared<McpClient>(address, token);
  kept->renew = std::move(renew);
  return kept;
}

std::shared_ptr<McpClient> McpSessions::keep(const std::string& agent, const std::string& name,
                                             std::shared_ptr<McpClient> c) {
  std::lock_guard lock(mu_);
  auto& kept = open_[{agent, name}];
  std::shared_ptr<McpClient> old = std::move(kept);
  kept = std::move(c);
  return old == kept ? nullptr : old;
}

std::vector<std::shared_ptr<McpClient>> McpSessions::take(const std::string& agent,
                                                          const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<McpClient>> out;
  for (auto i = open_.begin(); i != open_.end();) {
    if (i->first.first == agent && (name.empty() || i->first.second == name)) {
      if (i->second) out.push_back(std::move(i->second));
      i = open_.erase(i);
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::shared_ptr<McpClient>> McpSessions::takeAll() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<McpClient>> out;
  for (auto& [key, c] : open_) {
    if (c) out.push_back(std::move(c));
  }
  open_.clear();
  return out;
}

}  // namespace ozmd::agent
