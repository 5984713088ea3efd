#pragma once
// Each area of the agent client appends its command rows through one function; a command
// with its own parser adds it to the registry under "zorbu NAME".

#include <vector>

#include "cli/dispatch.h"

namespace ozcli {

// login, logout, zors, use, open, skill (account.cc)
void registerZorAccount(std::vector<cmd>& table, Parsers& parsers);
// chats, show, rm (chats.cc)
void registerZorChats(std::vector<cmd>& table, Parsers& parsers);
// remind, reminders, unremind (remind.cc)
void registerZorRemind(std::vector<cmd>& table, Parsers& parsers);
// sh (with its own parser), put, get (remote.cc)
void registerZorRemote(std::vector<cmd>& table, Parsers& parsers);
// ask, chat (conversation.cc)
void registerZorConversation(std::vector<cmd>& table, Parsers& parsers);
// approve (approve.cc)
void registerZorApprove(std::vector<cmd>& table, Parsers& parsers);
// status, tasks, stop, drop (tasks.cc)
void registerZorTasks(std::vector<cmd>& table, Parsers& parsers);
// settings (settings.cc)
void registerZorSettings(std::vector<cmd>& table, Parsers& parsers);
// keys (keys.cc)
void registerZorKeys(std::vector<cmd>& table, Parsers& parsers);
// mcp (mcp.cc)
void registerZorMCP(std::vector<cmd>& table, Parsers& parsers);
// skills (skills.cc)
void registerZorSkills(std::vector<cmd>& table, Parsers& parsers);

}  // namespace ozcli
