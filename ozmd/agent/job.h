#pragma once
// A reply job as the host keeps it while it runs. Only host and chat code include this.

#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/host.h"

namespace ozmd::agent {

// Fixed before the job's thread starts, but for ask.tools (the job's own) and the state
// below.
struct Host::Job {
  enum class Kind { Message, Approval, Task };
  Kind kind = Kind::Message;
  std::string id, agent, chat;
  std::string task;      // the background task this job writes for, "" for a reply
  Ask ask;               // Message: what was asked
  ApprovalRow approval;  // Approval: the answered tool call
  bool approved = false;
  std::string brief;  // Task: what to do
  int seconds = 0;    // Task: how long the built-in brain works on it
  // Set under Host::mu_ with changed_ notified, so that a waiting job wakes at once.
  std::atomic<bool> stop{false};

  // Guarded by Host::mu_ (provider: the job's thread also sets it without, as only that
  // thread reads it once the job runs).
  std::string status, partial, error, provider;
  std::vector<std::string> says;
  json steps = json::array();
  json approvals = json::array();
  std::vector<std::pair<std::string, std::string>> toolTurns;  // tool, input

  std::string key() const { return agent + "/" + id; }
};

// Shared by the chat routes and the jobs.
bool validChat(std::string_view id);   // 1 to 64 letters, digits, '.', '_' or '-'
bool isOpen(std::string_view status);  // queued or running
// The name an "always allow" is kept under: a connector's tools apart from the agent's own.
std::string allowKey(const std::string& server, const std::string& tool);
// A waiting approval as answers show it: id, server, tool and what it will run.
json approvalJSON(const ApprovalRow& a);

}  // namespace ozmd::agent
