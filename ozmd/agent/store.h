#pragma once
// Every statement the hosted agents run, by name. The tables are in schema.cc (the agent
// block); every row is keyed by its agent, and every lookup names the agent, so that one
// agent's password never reaches another agent's rows. A false return is a storage
// failure with its message in the database's error().

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace ozmd::agent {

struct ChatRow {
  std::string id, title;
  int64_t created = 0, updated = 0;
  bool unread = false;
};

struct TurnRow {
  std::string role, content;
  int64_t t = 0;
};

struct JobRow {
  std::string id, chat, task;
  std::string state;   // "running", "done", "failed"
  std::string result;  // the finished reply as JSON text, "" while running
};

struct TaskRow {
  std::string id, chat, brief, status, progress, result, job;
  int64_t created = 0, updated = 0;
};

struct ApprovalRow {
  std::string id, chat, task, server, tool, detail, input;
  std::string state;  // "waiting", "approved", "denied"
  int64_t created = 0;
};

class AgentStore {
 public:
  explicit AgentStore(Db& db) : db_(db) {}

  // The agent's password digest and its salt; found false for a name that is no agent.
  bool credentials(std::string_view agent, std::string& salt, std::string& digest, bool& found);
  bool addAgent(std::string_view agent, std::string_view salt, std::string_view digest,
                int64_t created);
  // The app's brain setting ("community" means the built-in brain is on).
  bool brain(std::string_view agent, std::string& out);

  // Chats.
  bool ensureChat(std::string_view agent, std::string_view chat, std::string_view title,
                  int64_t now);
  bool touchChat(std::string_view agent, std::string_view chat, int64_t now, bool unread);
  bool markRead(std::string_view agent, std::string_view chat);
  bool chatExists(std::string_view agent, std::string_view chat, bool& found);
  bool chats(std::string_view agent, std::vector<ChatRow>& newestFirst);
  // The chat with its turns, jobs, tasks and approvals.
  bool deleteChat(std::string_view agent, std::string_view chat);

  bool addTurn(std::string_view agent, std::string_view chat, std::string_view role,
               std::string_view content, int64_t t);
  bool turns(std::string_view agent, std::string_view chat, std::vector<TurnRow>& oldestFirst);

  // Reply jobs: the finished ones keep their reply.
  bool addJob(std::string_view agent, std::string_view id, std::string_view chat,
              std::string_view task, int64_t now);
  bool finishJob(std::string_view agent, std::string_view id, std::string_view state,
                 std::string_view result, int64_t now);
  bool job(std::string_view agent, std::string_view id, JobRow& out, bool& found);
  // Jobs still marked running after a restart end as failed with this reply.
  bool failRunningJobs(int64_t now, const std::function<std::string(const JobRow&)>& failed);

  // Background tasks.
  bool addTask(std::string_view agent, const TaskRow& t);
  bool updateTask(std::string_view agent, const TaskRow& t);
  bool task(std::string_view agent, std::string_view id, TaskRow& out, bool& found);
  bool tasks(std::string_view agent, std::string_view chat, std::vector<TaskRow>& oldestFirst);
  // Chats with a queued or running task.
  bool chatsWithOpenTasks(std::string_view agent, std::vector<std::string>& chats);
  bool failOpenTasks(int64_t now, std::string_view why);

  // Tool calls that wait for the user's OK, and tools allowed for good.
  bool addApproval(std::string_view agent, const ApprovalRow& a);
  bool approval(std::string_view agent, std::string_view id, ApprovalRow& out, bool& found);
  bool waitingApprovals(std::string_view agent, std::string_view chat, std::string_view task,
                        std::vector<ApprovalRow>& out);
  bool answerApproval(std::string_view agent, std::string_view id, std::string_view state,
                      bool& changed);
  bool allowTool(std::string_view agent, std::string_view tool);
  bool toolAllowed(std::string_view agent, std::string_view tool, bool& allowed);

 private:
  Db& db_;
};

}  // namespace ozmd::agent
