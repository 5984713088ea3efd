#pragma once
// A client of one MCP server over the Streamable HTTP transport: JSON-RPC 2.0 requests,
// each its own POST, answered with one JSON document or an event stream. It speaks the
// stateless revision 2026-07-28 (version and capabilities in every request, no session)
// and the handshake revisions 2025-03-26 to 2025-11-25; which one the server speaks is
// found once, with a server/discover tried first, and kept for as long as the client.
// With a handshake server, one client is one session: initialized once, its session id
// sent back on every later request, renewed once when the server forgot it (404), and
// ended with DELETE. Safe to share between threads: requests run side by side,
// handshakes one at a time.
//
// The token travels only in the Authorization header; no error text carries it. When the
// server refuses it (401, or 403 for too little scope) and renew is set, renew gives a new
// one (one caller at a time) and the request is made once more.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/settings.h"

namespace ozmd::agent {

class McpEvents;

class McpClient {
 public:
  McpClient(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  // The session when none is open yet, then tools/list (every page); "" or why not.
  std::string connect(std::vector<ConnectorTool>& tools, const std::atomic<bool>* stop = nullptr);
  // tools/call; output is the text of its content. "" or why the call did not happen.
  // schema: the tool's inputSchema, for the arguments it mirrors into headers.
  std::string call(const std::string& tool, const json& arguments, std::string& output,
                   bool& isError, const std::atomic<bool>* stop = nullptr,
                   const json& schema = json());
  // Ends the session with DELETE, if one is open; the server's answer does not matter.
  void end();

  const std::string& address() const { return url_; }
  std::string token() const;
  // The WWW-Authenticate value of the last 401 or 403, "" before any.
  std::string challenge() const;

  std::chrono::seconds timeout{30};
  // A new token in place of the refused one in token, given the refusal's WWW-Authenticate
  // value; "" or why there is none. Set before the first request.
  std::function<std::string(const std::string& challenge, std::string& token)> renew;

 private:
  enum class Era { Unknown, Stateless, Handshake };

  // Finds the server's era (called with handshake_ held); "" or why not.
  std::string discover(const std::atomic<bool>* stop);
  std::string initialize(const std::atomic<bool>* stop);
  // A request in the session: opens it first when needed, and once more when the server
  // answers 404 to the session id it was sent.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::string request(const std::string& method, const json& params, json& result,
                      const std::atomic<bool>* stop, const Headers& statelessHeaders = {});
  std::string attempt(const std::string& method, const json& params, json& result,
                      const std::atomic<bool>* stop, const Headers& statelessHeaders);
  bool stateless();
  // How one message is sent, and what came back besides the result.
  struct Exchange {
    bool notification = false;
    bool stateless = false;  // in the form of 2026-07-28
    int status = 0;
    std::string sentSession;
    std::vector<std::pair<std::string, std::string>> headers;  // more, when stateless
    json error;  // the JSON-RPC error answered, if any
  };
  // One request or notification; result holds the answer's result.
  std::string rpc(const std::string& method, const json& params, json& result,
                  const std::atomic<bool>* stop, Exchange& x);
  std::string rpc(const std::string& method, const json& params, json& result,
                  const std::atomic<bool>* stop) {
    Exchange x;
    return rpc(method, params, result, stop, x);
  }

  // Picks a stream up after its last event with GET and Last-Event-ID, after the delay it
  // asked for, a few times at most, until answered() or the server refuses.
  template <class Answered>
  void resume(McpEvents& events, const std::string& session, const std::string& version,
              const std::atomic<bool>* stop, Answered answered);

  std::string scrub(std::string text) const;

  const std::string url_;
  // Held while renew runs, so that callers refused together renew once.
  std::mutex renewing_;
  // Held through a handshake, so that callers who find no session open one between them.
  std::mutex handshake_;
  mutable std::mutex mu_;  // a leaf, guards what follows; never held across a request
  std::string token_, challenge_;
  std::string session_, version_;
  int64_t nextId_ = 1;
  bool ready_ = false;
  Era era_ = Era::Unknown;
};

// The open sessions of every agent's connectors, by (agent, connector). Sessions are ended
// outside the lock: their DELETE is a request.
class McpSessions {
 public:
  // The kept client for the connector when it goes to address with token, else a new one
  // kept in its place (the one it replaces, in *replaced).
  // A new one is given renew.
  std::shared_ptr<McpClient> client(const std::string& agent, const std::string& name,
                                    const std::string& address, const std::string& token,
                                    std::shared_ptr<McpClient>* replaced,
                                    decltype(McpClient::renew) renew = {});
  // Keeps c for the connector; returns the client it replaces (to be ended), if any.
  std::shared_ptr<McpClient> keep(const std::string& agent, const std::string& name,
                                  std::shared_ptr<McpClient> c);
  // Takes out the connector's client, or every client of agent (name empty), or all.
  std::vector<std::shared_ptr<McpClient>> take(const std::string& agent, const std::string& name);
  std::vector<std::shared_ptr<McpClient>> takeAll();

 private:
  std::mutex mu_;  // a leaf
  std::map<std::pair<std::string, std::string>, std::shared_ptr<McpClient>> open_;
};

}  // namespace ozmd::agent
