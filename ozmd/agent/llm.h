#pragma once
// The agent thinking with a language model: the model is asked, its text streams into
// the reply, and the tools it calls run (or wait for the owner's OK) until it answers
// without a tool call, the reply is stopped, or max_steps rounds were used.

#include <string>
#include <vector>

#include "agent/host.h"
#include "agent/model.h"

namespace ozmd::agent {

// A tool as the model sees it, and where its calls go.
struct ModelTool {
  std::string name;  // the function name offered to the model
  std::string description;
  json parameters;               // JSON Schema of the arguments
  std::string server = "zorbu";  // "zorbu": a registered tool; else a connector's name
  std::string tool;              // the registered tool, or the connector's tool
  bool task = false;             // starts a background task instead
};

struct ModelSetup {
  ModelEndpoint endpoint;
  int maxSteps = 8;
  std::string system;  // the system prompt
  std::vector<ModelTool> tools;
};

// The label of the model in a reply's `provider`: "PROVIDER/MODEL".
std::string modelLabel(const ModelEndpoint& e);

// The protocol's messages for a chat's stored turns (user and assistant turns, the last
// ones that fit), after the system prompt.
json chatMessages(const std::string& system, const std::vector<TurnRow>& turns);

// Runs the model on messages until the reply is complete.
void modelReply(const ModelSetup& setup, json messages, Reply& reply);

// After the owner answered an approval: the tool's outcome goes back to the model, which
// goes on from there. ran is false when the owner denied the call.
void modelAfterApproval(const ModelSetup& setup, json messages, const ApprovalRow& approval,
                        bool ran, const ToolOutput& out, Reply& reply);

// The arguments a model would have sent for a registered tool's input, and back.
json toolArguments(const std::string& tool, const std::string& input);

// JSON Schemas of tool parameters: an object with these properties, and a described string.
json objectSchema(json properties, std::vector<std::string> required);
json stringProp(const char* what);

}  // namespace ozmd::agent
