// The chat routes: messages, replies, approvals, chats and background tasks as the
// client asks for them. The jobs that write the replies are in jobs.cc.

#include <thread>

#include "agent/brain.h"
#include "agent/host.h"
#include "agent/job.h"
#include "agent/llm.h"
#include "agent/work.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "http/body.h"

namespace ozmd::agent {

namespace {

// In bytes, 1048576; a text of exactly this size still passes, as the checks use a strict
// comparison. Shared by new messages and texts added to a running reply.
constexpr size_t kMaxMessage = 1 << 20;

Response badChat() {
  return errorAnswer({400, "bad_session", "chat ids are 1 to 64 letters, digits, '.', '_' or '-'"});
}

}  // namespace

// ---- handlers -----------------------------------------------------------------------

Response Host::chat(const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  Ask ask;
  bool async = false;
  std::string model;
  // Pairs each body key with the string it fills, so all of them get the same check and the first
  // bad one ends the request.
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"message", &ask.message},
                          {"session", &ask.chat},
                          {"tz", &ask.tz},
                          {"lang", &ask.lang},
                          {"model", &model}}) {
    if (auto e = stringField(body, key, *out)) return errorAnswer(*e);
  }
  if (auto e = boolField(body, "async", async)) return errorAnswer(*e);
  if (auto e = stringListField(body, "attachments", ask.attachments,
                               "attachments must be a list of paths")) {
    return errorAnswer(*e);
  }
  // A blank message is accepted when files come with it.
  if (ozcli::trim(ask.message).empty() && ask.attachments.empty()) {
    return errorAnswer({400, "empty", "say something: message is empty"});
  }
  if (ask.message.size() > kMaxMessage) {
    return errorAnswer({413, "too_large", "the message is over 1 MiB"});
  }
  // Without a session the message opens a new chat under a fresh id; the id then passes the same
  // check as one sent by the client.
  if (ask.chat.empty()) ask.chat = newId("", 6);
  if (!validChat(ask.chat)) return badChat();
  // Copied out first, because the next line moves ask away and the answer still needs the chat id.
  std::string chat = ask.chat, job;
  if (auto e = startReply(c.agent, std::move(ask), job)) return errorAnswer(*e);
  return started(c.agent, chat, job, async);
}

Response Host::jobState(const Request&, Call& c) {
  const std::string& id = c.args[0];
  JobRow row;
  bool found = false;
  {
    // A live job is looked up in jobs_ first and the stored row only if it is not there, both
    // under one hold of mu_. The live answer is built before the lock goes, since j may change
    // afterwards.
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(c.agent + "/" + id); it != jobs_.end()) {
      const Job& j = *it->second;
      // The status line only stands in until the first text arrives; once partial has content,
      // status is sent empty.
      return jsonAnswer(200, {{"done", false},
                              {"status", j.partial.empty() ? j.status : ""},
                              {"partial", j.partial},
                              {"result", nullptr}});
    }
    if (!store_.job(c.agent, id, row, found)) return internalError(*db_);
    // Whoever fetches a finished reply has seen it.
    if (found && row.state != "running" && !store_.markRead(c.agent, row.chat)) {
      return internalError(*db_);
    }
  }
  if (!found) return errorAnswer({404, "not_found", "no job " + id});
  // A stored result that does not parse becomes null, and the partial text is then empty instead
  // of the request failing.
  json result = ozcli::parseJSON(row.result).value_or(json());
  std::string text = result.is_object() ? ozcli::jsonString(result, "reply") : "";
  return jsonAnswer(200,
                    {{"done", true}, {"status", row.state}, {"partial", text}, {"result", result}});
}

Response Host::say(const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  std::string text;
  if (auto e = stringField(body, "text", text)) return errorAnswer(*e);
  if (ozcli::trim(text).empty()) return errorAnswer({400, "empty", "text is empty"});
  if (text.size() > kMaxMessage) return errorAnswer({413, "too_large", "the text is over 1 MiB"});
  // Held from the lookup to the push, so the job cannot leave jobs_ through another holder of mu_
  // in between and the text is queued on a job that is still listed.
  std::lock_guard lock(mu_);
  auto it = jobs_.find(c.agent + "/" + c.args[0]);
  // Not live means either finished or unknown. The stored row tells them apart: 409 asks the
  // client to send a new message, 404 says the id never matched a job of this agent.
  if (it == jobs_.end()) {
    JobRow row;
    bool found = false;
    if (!store_.job(c.agent, c.args[0], row, found)) return internalError(*db_);
    if (!found) return errorAnswer({404, "not_found", "no job " + c.args[0]});
    return errorAnswer({409, "done", "that reply is finished: send a new message"});
  }
  Job& j = *it->second;
  // Stored before it is queued: if this fails, the job never sees a text that the history lacks.
  // It also has to come before the move on the next line, which empties text.
  if (!store_.addTurn(c.agent, j.chat, "user", text, now())) return internalError(*db_);
  j.says.push_back(std::move(text));
  changed_.notify_all();
  return jsonAnswer(200, {{"ok", true}, {"job", j.id}});
}

Response Host::cancel(const Request&, Call& c) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(c.agent + "/" + c.args[0]); it != jobs_.end()) {
    Job& j = *it->second;
    // A job working for a background task has a task row as well, so that is stopped too while it
    // is open. A failed read here does not end the request: the stop flag below is set regardless.
    if (!j.task.empty()) {
      TaskRow t;
      bool found = false;
      if (store_.task(c.agent, j.task, t, found) && found && isOpen(t.status))
        stopTaskLocked(c.agent, t);
    }
    // Only a request to stop: the answer goes out without waiting for the job to end, and the job
    // stays in jobs_ here.
    j.stop = true;
    changed_.notify_all();
    return jsonAnswer(200, {{"stopped", true}});
  }
  // Cancelling a reply that has already finished is no error; it answers 200 with stopped false,
  // and only an unknown id gets 404.
  JobRow row;
  bool found = false;
  if (!store_.job(c.agent, c.args[0], row, found)) return internalError(*db_);
  if (!found) return errorAnswer({404, "not_found", "no job " + c.args[0]});
  return jsonAnswer(200, {{"stopped", false}});
}

Response Host::approve(const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  std::string id;
  bool ok = true, always = false, async = false;
  if (auto e = stringField(body, "id", id)) return errorAnswer(*e);
  if (auto e = boolField(body, "ok", ok)) return errorAnswer(*e);
  if (auto e = boolField(body, "always", always)) return errorAnswer(*e);
  if (auto e = boolField(body, "async", async)) return errorAnswer(*e);
  if (id.empty()) return errorAnswer({400, "bad_request", "id must name an approval"});

  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    ApprovalRow a;
    bool found = false;
    if (!store_.approval(c.agent, id, a, found)) return internalError(*db_);
    // The state check makes an answer count once: a second click on the same approval finds it no
    // longer waiting and gets 404.
    if (!found || a.state != "waiting") {
      return errorAnswer({404, "not_found", "no approval " + id + " waits (expired or answered)"});
    }
    // Answering starts a job that writes in this chat, so it must not overlap a running reply.
    // Checked before anything is stored, so after a 409 the approval still waits and can be
    // answered again.
    if (runningReplyLocked(c.agent, a.chat)) {
      return errorAnswer({409, "busy", "409: a reply is still being written in chat " + a.chat});
    }
    // The answer and the lasting permission go into one transaction, so neither is committed
    // without the other. always has an effect only together with ok; a denial stores no
    // permission.
    Tx tx(*db_);
    bool changed = false;
    if (!tx.ok() || !store_.answerApproval(c.agent, id, ok ? "approved" : "denied", changed) ||
        (ok && always && !store_.allowTool(c.agent, allowKey(a.server, a.tool))) || !tx.commit()) {
      return internalError(*db_);
    }
    // A denial starts a job as well, told apart by approved. The job carries its own copy of the
    // approval row, as read before the answer was stored, so its state field still says waiting.
    job = std::make_shared<Job>();
    job->kind = Job::Kind::Approval;
    job->agent = c.agent;
    job->chat = a.chat;
    job->id = newId("j_", 8);
    job->approval = a;
    job->approved = ok;
    job->provider = "built-in";
    job->status = ok ? "running " + a.tool + "\u2026" : "noting your answer\u2026";
    if (job->id.empty()) return errorAnswer({500, "internal", "no randomness for an id"});
    if (auto e = startJobLocked(job)) return errorAnswer(*e);
  }
  return started(c.agent, job->chat, job->id, async);
}

Response Host::sessions(const Request&, Call& c) {
  std::vector<ChatRow> rows;
  {
    // Only the read needs the lock; the list is built afterwards from rows that belong to this
    // call.
    std::lock_guard lock(mu_);
    if (!store_.chats(c.agent, rows)) return internalError(*db_);
  }
  json list = json::array();
  for (const auto& row : rows) {
    json j = {{"id", row.id}, {"title", row.title}, {"updated", row.updated}};
    if (row.unread) j["unread"] = true;
    list.push_back(std::move(j));
  }
  return jsonAnswer(200, {{"sessions", list}});
}

Response Host::deleteSession(const Request&, Call& c) {
  const std::string& chat = c.args[0];
  if (!validChat(chat)) return badChat();
  std::lock_guard lock(mu_);
  bool found = false;
  if (!store_.chatExists(c.agent, chat, found)) return internalError(*db_);
  if (!found) return errorAnswer({404, "not_found", "no chat " + chat});
  // jobs_ holds the jobs of more than one agent, hence both comparisons. Background tasks of the
  // chat are flagged along with its reply, and this happens before the rows are deleted, all under
  // mu_, so a job that takes mu_ next finds its flag set.
  for (auto& [key, job] : jobs_) {
    if (job->agent == c.agent && job->chat == chat) job->stop = true;
  }
  changed_.notify_all();
  Tx tx(*db_);
  if (!tx.ok() || !store_.deleteChat(c.agent, chat) || !tx.commit()) return internalError(*db_);
  return jsonAnswer(200, {{"ok", true}, {"deleted", chat}});
}

Response Host::history(const Request& r, Call& c) {
  auto it = r.query.find("session");
  if (it == r.query.end() || it->second.empty()) {
    return errorAnswer({400, "bad_request", "give the chat: ?session=ID"});
  }
  const std::string& chat = it->second;
  if (!validChat(chat)) return badChat();
  std::vector<TurnRow> rows;
  {
    std::lock_guard lock(mu_);
    // Read and marked in one hold of mu_, so a turn that say adds cannot slip in between and count
    // as read without being in the answer.
    if (!store_.turns(c.agent, chat, rows) || !store_.markRead(c.agent, chat)) {
      return internalError(*db_);
    }
  }
  json turns = json::array();
  for (const auto& t : rows)
    turns.push_back({{"role", t.role}, {"content", t.content}, {"t", t.t}});
  return jsonAnswer(200, {{"session", chat}, {"turns", turns}});
}

Response Host::running(const Request&, Call& c) {
  std::vector<std::string> replying, withTasks;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) {
      // Jobs that work for a task are left out, since their chats are reported separately from the
      // stored open tasks. The search keeps a chat from being listed twice.
      if (job->agent == c.agent && job->task.empty() &&
          std::find(replying.begin(), replying.end(), job->chat) == replying.end()) {
        replying.push_back(job->chat);
      }
    }
    if (!store_.chatsWithOpenTasks(c.agent, withTasks)) return internalError(*db_);
  }
  // Sorted by chat id, so the order does not depend on how jobs_ is keyed, which is by agent and
  // job id.
  std::sort(replying.begin(), replying.end());
  return jsonAnswer(200, {{"sessions", replying}, {"tasks", withTasks}});
}

Response Host::chatRunning(const Request&, Call& c) {
  if (!validChat(c.args[0])) return badChat();
  std::lock_guard lock(mu_);
  auto job = runningReplyLocked(c.agent, c.args[0]);
  // An empty job id tells the client that no reply is being written; a chat that does not exist is
  // not reported as an error here.
  return jsonAnswer(200, {{"session", c.args[0]}, {"job", job ? job->id : ""}});
}

Response Host::chatApprovals(const Request&, Call& c) {
  if (!validChat(c.args[0])) return badChat();
  std::lock_guard lock(mu_);
  std::vector<ApprovalRow> waiting;
  // The reply's own (a task's are shown with the task).
  if (!store_.waitingApprovals(c.agent, c.args[0], "", waiting)) return internalError(*db_);
  json list = json::array();
  for (const auto& a : waiting) list.push_back(approvalJSON(a));
  return jsonAnswer(200, {{"session", c.args[0]}, {"approvals", std::move(list)}});
}

Response Host::tasks(const Request&, Call& c) {
  if (!validChat(c.args[0])) return badChat();
  std::lock_guard lock(mu_);
  // The list is the return value, so a failed read comes back through ok; an empty list alone just
  // means no tasks.
  bool ok = true;
  json list = tasksJSONLocked(c.agent, c.args[0], ok);
  if (!ok) return internalError(*db_);
  return jsonAnswer(200, {{"session", c.args[0]}, {"tasks", list}});
}

Response Host::stopTasks(const Request&, Call& c) {
  if (!validChat(c.args[0])) return badChat();
  std::lock_guard lock(mu_);
  std::vector<TaskRow> rows;
  if (!store_.tasks(c.agent, c.args[0], rows)) return internalError(*db_);
  int64_t dropped = 0;
  // One transaction spans the whole loop, and an error on any task returns before the commit.
  // Being declared after the lock, tx is destroyed before mu_ is released.
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  for (auto& t : rows) {
    // Closed tasks are neither touched nor counted: three rows with one of them closed give
    // dropped 2.
    if (!isOpen(t.status)) continue;
    if (!stopTaskLocked(c.agent, t)) return internalError(*db_);
    ++dropped;
  }
  if (!tx.commit()) return internalError(*db_);
  return jsonAnswer(200, {{"dropped", dropped}});
}

Response Host::dropTask(const Request&, Call& c) {
  if (!validChat(c.args[0])) return badChat();
  std::lock_guard lock(mu_);
  TaskRow t;
  bool found = false;
  if (!store_.task(c.agent, c.args[1], t, found)) return internalError(*db_);
  // The lookup goes by agent and task id alone, so the chat in the path is compared here. A task
  // of another chat gets the same 404 as one that is unknown or already closed.
  if (!found || t.chat != c.args[0] || !isOpen(t.status)) {
    return errorAnswer({404, "not_found", "chat " + c.args[0] + " has no open task " + c.args[1]});
  }
  if (!stopTaskLocked(c.agent, t)) return internalError(*db_);
  return jsonAnswer(200, {{"ok", true}, {"dropped", t.id}, {"session", t.chat}});
}

}  // namespace ozmd::agent
