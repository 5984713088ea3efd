#pragma once
// A client of one MCP server over the Streamable HTTP transport: JSON-RPC 2.0 requests,
// each its own POST, answered with one JSON document or an event stream. The session id
// the server hands out on initialize is sent back on every later request; a server that
// forgot the session (404) is initialized again, once.
//
// The token travels only in the Authorization header; no error text carries it.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "agent/settings.h"

namespace ozmd::agent {

class McpClient {
 public:
  McpClient(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

  // initialize, notifications/initialized and tools/list (every page); "" or why not.
  std::string connect(std::vector<ConnectorTool>& tools, const std::atomic<bool>* stop = nullptr);
  // tools/call; output is the text of its content. "" or why the call did not happen.
  std::string call(const std::string& tool, const json& arguments, std::string& output,
                   bool& isError, const std::atomic<bool>* stop = nullptr);

  std::chrono::seconds timeout{30};

 private:
  std::string initialize(const std::atomic<bool>* stop);
  // One request (id > 0) or notification (id 0); result holds the answer's result.
  std::string rpc(const std::string& method, const json& params, json& result,
                  const std::atomic<bool>* stop, bool notification = false, int* status = nullptr);

  std::string scrub(std::string text) const;

  std::string url_, token_, session_, version_;
  int64_t nextId_ = 1;
  bool ready_ = false;
};

}  // namespace ozmd::agent
