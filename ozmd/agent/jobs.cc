// Reply jobs, background tasks and approvals. A job runs on a thread of its own; the host's
// lock is taken only around reads and writes of the job's state and the database, never
// while the job works, calls a tool or waits.

#include <thread>

#include "agent/brain.h"
#include "agent/host.h"
#include "agent/job.h"
#include "agent/llm.h"
#include "agent/work.h"
#include "cli/json_read.h"
#include "cli/text.h"

namespace ozmd::agent {

namespace {

constexpr size_t kMaxChatId = 64;
// How long a request that wants the reply itself may hold its HTTP worker, see started().
constexpr auto kSyncWait = std::chrono::minutes(10);
// Replies, approvals and tasks count alike, since each holds a thread.
constexpr size_t kMaxJobsPerAgent = 32;
// For all agents together: sixteen agents at their own limit of 32 fill it.
constexpr size_t kMaxJobs = 512;

// The text on one line of at most width characters: the chat's title.
std::string oneLine(std::string_view text, size_t width) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    // A run of white space is only remembered, and written as one blank before the next visible
    // character. So blanks at both ends vanish: "  a \n b " becomes "a b".
    if (ozcli::isASCIISpace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  size_t chars = 0, i = 0;
  for (; i < out.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut always
    // falls before a whole character. With width 3, "naïve" stops at the v, byte 4, and gives
    // "naï" and the ellipsis, which comes on top of the width.
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && ++chars > width) break;
  }
  if (i < out.size()) {
    out.resize(i);
    out += "\u2026";
  }
  return out;
}

// Members that would say nothing are left out: server for the agent's own tools, output when
// empty, failed when the call went well.
json stepJSON(const std::string& server, const std::string& tool, const std::string& input,
              const ToolOutput& out) {
  json step = {{"tool", tool}, {"input", input}};
  if (server != "zorbu" && !server.empty()) step["server"] = server;
  if (!out.output.empty()) step["output"] = out.output;
  if (out.failed) step["failed"] = true;
  return step;
}

}  // namespace

json approvalJSON(const ApprovalRow& a) {
  json j = {{"id", a.id}, {"server", a.server}, {"tool", a.tool}};
  if (!a.detail.empty()) j["detail"] = a.detail;
  return j;
}

bool validChat(std::string_view id) {
  if (id.empty() || id.size() > kMaxChatId) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool isOpen(std::string_view status) { return status == "queued" || status == "running"; }

// The name an "always allow" is kept under: a connector's tools apart from the agent's own.
std::string allowKey(const std::string& server, const std::string& tool) {
  // The tool "search" of a connector "docs" is kept as "docs/search", so allowing it does not
  // allow a tool "search" of the agent itself.
  return server.empty() || server == "zorbu" ? tool : server + "/" + tool;
}

// ---- the reply as a brain writes it ---------------------------------------------------

class Host::JobReply final : public Reply {
 public:
  // Both are plain references: runJob holds the job's shared_ptr for as long as this object lives,
  // and ~Host waits for that thread.
  JobReply(Host& h, Job& j) : h_(h), j_(j) {}

  // For a task the text also goes into its row as progress, but only while the row says running: a
  // task that was dropped meanwhile must not be written over.
  void status(std::string text) override {
    std::lock_guard lock(h_.mu_);
    j_.status = text;
    if (!j_.task.empty()) {
      TaskRow t;
      bool found = false;
      if (h_.store_.task(j_.agent, j_.task, t, found) && found && t.status == "running") {
        t.progress = std::move(text);
        t.updated = h_.now();
        h_.store_.updateTask(j_.agent, t);
      }
    }
    h_.changed_.notify_all();
  }

  bool write(std::string_view text) override {
    // Text that comes after the stop is thrown away; what was written before it stays in partial,
    // and finishJob stores it.
    if (j_.stop) return false;
    std::lock_guard lock(h_.mu_);
    j_.partial += text;
    h_.changed_.notify_all();
    return true;
  }

  bool pause() override { return waitFor(h_.cfg_.pace); }
  // The unit comes from the configuration: workFor(3) waits three seconds with the default of 1000
  // ms, and not at all with 0.
  bool workFor(int seconds) override { return waitFor(h_.cfg_.second * seconds); }

  std::vector<std::string> said() override {
    std::lock_guard lock(h_.mu_);
    // Takes the messages and leaves an empty list in one step under the lock, so that none is
    // handed out twice or lost.
    return std::exchange(j_.says, {});
  }

  // Finds the tool, settles whether it may run, then runs it and records the step. The lock is
  // held for the second part and the recording, but not while the tool runs.
  Called callTool(const std::string& name, const std::string& input, const std::string& detail,
                  ToolOutput& out, const std::string& server) override {
    Tool tool;
    bool connector = server != "zorbu";
    // Connectors are read from the database, which takes the lock itself.
    if (connector && !h_.work_->connectorTool(j_.agent, server, name, tool)) return Called::NoTool;
    {
      std::lock_guard lock(h_.mu_);
      if (!connector) {
        auto it = h_.tools_.find(name);
        if (it == h_.tools_.end()) return Called::NoTool;
        // A copy, since the tool runs after the lock is released and addTool may replace the entry
        // meanwhile.
        tool = it->second;
      }
      bool allowed = !tool.needsApproval;
      // When the standing permission cannot be read, the call counts as not allowed, so a storage
      // error leads to a question and not to a run.
      if (!allowed && !h_.store_.toolAllowed(j_.agent, allowKey(tool.server, name), allowed)) {
        allowed = false;
      }
      if (!allowed) {
        // The whole input is stored, because the approved call is run later by another job, in
        // runApproval, from this row alone.
        ApprovalRow a{h_.newId("a_", 4), j_.chat, j_.task, tool.server, name, detail, input,
                      "waiting",         h_.now()};
        if (a.id.empty() || !h_.store_.addApproval(j_.agent, a)) {
          // Set directly, since fail() would take mu_ a second time and deadlock.
          j_.error = "could not record the approval";
          return Called::NoTool;
        }
        j_.approvals.push_back(approvalJSON(a));
        return Called::Waits;
      }
      j_.status = "running " + name + "\u2026";
      h_.changed_.notify_all();
    }
    // No lock here: a tool may take long, and one that uses withDb would deadlock under mu_. The
    // pointer to stop lets it end early when the reply is stopped.
    out = tool.run(ToolRun{j_.agent, j_.chat, h_.workDir(j_.agent), input, &j_.stop});
    std::lock_guard lock(h_.mu_);
    j_.steps.push_back(stepJSON(tool.server, name, input, out));
    j_.toolTurns.emplace_back(name, input);
    return Called::Ran;
  }

  // Returns the task's id even when its job could not start: the row then says failed, so the chat
  // has something to show. An empty id means that not even the row was stored.
  std::string startTask(const std::string& brief, int seconds) override {
    std::lock_guard lock(h_.mu_);
    auto job = std::make_shared<Job>();
    job->kind = Job::Kind::Task;
    job->agent = j_.agent;
    job->chat = j_.chat;
    job->id = h_.newId("j_", 8);
    job->task = h_.newId("t_", 4);
    job->brief = brief;
    job->seconds = seconds;
    int64_t t = h_.now();
    // The row must exist as queued before the thread starts, since runJob turns only a queued row
    // into a running one. The new thread waits for mu_, which is held until this method returns.
    TaskRow row{job->task, j_.chat, brief, "queued", "", "", job->id, t, t};
    if (job->id.empty() || job->task.empty() || !h_.store_.addTask(j_.agent, row)) return "";
    if (h_.startJobLocked(job)) {
      row.status = "failed";
      row.result = "the task could not be started";
      h_.store_.updateTask(j_.agent, row);
    }
    return job->task;
  }

  void fail(std::string error) override {
    std::lock_guard lock(h_.mu_);
    j_.error = std::move(error);
  }

  bool stopped() const override { return j_.stop; }
  const std::atomic<bool>* stopFlag() const override { return &j_.stop; }

 private:
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(h_.mu_);
    if (d.count() > 0) {
      // All jobs share changed_, so a wake-up may be about another job. The condition lets the
      // wait go on until the time is over, this job is stopped or the host closes.
      h_.changed_.wait_for(lock, d, [&] { return j_.stop.load() || h_.closing_; });
    }
    return !j_.stop;
  }

  Host& h_;
  Job& j_;
};

// ---- jobs ---------------------------------------------------------------------------

Fail Host::roomLocked(const std::string& agent) {
  // startReply asks this before it stores anything, and startJobLocked asks it for every job.
  if (closing_) return ApiError{503, "closing", "ozmd is stopping"};
  // Each job holds a thread while it runs: one agent cannot take them all.
  size_t mine = 0;
  // Each match adds one. An agent with 31 jobs may start one more; with 32 it gets 429.
  for (const auto& [key, other] : jobs_) mine += other->agent == agent;
  if (mine >= kMaxJobsPerAgent || jobs_.size() >= kMaxJobs) {
    return ApiError{429, "busy",
                    "busy: " + std::to_string(mine) +
                        " replies and tasks are running, stop some (zorbu stop) or wait"};
  }
  return std::nullopt;
}

// Nullopt means that the thread runs. On an error the job is neither in jobs_ nor counted in
// threads_, and the caller has to deal with the rows it wrote itself.
Fail Host::startJobLocked(std::shared_ptr<Job> job) {
  if (auto e = roomLocked(job->agent)) return e;
  if (!store_.addJob(job->agent, job->id, job->chat, job->task, now())) {
    return ApiError{500, "internal", "storage error"};
  }
  // Entered and counted before the thread exists, so that ~Host cannot miss it and the thread's
  // own countdown never comes first.
  jobs_[job->key()] = job;
  ++threads_;
  try {
    std::thread([this, job] { runJob(job); }).detach();
  } catch (const std::exception&) {
    // std::thread throws when the system gives no thread. The steps above are taken back and the
    // stored job is closed, or it would look like a running one until the next start of the
    // service.
    --threads_;
    jobs_.erase(job->key());
    store_.finishJob(job->agent, job->id, "failed", "", now());
    return ApiError{503, "busy", "no thread for the reply, try again shortly"};
  }
  return std::nullopt;
}

std::shared_ptr<Host::Job> Host::runningReplyLocked(const std::string& agent,
                                                    const std::string& chat) {
  for (const auto& [key, job] : jobs_) {
    // Tasks carry a task id and do not keep the chat busy; an approval's job without one does,
    // just like a reply.
    if (job->agent == agent && job->chat == chat && job->task.empty()) return job;
  }
  return nullptr;
}

// Reads what the agent may use, picks the brain, lets it write through reply and stores the
// outcome. Whatever goes wrong in between ends up as the job's error, so that finishJob still
// runs.
void Host::runJob(std::shared_ptr<Job> job) {
  JobReply reply(*this, *job);
  try {
    std::string brain;
    std::vector<std::string> tools;
    {
      std::lock_guard lock(mu_);
      store_.brain(job->agent, brain);
      json settings;
      tools = toolsOnLocked(job->agent, settings);
      if (job->kind == Job::Kind::Task) {
        TaskRow t;
        bool found = false;
        // A task that was dropped before its thread got here is no longer queued and keeps its
        // status.
        if (store_.task(job->agent, job->task, t, found) && found && t.status == "queued") {
          t.status = "running";
          t.updated = now();
          store_.updateTask(job->agent, t);
        }
      }
    }
    bool builtin = brain == "community";
    ModelSetup model;
    bool hasModel = false;
    job->ask.tools = tools;
    bool readable = work_->modelSetup(job->agent, builtin, job->ask, model, hasModel);
    if (!readable) reply.fail("cannot read the agent's settings");
    if (hasModel) {
      std::lock_guard lock(mu_);
      job->provider = modelLabel(model.endpoint);
    }
    // With unreadable settings no brain is started; the job goes straight to finishJob with the
    // error set above.
    if (readable) switch (job->kind) {
        case Job::Kind::Message:
          if (hasModel) {
            json messages;
            if (chatHistory(*job, model.system, messages))
              modelReply(model, messages, reply);
            else
              reply.fail("cannot read the chat's history");
          } else if (builtin) {
            job->provider = "built-in";
            builtinReply(job->ask, reply);
          } else {
            reply.fail(
                "no language model is set up and the built-in brain is off: add a model key "
                "with `zorbu keys set PROVIDER`, or switch the built-in brain on with `ozm brain "
                "on`");
          }
          break;
        case Job::Kind::Task:
          if (hasModel) {
            // A task works on its own: it starts no further tasks.
            std::erase_if(model.tools, [](const ModelTool& t) { return t.task; });
            // The task's conversation starts fresh: the model gets the brief, not the chat's
            // history.
            json messages =
                json::array({{{"role", "system"}, {"content", model.system}},
                             {{"role", "user"},
                              {"content",
                               "Work on this as a background task, then report what you did and "
                               "found: " +
                                   job->brief}}});
            modelReply(model, messages, reply);
          } else {
            job->provider = "built-in";
            builtinTask(job->brief, job->seconds, reply);
          }
          break;
        case Job::Kind::Approval:
          runApproval(*job, reply, hasModel ? &model : nullptr);
          break;
      }
  } catch (const std::exception& e) {
    // An exception that left the thread's function would end the whole process, so it becomes the
    // error of this one reply.
    reply.fail(std::string("internal error: ") + e.what());
  }
  finishJob(*job);
  std::lock_guard lock(mu_);
  // Only after finishJob, because ~Host takes the host apart once this reaches 0. The notification
  // goes out with the lock still held, as a waiting destructor could otherwise destroy changed_
  // first.
  --threads_;
  changed_.notify_all();
}

// The user's message is already among the turns, since startReply commits it before the job
// starts.
bool Host::chatHistory(const Job& job, const std::string& system, json& messages) {
  std::vector<TurnRow> turns;
  std::lock_guard lock(mu_);
  if (!store_.turns(job.agent, job.chat, turns)) return false;
  messages = chatMessages(system, turns);
  return true;
}

// Carries on after the user answered a waiting call. A refusal is only reported; a consent runs
// the stored input, and the outcome goes to the model, or to the built-in report when model is
// null.
void Host::runApproval(Job& job, Reply& reply, const ModelSetup* model) {
  const ApprovalRow& a = job.approval;
  json history;
  // Read before the tool runs, so that a failure here ends the job with nothing done. The tool's
  // result is therefore not in the history and is passed along separately.
  if (model && !chatHistory(job, model->system, history)) {
    reply.fail("cannot read the chat's history");
    return;
  }
  if (!job.approved) {
    if (model) {
      modelAfterApproval(*model, history, a, false, {}, reply);
      return;
    }
    reply.write("OK, I did not run " + a.tool + (a.detail.empty() ? "" : ": " + a.detail) + ".");
    return;
  }
  Tool tool;
  bool connector = !a.server.empty() && a.server != "zorbu";
  if (connector && !work_->connectorTool(job.agent, a.server, a.tool, tool)) {
    reply.fail("the connector " + a.server + " is not available here any more");
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!connector) {
      auto it = tools_.find(a.tool);
      if (it == tools_.end()) {
        // Set without fail(), which would take the lock held here.
        job.error = "the tool " + a.tool + " is not available here any more";
        return;
      }
      tool = it->second;
    }
    job.status = "running " + a.tool + "\u2026";
    changed_.notify_all();
  }
  ToolOutput out = tool.run(ToolRun{job.agent, job.chat, workDir(job.agent), a.input, &job.stop});
  {
    std::lock_guard lock(mu_);
    job.steps.push_back(stepJSON(tool.server, a.tool, a.input, out));
    job.toolTurns.emplace_back(a.tool, a.input);
  }
  if (model) {
    modelAfterApproval(*model, history, a, true, out, reply);
    return;
  }
  builtinToolReport(a.tool, a.input, out, reply);
}

// Stores the task's end, the turns, the result and the chat's time in one transaction, then takes
// the job out of jobs_. From that moment the database is the only place to read it from.
void Host::finishJob(Job& job) {
  std::lock_guard lock(mu_);
  int64_t t = now();
  bool stopped = job.stop.load();
  json result = {{"session", job.chat}, {"reply", job.partial}, {"steps", job.steps}};
  if (!job.provider.empty()) result["provider"] = job.provider;
  if (!job.approvals.empty()) result["approvals"] = job.approvals;
  if (!job.error.empty()) result["error"] = job.error;
  if (stopped) result["stopped"] = true;

  Tx tx(*db_);
  bool ok = tx.ok();
  if (ok && !job.task.empty()) {
    TaskRow task;
    bool found = false;
    ok = store_.task(job.agent, job.task, task, found);
    // A task that stopTaskLocked already marked dropped is not open any more and stays as it is.
    if (ok && found && isOpen(task.status)) {
      // A stop outweighs an error: a stopped task that also failed is dropped, though its result
      // still shows the error.
      task.status = stopped ? "dropped" : job.error.empty() ? "done" : "failed";
      task.progress.clear();
      task.result = job.error.empty() ? job.partial : job.error;
      task.updated = t;
      ok = store_.updateTask(job.agent, task);
    }
  }
  // Tool calls go before the assistant's text, the order in which a later job reads them back. A
  // shell call of ls is kept as "shell ls".
  for (const auto& [tool, input] : job.toolTurns) {
    ok = ok && store_.addTurn(job.agent, job.chat, "tool", tool + " " + input, t);
  }
  if (ok && !job.partial.empty()) {
    ok = store_.addTurn(job.agent, job.chat, "assistant", job.partial, t);
  }
  if (ok) {
    // Read after the update above, so that the list shows this job's own task in its final state.
    result["tasks"] = tasksJSONLocked(job.agent, job.chat, ok);
    ok = ok &&
         store_.finishJob(job.agent, job.id, job.error.empty() ? "done" : "failed",
                          ozcli::encodeJSON(result, ozcli::JsonStyle::Compact), t) &&
         store_.touchChat(job.agent, job.chat, t, true) && tx.commit();
  }
  if (!ok) {
    // The chat may have been deleted meanwhile; then there is nothing left to keep.
    bool chat = false;
    if (store_.chatExists(job.agent, job.chat, chat) && chat) {
      std::fprintf(stderr, "ozmd: storage error: %s\n", db_->error().c_str());
    }
  }
  // Done even when storing failed, or the chat would stay busy and waitJob would wait in vain. The
  // reference stays valid, because runJob still holds the job.
  jobs_.erase(job.key());
  changed_.notify_all();
}

json Host::taskJSONLocked(const std::string& agent, const TaskRow& t, bool& ok) {
  json j = {{"id", t.id}, {"brief", t.brief}, {"status", t.status}};
  if (!t.progress.empty()) j["progress"] = t.progress;
  if (!t.result.empty()) j["result"] = t.result;
  if (!t.job.empty()) j["job"] = t.job;
  j["created"] = t.created;
  j["updated"] = t.updated;
  std::vector<ApprovalRow> waiting;
  // Once ok is false nothing more is read, and the JSON of this and the remaining tasks is
  // incomplete. Callers must look at ok before they use it.
  ok = ok && store_.waitingApprovals(agent, t.chat, t.id, waiting);
  if (!waiting.empty()) {
    json list = json::array();
    for (const auto& a : waiting) list.push_back(approvalJSON(a));
    j["approvals"] = list;
  }
  return j;
}

json Host::tasksJSONLocked(const std::string& agent, const std::string& chat, bool& ok) {
  std::vector<TaskRow> rows;
  ok = ok && store_.tasks(agent, chat, rows);
  json list = json::array();
  for (const auto& t : rows) list.push_back(taskJSONLocked(agent, t, ok));
  return list;
}

// The row is marked first: finishJob then finds it closed and leaves it alone. If the row cannot
// be written, the job is not stopped either.
bool Host::stopTaskLocked(const std::string& agent, TaskRow& t) {
  t.status = "dropped";
  t.progress.clear();
  t.updated = now();
  if (!store_.updateTask(agent, t)) return false;
  // No entry means that the task's job has already ended, so there is nothing to stop.
  if (auto it = jobs_.find(agent + "/" + t.job); it != jobs_.end()) {
    it->second->stop = true;
    changed_.notify_all();
  }
  return true;
}

// True once the job is not in jobs_, which also holds for an id that never ran; false when the
// time ran out first.
bool Host::waitJob(const std::string& agent, const std::string& job,
                   std::chrono::milliseconds most) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, most, [&] { return !jobs_.contains(agent + "/" + job); });
}

// ---- starting replies ---------------------------------------------------------------

Fail Host::startReply(const std::string& agent, Ask ask, std::string& jobId) {
  // Held from the busy test until the job is in jobs_, so that two requests cannot both find the
  // chat free.
  std::lock_guard lock(mu_);
  if (runningReplyLocked(agent, ask.chat)) {
    return ApiError{409, "busy", "409: a reply is still being written in chat " + ask.chat};
  }
  // Before the message is stored, or a refusal for lack of room would leave a question in the
  // history that nobody answers.
  if (auto e = roomLocked(agent)) return e;
  auto job = std::make_shared<Job>();
  job->kind = Job::Kind::Message;
  job->agent = agent;
  job->chat = ask.chat;
  job->id = newId("j_", 8);
  if (job->id.empty()) return ApiError{500, "internal", "no randomness for an id"};
  job->status = "thinking\u2026";
  // Each attachment becomes a line of its own: "look" with a.png is stored as "look", a line break
  // and "[attached: a.png]".
  std::string content = ask.message;
  for (const auto& a : ask.attachments)
    content += (content.empty() ? "" : "\n") + ("[attached: " + a + "]");
  int64_t t = now();
  std::string title = oneLine(ask.message.empty() ? content : ask.message, 60);
  Tx tx(*db_);
  // Committed before the job starts, because a model's job reads the conversation, this message
  // included, back from the database.
  if (!tx.ok() || !store_.ensureChat(agent, ask.chat, title, t) ||
      !store_.addTurn(agent, ask.chat, "user", content, t) ||
      !store_.touchChat(agent, ask.chat, t, false) || !tx.commit()) {
    return ApiError{500, "internal", "storage error"};
  }
  // Moved only now, since the content and the title above were taken from it. The agent is then
  // set from the caller's argument, whatever ask carried.
  job->ask = std::move(ask);
  job->ask.agent = agent;
  if (auto e = startJobLocked(job)) return e;
  jobId = job->id;
  return std::nullopt;
}

Fail Host::startTurn(const std::string& agent, const std::string& chat, const std::string& message,
                     std::string& job) {
  // This way in has no route handler before it, so the chat id is checked here.
  if (!validChat(chat)) return ApiError{400, "bad_session", "not a chat id"};
  Ask ask;
  ask.chat = chat;
  ask.message = message;
  return startReply(agent, std::move(ask), job);
}

// The answer of a request that started a job: its id, or with async false the reply.
Response Host::started(const std::string& agent, const std::string& chat, const std::string& job,
                       bool async) {
  if (async) return jsonAnswer(200, {{"job", job}, {"session", chat}});
  // The outcome does not matter: the state read next shows whether there is a result.
  waitJob(agent, job, kSyncWait);
  Call c{{job}, agent};
  // Calls the handler directly, with the job id where the route would have put its capture, so
  // both ways of asking give the same result.
  Response state = jobState(Request{}, c);
  auto parsed = ozcli::parseJSON(state.body);
  if (state.status != 200 || !parsed) return state;
  json reply = ozcli::jsonMemberOrNull(*parsed, "result");
  // No result yet, so the caller gets the id, as with async, and can ask again later.
  if (!reply.is_object()) return jsonAnswer(200, {{"job", job}, {"session", chat}});
  reply["job"] = job;
  return jsonAnswer(200, reply);
}

}  // namespace ozmd::agent
