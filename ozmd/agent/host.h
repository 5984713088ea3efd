#pragma once
// The hosted agents: every app of kind harness is a personal agent (a Zorbu) that answers
// the agent API at http://NAME.localhost:PORT/api/... and /files/work/..., each request
// behind the agent's password. The host has its own connection to the service's
// database and its own lock, so that agent requests never wait for the hosting API, and
// reply jobs run on threads of their own: no lock is held while a job works or waits.
//
// Adding a route: one row in the table of routes.cc, with a handler of type Handler.
// Adding a tool the agent can call (the shell, reminders): Host::addTool at start-up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/backoff.h"
#include "agent/store.h"
#include "agent/web.h"
#include "http/message.h"
#include "http/route.h"
#include "storage/db.h"

namespace ozmd::agent {

class Work;

struct HostConfig {
  std::function<int64_t()> now;            // Unix seconds; the system clock when empty
  std::chrono::milliseconds pace{40};      // between two words the built-in brain writes
  std::chrono::milliseconds second{1000};  // a second of a built-in task's work
  std::string version = "0.1.0";
  // The service-wide model that thinks for agents whose brain is on and who have no model
  // of their own (the community brain); without it the built-in brain answers.
  std::string llmBaseURL, llmModel, llmKey;
  std::chrono::seconds llmTimeout{120};  // the longest silence of a model server
  // Shell commands run only in a box; false when the operator accepted running them
  // without one (--no-sandbox).
  bool sandbox = true;
  // How much an agent's work folder may hold before ozmd writes no more into it.
  int64_t workFolderBytes = int64_t{1} << 30;
};

// What a route's handler gets.
struct Call {
  std::vector<std::string> args;  // the path shape's captures, in order
  std::string agent;              // the agent whose password the request carried
};

class Host;
struct ModelSetup;

// A handler of the agent API. It runs on an HTTP worker, never under the hosting
// service's lock, and only after the password was accepted for call.agent. It reads and
// writes through Host::withDb (short work only: nothing that waits runs inside) and
// answers with jsonAnswer / errorAnswer (http/message.h); a vanished job, task, schedule,
// approval or file is 404.
using Handler = Response (*)(Host&, const Request&, Call&);

// One call of a tool, as the tool's code gets it. Runs on the reply's own thread, with
// no lock held. The built-in brain calls two tools when they are registered:
//   "shell"   input: the command, to run in the work folder; the output is shown as is.
//   "remind"  input: {"in_minutes": N, "message": TEXT}, a reminder that runs TEXT as a
//             turn in `chat`; the output is the confirmation shown to the user.
struct ToolRun {
  std::string agent;
  std::string chat;            // the chat the call was made in
  std::filesystem::path work;  // the agent's work folder (made on first use)
  std::string input;
  const std::atomic<bool>* stop = nullptr;  // set when the reply is stopped
};

struct ToolOutput {
  std::string output;
  bool failed = false;
};

// A tool the agent may call while it writes a reply.
struct Tool {
  std::string server = "zorbu";  // shown in front of the tool's name in approvals
  bool needsApproval = true;     // a call waits for the user's OK (unless allowed always)
  // As a language model is told about the tool: what it does, and its arguments as a
  // JSON Schema (the tool's input is their JSON text; the shell's is the command itself).
  std::string description;
  json parameters;
  std::function<ToolOutput(const ToolRun&)> run;
};

// A reply being written, as a brain sees it. Every method is safe from the job's thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // What the agent is doing now (shown while nothing is written yet).
  virtual void status(std::string text) = 0;
  // Adds text to the reply; false once the reply was stopped (the brain ends then).
  virtual bool write(std::string_view text) = 0;
  // Waits one pace between words, or a task's seconds of work; false once the reply was
  // stopped.
  virtual bool pause() = 0;
  virtual bool workFor(int seconds) = 0;
  // Messages the user added while the reply is written, each once.
  virtual std::vector<std::string> said() = 0;
  // Calls a registered tool (server "zorbu") or a connector's tool (server: the
  // connector's name): runs it at once when it needs no OK (or was allowed for good),
  // otherwise records an approval the reply ends with. A missing tool fails.
  enum class Called { Ran, Waits, NoTool };
  virtual Called callTool(const std::string& tool, const std::string& input,
                          const std::string& detail, ToolOutput& out,
                          const std::string& server = "zorbu") = 0;
  // Starts a background task of the chat that reports back; its id.
  virtual std::string startTask(const std::string& brief, int seconds) = 0;
  virtual void fail(std::string error) = 0;
  virtual bool stopped() const = 0;
  // Set once the reply is stopped: requests made for the reply abort on it.
  virtual const std::atomic<bool>* stopFlag() const { return nullptr; }
};

// What the brain is asked to do.
struct Ask {
  std::string agent, chat, message;
  std::vector<std::string> attachments;
  std::string tz, lang;
  bool hasTool(std::string_view name) const;
  std::vector<std::string> tools;  // names of the registered tools
};

class Host {
 public:
  // Opens its own connection to DIR/ozmd.db (already migrated by the service) and ends
  // the jobs and tasks that were running when the service last stopped.
  static std::unique_ptr<Host> open(const std::filesystem::path& dataDir, HostConfig cfg,
                                    std::string& error);
  // Stops every job and waits for their threads.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The agent API's routes, for going through every one of them (the tests do).
  static RouteList routes();

  // A request for http://LABEL.localhost/api/... or /files/work/...; nullopt when LABEL
  // is no agent (the caller serves the app's site then).
  // The agent's web page ("/", "/assets/...") and its browser sessions are answered too.
  std::optional<Response> handle(const Request& r, std::string_view label);
  // The refusal of a request to an agent's API whose body is still unread: its
  // credentials are checked first, so that a stranger cannot make ozmd read a large body.
  std::optional<Response> beforeBody(const Request& r, std::string_view label);
  static bool isAgentPath(std::string_view path);
  // Whether LABEL names no agent, so that its agent paths are the app's site; with
  // cachedOnly nothing is read, and a name not yet known is not said to be none. Names
  // found to be no agent are remembered until agentsChanged.
  bool notAnAgent(std::string_view label, bool cachedOnly);
  // Called once a change that may have made an agent is committed: what notAnAgent
  // remembers is dropped.
  void agentsChanged();

  // For the modules.
  int64_t now() const;
  const HostConfig& config() const { return cfg_; }
  // The work folder, shell, schedules and settings (work.h).
  Work& work() { return *work_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  std::filesystem::path workDir(const std::string& agent) const;
  // Runs fn with mu_ held: fn must not call back into anything here that takes it.
  template <class F>
  auto withDb(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(*db_, store_);
  }
  void addTool(std::string name, Tool tool);
  std::map<std::string, Tool> tools() const;
  // The same, for a caller that holds the host's lock (withDb and its kin).
  const std::map<std::string, Tool>& toolsLocked() const { return tools_; }
  // Stops every job of an agent whose app was deleted (its rows went with the app).
  void forget(const std::string& agent);
  // Starts a reply to message in chat, as if the user had sent it (schedules use this);
  // 409 while the chat is busy.
  Fail startTurn(const std::string& agent, const std::string& chat, const std::string& message,
                 std::string& job);

  // The route handlers of this module (chat.cc, host.cc).
  Response status(const Request& r, Call& c);
  Response chat(const Request& r, Call& c);
  Response jobState(const Request& r, Call& c);
  Response say(const Request& r, Call& c);
  Response cancel(const Request& r, Call& c);
  Response approve(const Request& r, Call& c);
  Response sessions(const Request& r, Call& c);
  Response deleteSession(const Request& r, Call& c);
  Response history(const Request& r, Call& c);
  Response running(const Request& r, Call& c);
  Response chatRunning(const Request& r, Call& c);
  // The approvals a chat's reply waits for, so that a page opened later can show them.
  Response chatApprovals(const Request& r, Call& c);
  Response tasks(const Request& r, Call& c);
  Response stopTasks(const Request& r, Call& c);
  Response dropTask(const Request& r, Call& c);
  // /api/web/session: a browser signs in with the password, reads its session (for its
  // CSRF token after a reload), or signs out.
  Response webSession(const Request& r, Call& c);

  // Waits until no job runs (tests and the synchronous form of /api/chat).
  bool waitJob(const std::string& agent, const std::string& job, std::chrono::milliseconds most);

 private:
  struct Job;
  class JobReply;
  friend class JobReply;

  Host(std::unique_ptr<Db> db, std::filesystem::path dataDir, HostConfig cfg);
  Response route(const Request& r, const std::string& agent);
  // The refusal of a request that carries neither the agent's password nor a session of
  // a browser signed in to it (whose requests that change something must come with the
  // session's CSRF token from the agent's own site); nullopt when it may go on.
  std::optional<Response> refused(const Request& r, const std::string& agent,
                                  const std::string& salt, const std::string& digest);
  // The check of a password given for agent (salt and digest: its stored credentials),
  // slowed down per client address; nullopt when it is right.
  std::optional<Response> wrongPassword(const Request& r, const std::string& agent,
                                        const std::string& salt, const std::string& digest,
                                        const std::string& given);
  // The agent's stored password (salt and digest); found is false for no agent.
  bool credentials(const std::string& agent, std::string& salt, std::string& digest, bool& found);
  // credentials, with what notAnAgent remembers: a name known to be no agent is not
  // looked up again, and one found to be none is remembered.
  bool lookUp(const std::string& agent, std::string& salt, std::string& digest, bool& found);
  // The answer of a row of the open table (routes.cc); nullopt when none has the path.
  std::optional<Response> openRoute(const Request& r, const std::string& agent);
  static bool isOpenRoute(const Request& r);

  // Jobs (chat.cc). Called with mu_ held.
  Fail roomLocked(const std::string& agent);
  Fail startJobLocked(std::shared_ptr<Job> job);
  std::shared_ptr<Job> runningReplyLocked(const std::string& agent, const std::string& chat);
  json tasksJSONLocked(const std::string& agent, const std::string& chat, bool& ok);
  json taskJSONLocked(const std::string& agent, const TaskRow& t, bool& ok);
  bool stopTaskLocked(const std::string& agent, TaskRow& t);
  // These take mu_ themselves.
  Fail startReply(const std::string& agent, Ask ask, std::string& job);
  Response started(const std::string& agent, const std::string& chat, const std::string& job,
                   bool async);
  // The registered tools that the agent's owner left on (settings' tools.NAME), with the
  // settings document they were read from. Called with mu_ held.
  std::vector<std::string> toolsOnLocked(const std::string& agent, json& settings);
  // The job's thread; it and the three below take mu_ themselves, around short work only.
  void runJob(std::shared_ptr<Job> job);
  void runApproval(Job& job, Reply& reply, const ModelSetup* model);
  bool chatHistory(const Job& job, const std::string& system, json& messages);
  void finishJob(Job& job);
  std::string newId(std::string_view prefix, size_t bytes);

  // Also guards each running Job's state (job.h). A leaf: only SQLite's write lock is
  // waited for under it. Taken after the service's mu_ (an app's deletion), never before.
  mutable std::mutex mu_;
  std::condition_variable changed_;  // a job wrote, ended, or was asked to stop
  std::unique_ptr<Db> db_;           // guarded by mu_
  AgentStore store_;                 // guarded by mu_
  std::filesystem::path dataDir_;
  HostConfig cfg_;
  // Wrong passwords per client address; has its own lock (a leaf).
  PasswordBackoff backoff_;
  // Browsers signed in to the web page; has its own lock (a leaf).
  WebSessions web_;
  // Names with no agent, as credentials last found (at most kMaxNoAgents, then dropped
  // whole), and the count of agentsChanged calls, which a lookup that began before one
  // must not fill the set after. A leaf.
  std::mutex noAgentMu_;
  std::unordered_set<std::string> noAgent_;  // guarded by noAgentMu_
  uint64_t agentsGeneration_ = 0;            // guarded by noAgentMu_
  std::map<std::string, Tool> tools_;        // guarded by mu_
  // Running jobs by "agent/job"; a finished job is read from the database. Guarded by mu_.
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  int threads_ = 0;       // job threads still running, guarded by mu_
  bool closing_ = false;  // guarded by mu_
  // Set in open(), ended in ~Host once no job thread is left.
  std::unique_ptr<Work> work_;
};

// Makes the agent of a harness app when it has none yet: a new random password, kept
// only as a salted digest. password is left empty when the agent already existed.
// Runs on the caller's connection and transaction (the deploy's).
bool provision(Db& db, const std::string& agent, int64_t now, std::string& password);

}  // namespace ozmd::agent
