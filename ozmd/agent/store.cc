/*
 * Each method runs one SQL statement, or a short series, on the Db it was given and copies the
 * rows into plain structs or out parameters. Values are bound to ? placeholders, so text from a
 * model or a user stays data. A lookup with a found flag keeps two answers apart: the return value
 * speaks of the storage, found of the row. failRunningJobs and failOpenTasks go over the rows of
 * all agents; the other lookups and updates are bound to one.
 */
#include "agent/store.h"

namespace ozmd::agent {

namespace {
using SV = std::string_view;

// Columns are read by position, so this order must match kTaskColumns: were brief and status
// swapped there, each would land in the other's field without an error.
TaskRow taskFrom(const Row& r) {
  TaskRow t;
  t.id = r.text(0);
  t.chat = r.text(1);
  t.brief = r.text(2);
  t.status = r.text(3);
  t.progress = r.text(4);
  t.result = r.text(5);
  t.job = r.text(6);
  t.created = r.integer(7);
  t.updated = r.integer(8);
  return t;
}

// Shared by task() and tasks(), so that both bring the columns in the order taskFrom reads.
constexpr SV kTaskColumns = "id, chat, brief, status, progress, result, job, created, updated";

// Also by position, but the column list is written out twice, in approval() and
// waitingApprovals(): a new column has to go into both at the same place.
ApprovalRow approvalFrom(const Row& r) {
  ApprovalRow a;
  a.id = r.text(0);
  a.chat = r.text(1);
  a.task = r.text(2);
  a.server = r.text(3);
  a.tool = r.text(4);
  a.detail = r.text(5);
  a.input = r.text(6);
  a.state = r.text(7);
  a.created = r.integer(8);
  return a;
}

}  // namespace

// ---- agents -------------------------------------------------------------------------

bool AgentStore::credentials(SV agent, std::string& salt, std::string& digest, bool& found) {
  // The callback runs only when there is a row. For an unknown name the call returns true, found
  // stays false, and salt and digest keep what the caller had in them.
  found = false;
  return db_.query("SELECT salt, digest FROM agents WHERE name = ?", {agent}, [&](const Row& r) {
    found = true;
    salt = r.text(0);
    digest = r.text(1);
  });
}

// There is no ON CONFLICT clause as in ensureChat: a row the table's constraints reject comes back
// as false, not as a silent success.
bool AgentStore::addAgent(SV agent, SV salt, SV digest, int64_t created) {
  return db_.exec("INSERT INTO agents(name, salt, digest, created) VALUES(?, ?, ?, ?)",
                  {agent, salt, digest, created});
}

// Without a row out keeps its old value and the result is still true, so a caller that needs a
// default sets it first.
bool AgentStore::brain(SV agent, std::string& out) {
  return db_.query("SELECT brain FROM apps WHERE name = ?", {agent},
                   [&](const Row& r) { out = r.text(0); });
}

// ---- chats and turns ----------------------------------------------------------------

bool AgentStore::ensureChat(SV agent, SV chat, SV title, int64_t now) {
  // May be called for a chat that exists already: DO NOTHING then leaves its title and times alone
  // and counts as success.
  return db_.exec(
      "INSERT INTO agent_chats(agent, id, title, created, updated) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(agent, id) DO NOTHING",
      {agent, chat, title, now, now});
}

bool AgentStore::touchChat(SV agent, SV chat, int64_t now, bool unread) {
  // Both columns are set outright, so a call with unread false also clears a mark set earlier.
  return db_.exec("UPDATE agent_chats SET updated = ?, unread = ? WHERE agent = ? AND id = ?",
                  {now, int64_t{unread}, agent, chat});
}

bool AgentStore::markRead(SV agent, SV chat) {
  // updated is left alone, so that reading a chat does not move it up in the order of chats().
  return db_.exec("UPDATE agent_chats SET unread = 0 WHERE agent = ? AND id = ? AND unread = 1",
                  {agent, chat});
}

bool AgentStore::chatExists(SV agent, SV chat, bool& found) {
  int64_t n = 0;
  return db_.scalar("SELECT 1 FROM agent_chats WHERE agent = ? AND id = ?", {agent, chat}, n,
                    found);
}

bool AgentStore::chats(SV agent, std::vector<ChatRow>& out) {
  // Chats with the same updated time are ordered by creation and then by id, which keeps the list
  // steady from one call to the next.
  return db_.query(
      "SELECT id, title, created, updated, unread FROM agent_chats WHERE agent = ? "
      "ORDER BY updated DESC, created DESC, id",
      {agent}, [&](const Row& r) {
        // Rows are appended and out is not cleared; the other list methods do the same.
        out.push_back({r.text(0), r.text(1), r.integer(2), r.integer(3), r.integer(4) != 0});
      });
}

// The chat's own row goes last and && stops at the first failure, so after a failed delete the
// chat is still listed and the call can be repeated.
bool AgentStore::deleteChat(SV agent, SV chat) {
  // Turns go with the chat (foreign key); the rest is keyed by the chat's id only.
  return db_.exec("DELETE FROM agent_jobs WHERE agent = ? AND chat = ?", {agent, chat}) &&
         db_.exec("DELETE FROM agent_tasks WHERE agent = ? AND chat = ?", {agent, chat}) &&
         db_.exec("DELETE FROM agent_approvals WHERE agent = ? AND chat = ?", {agent, chat}) &&
         db_.exec("DELETE FROM agent_chats WHERE agent = ? AND id = ?", {agent, chat});
}

bool AgentStore::addTurn(SV agent, SV chat, SV role, SV content, int64_t t) {
  return db_.exec("INSERT INTO agent_turns(agent, chat, role, content, t) VALUES(?, ?, ?, ?, ?)",
                  {agent, chat, role, content, t});
}

bool AgentStore::turns(SV agent, SV chat, std::vector<TurnRow>& out) {
  // Ordered by the id the table gives at insert and not by t, so two turns with the same time keep
  // the order they were added in.
  return db_.query(
      "SELECT role, content, t FROM agent_turns WHERE agent = ? AND chat = ? ORDER BY id",
      {agent, chat}, [&](const Row& r) {
        out.push_back({r.text(0), r.text(1), r.integer(2)});
      });
}

// ---- jobs ---------------------------------------------------------------------------

bool AgentStore::addJob(SV agent, SV id, SV chat, SV task, int64_t now) {
  return db_.exec(
      "INSERT INTO agent_jobs(agent, id, chat, task, state, created, updated) "
      "VALUES(?, ?, ?, ?, 'running', ?, ?)",
      {agent, id, chat, task, now, now});
}

bool AgentStore::finishJob(SV agent, SV id, SV state, SV result, int64_t now) {
  // The old state is not tested: a second finish overwrites the first, and an unknown id changes
  // no row yet returns true.
  return db_.exec(
      "UPDATE agent_jobs SET state = ?, result = ?, updated = ? WHERE agent = ? AND id = ?",
      {state, result, now, agent, id});
}

bool AgentStore::job(SV agent, SV id, JobRow& out, bool& found) {
  found = false;
  return db_.query(
      "SELECT id, chat, task, state, result FROM agent_jobs WHERE agent = ? AND id = ?",
      {agent, id}, [&](const Row& r) {
        found = true;
        out = {r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)};
      });
}

bool AgentStore::failRunningJobs(int64_t now,
                                 const std::function<std::string(const JobRow&)>& failed) {
  // The jobs are collected first and updated afterwards, so that no row changes under the SELECT
  // that is still reading the table.
  std::vector<std::pair<std::string, JobRow>> running;
  bool ok = db_.query("SELECT agent, id, chat, task FROM agent_jobs WHERE state = 'running'", {},
                      [&](const Row& r) {
                        // state and result are not fetched and stay empty, so the failed callback
                        // can go by id, chat and task only.
                        running.push_back({r.text(0), {r.text(1), r.text(2), r.text(3), "", ""}});
                      });
  for (const auto& [agent, job] : running) {
    // After the first failure && skips both the callback and the update; the jobs left over stay
    // 'running' and the next call finds them again.
    ok = ok && finishJob(agent, job.id, "failed", failed(job), now);
  }
  return ok;
}

// ---- tasks --------------------------------------------------------------------------

bool AgentStore::addTask(SV agent, const TaskRow& t) {
  return db_.exec(
      "INSERT INTO agent_tasks(agent, id, chat, brief, status, progress, result, job, created, "
      "updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {agent, SV(t.id), SV(t.chat), SV(t.brief), SV(t.status), SV(t.progress), SV(t.result),
       SV(t.job), t.created, t.updated});
}

bool AgentStore::updateTask(SV agent, const TaskRow& t) {
  // Chat, brief and created stay as inserted. The other fields are all written, so t should come
  // from a recent read, or it puts old values back.
  return db_.exec(
      "UPDATE agent_tasks SET status = ?, progress = ?, result = ?, job = ?, updated = ? "
      "WHERE agent = ? AND id = ?",
      {SV(t.status), SV(t.progress), SV(t.result), SV(t.job), t.updated, agent, SV(t.id)});
}

bool AgentStore::task(SV agent, SV id, TaskRow& out, bool& found) {
  found = false;
  std::string sql =
      "SELECT " + std::string(kTaskColumns) + " FROM agent_tasks WHERE agent = ? AND id = ?";
  return db_.query(sql, {agent, id}, [&](const Row& r) {
    found = true;
    out = taskFrom(r);
  });
}

bool AgentStore::tasks(SV agent, SV chat, std::vector<TaskRow>& out) {
  std::string sql = "SELECT " + std::string(kTaskColumns) +
                    " FROM agent_tasks WHERE agent = ? AND chat = ? ORDER BY created, rowid";
  return db_.query(sql, {agent, chat}, [&](const Row& r) { out.push_back(taskFrom(r)); });
}

bool AgentStore::chatsWithOpenTasks(SV agent, std::vector<std::string>& chats) {
  // One row per chat, ordered by its oldest open task: with open tasks at 50 and 90 in chat A and
  // at 70 in chat B, A comes first, as 50 is less than 70.
  return db_.query(
      "SELECT chat FROM agent_tasks WHERE agent = ? AND status IN ('queued', 'running') "
      "GROUP BY chat ORDER BY MIN(created), chat",
      {agent}, [&](const Row& r) { chats.push_back(r.text(0)); });
}

bool AgentStore::failOpenTasks(int64_t now, SV why) {
  return db_.exec(
      "UPDATE agent_tasks SET status = 'failed', progress = '', result = ?, updated = ? "
      "WHERE status IN ('queued', 'running')",
      {why, now});
}

// ---- approvals ----------------------------------------------------------------------

bool AgentStore::addApproval(SV agent, const ApprovalRow& a) {
  return db_.exec(
      "INSERT INTO agent_approvals(agent, id, chat, task, server, tool, detail, input, state, "
      "created) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {agent, SV(a.id), SV(a.chat), SV(a.task), SV(a.server), SV(a.tool), SV(a.detail), SV(a.input),
       SV(a.state), a.created});
}

bool AgentStore::approval(SV agent, SV id, ApprovalRow& out, bool& found) {
  found = false;
  return db_.query(
      "SELECT id, chat, task, server, tool, detail, input, state, created FROM agent_approvals "
      "WHERE agent = ? AND id = ?",
      {agent, id}, [&](const Row& r) {
        found = true;
        out = approvalFrom(r);
      });
}

bool AgentStore::waitingApprovals(SV agent, SV chat, SV task, std::vector<ApprovalRow>& out) {
  return db_.query(
      "SELECT id, chat, task, server, tool, detail, input, state, created FROM agent_approvals "
      "WHERE agent = ? AND chat = ? AND task = ? AND state = 'waiting' ORDER BY created, rowid",
      {agent, chat, task}, [&](const Row& r) { out.push_back(approvalFrom(r)); });
}

bool AgentStore::answerApproval(SV agent, SV id, SV state, bool& changed) {
  // The test for 'waiting' lets an approval be answered once: of two answers the first changes one
  // row and the second none, so changed tells the caller whose answer counted.
  bool ok = db_.exec(
      "UPDATE agent_approvals SET state = ? WHERE agent = ? AND id = ? AND state = 'waiting'",
      {state, agent, id});
  // changes() speaks of the last statement, so it is read before another one runs, and only after
  // a success: after a failure the count could be an earlier statement's.
  changed = ok && db_.changes() == 1;
  return ok;
}

bool AgentStore::allowTool(SV agent, SV tool) {
  return db_.exec(
      "INSERT INTO agent_allowed_tools(agent, tool) VALUES(?, ?) ON CONFLICT DO NOTHING",
      {agent, tool});
}

bool AgentStore::toolAllowed(SV agent, SV tool, bool& allowed) {
  // allowed is the found flag of the query, n is not used. On a false return allowed is no answer,
  // so check the return value first.
  int64_t n = 0;
  return db_.scalar("SELECT 1 FROM agent_allowed_tools WHERE agent = ? AND tool = ?", {agent, tool},
                    n, allowed);
}

}  // namespace ozmd::agent
