#pragma once
// A language model behind the OpenAI-compatible chat-completions protocol or the Responses
// API, asked with `stream: true`: text arrives piece by piece, tool calls are put together
// from their fragments. Every failure (a refused key, a rate limit, a timeout, a broken or
// malformed stream, no server) ends the turn with a readable error that never holds the
// key.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_write.h"

namespace ozmd::agent {

using ozcli::json;

struct ModelEndpoint {
  std::string provider;  // for messages: "openrouter", "custom", "community"...
  std::string baseURL;   // ends before /chat/completions, e.g. https://api.openai.com/v1
  std::string model;
  std::string key;  // sent as a bearer token; may be empty for a local server
  // The protocol: "chat" (chat completions), "responses" (the Responses API), or "" for
  // chat completions unless the server has none and answers on the Responses API.
  std::string api;
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{120};
};

struct ModelToolCall {
  std::string id, name, arguments;  // arguments: JSON text, as the model wrote it
};

struct ModelTurn {
  std::string text;
  std::vector<ModelToolCall> calls;
  std::string finish;  // the model's finish_reason
  std::string error;   // set when the turn failed
  int status = 0;      // the server's HTTP status when it refused the request
  bool stopped = false;
};

// One turn of the model on messages (the protocol's message list), with tools (a list of
// function tools, or empty). onText gets the reply's text as it streams; it returns false
// to stop. A set stop flag aborts the request, also while the server is silent.
ModelTurn completeChat(const ModelEndpoint& endpoint, const json& messages, const json& tools,
                       const std::atomic<bool>* stop,
                       const std::function<bool(std::string_view)>& onText);

}  // namespace ozmd::agent
