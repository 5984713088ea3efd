#pragma once
// The built-in brain: what a Zorbu answers with while no language model is set up. It
// says so, and understands a few fixed forms (see texts/zorbu/agent.md) so that every
// path of the agent client can be used for real.

#include <string>

#include "agent/host.h"

namespace ozmd::agent {

// A reply to one message.
void builtinReply(const Ask& ask, Reply& reply);
// A background task's work and its report.
void builtinTask(const std::string& brief, int seconds, Reply& reply);
// The report of a tool call that ran after the user's OK.
void builtinToolReport(const std::string& tool, const std::string& input, const ToolOutput& out,
                       Reply& reply);

}  // namespace ozmd::agent
