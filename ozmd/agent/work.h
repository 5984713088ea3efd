#pragma once
// The agent API's work folder, shell, schedules and settings routes, and the tools
// (tools.cc) and scheduler they give the agent core: the glue between agent::Host and the
// modules files, shell, schedules and settings.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/files.h"
#include "agent/mcp.h"
#include "agent/oauth.h"
#include "agent/settings.h"
#include "agent/shell.h"
#include "http/message.h"

namespace ozmd::agent {

class Host;
struct Call;
struct Ask;
struct ModelSetup;
struct Tool;

class Work {
 public:
  // Creates the tables, opens the key vault of dataDir, registers the "shell" and "remind"
  // tools with host and starts the scheduler (unless startScheduler is false: tests fire
  // schedules with tick()).
  static std::unique_ptr<Work> open(agent::Host& host, const std::filesystem::path& dataDir,
                                    bool startScheduler, std::string& error);
  // Stops the scheduler and the background work and waits for them, then ends the
  // connectors' sessions.
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  // How agent shell commands run on this machine, for --help and the start: boxed, or
  // not at all unless wanted is false (bubblewrap is tried once per process).
  static std::string sandboxNote(bool wanted);
  // Why no command may run here ("" when they may): a box is wanted but none works.
  std::string shellRefusal() const;

  // Starts the schedules due by the host's clock; false on a storage failure.
  bool tick();

  // The model that thinks for agent, its prompt and its tools (those of ask.tools, the
  // background task, the connectors'): the agent's own provider, else the service's
  // community model when brainOn. found is false when neither is there. False on a
  // storage failure.
  bool modelSetup(const std::string& agent, bool brainOn, const agent::Ask& ask,
                  agent::ModelSetup& out, bool& found);
  // A connector's tool as a tool the agent can call; false when there is none such.
  bool connectorTool(const std::string& agent, const std::string& connector,
                     const std::string& tool, agent::Tool& out);
  // Ends the sessions of a deleted agent's connectors (in the background: called with the
  // service's lock held).
  void forget(const std::string& agent);
  // The agent's settings document as GET /api/settings answers it (active models, skills,
  // the tools its owner left on); db is the host's: called with the host's mu_ held.
  bool document(Db& db, const std::string& agent, json& out) const;

  // Route handlers (rows of agent/routes.cc).
  static Response shell(agent::Host& h, const Request& r, agent::Call& c);
  static Response upload(agent::Host& h, const Request& r, agent::Call& c);
  static Response file(agent::Host& h, const Request& r, agent::Call& c);
  // GET /api/files?path=P: one folder of the work folder, for browsing it.
  static Response listFiles(agent::Host& h, const Request& r, agent::Call& c);
  static Response schedules(agent::Host& h, const Request& r, agent::Call& c);
  static Response addSchedule(agent::Host& h, const Request& r, agent::Call& c);
  static Response removeSchedule(agent::Host& h, const Request& r, agent::Call& c);
  static Response settings(agent::Host& h, const Request& r, agent::Call& c);
  static Response saveSettings(agent::Host& h, const Request& r, agent::Call& c);
  static Response keys(agent::Host& h, const Request& r, agent::Call& c);
  static Response skill(agent::Host& h, const Request& r, agent::Call& c);
  static Response addSkill(agent::Host& h, const Request& r, agent::Call& c);
  static Response removeSkill(agent::Host& h, const Request& r, agent::Call& c);
  static Response addConnector(agent::Host& h, const Request& r, agent::Call& c);
  static Response removeConnector(agent::Host& h, const Request& r, agent::Call& c);
  // POST /api/mcp/{name}/signin: the authorization address of an OAuth connector's sign-in.
  static Response signIn(agent::Host& h, const Request& r, agent::Call& c);
  // GET /oauth/callback: public (the browser comes back from the authorization server
  // without the page's cookie); the single-use state is what admits it, and it must be
  // one begun for c.agent.
  static Response oauthCallback(agent::Host& h, const Request& r, agent::Call& c);

 private:
  Work(agent::Host& host, std::filesystem::path dataDir, std::unique_ptr<KeyVault> vault);
  // The agent's work folder, its writes held to the folder's budget.
  WorkDir folder(const std::string& agent);
  // Gives the host the tools a model may call: shell, remind, read_file, write_file and
  // read_skill (tools.cc).
  void addTools();
  ShellRunner runner(const std::string& agent, ShellLimits limits = {}) const;
  // Answers with the settings document after change (none: as it is); a refused change
  // is answered with its refusal and changes nothing.
  static Response settingsAfter(Host& h, const std::string& agent,
                                const std::function<Fail(Settings&, const ConfigContext&)>& change);
  // Takes the host's mu_ (for its tools): never called with it held.
  ConfigContext context() const;
  ConfigContext context(const std::map<std::string, agent::Tool>& tools) const;
  void schedulerLoop();
  // Runs fn on a thread of its own; false (and fn not run) when as many already run or
  // ozmd stops. fn ends soon once stop_ is set.
  bool inBackground(std::function<void()> fn);
  // Shows the agent's connectors still connecting as such in its settings document;
  // called with the host's mu_ held (it guards connecting_).
  void markConnecting(const std::string& agent, json& doc) const;
  // Connects a connector that was added, then saves its tools or the error, unless it was
  // removed or added again meanwhile; keeps its session.
  void finishConnecting(const std::string& agent, ConnectorRow row, uint64_t generation);
  // Ends sessions (requests: never with a lock held).
  static void end(const std::vector<std::shared_ptr<McpClient>>& sessions);
  // A client of the connector's server; an OAuth connector's renews its token (and is
  // given a fresh one first when the one it has is about to expire).
  std::shared_ptr<McpClient> mcpClient(const std::string& agent, const ConnectorRow& row);
  // A new access token for the connector in place of token (the refused one), from its
  // refresh token; "" or why not, the connector then not signed in. Takes the host's mu_.
  std::string renewToken(const std::string& agent, const std::string& name,
                         const std::string& challenge, std::string& token);
  // The token an OAuth connector's request sends now (renewed first when it expires
  // within the minute); "" or why there is none.
  std::string currentToken(const std::string& agent, const std::string& name, std::string& token);

  agent::Host& host_;
  std::filesystem::path dataDir_;
  std::unique_ptr<KeyVault> vault_;
  DiskBudget disk_;
  // A leaf, never held with the host's lock.
  std::mutex mu_;
  std::map<std::string, int> shells_;  // commands running per agent, guarded by mu_
  // Wakes the scheduler for stopping_, and (without mu_: a missed wake only waits out the
  // second) for a new schedule.
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  int background_ = 0;     // threads of inBackground running, guarded by mu_
  std::atomic<bool> stop_{false};
  std::thread scheduler_;
  McpSessions sessions_;
  // Connectors being connected in the background: the generation of the add that does
  // it, by (agent, name). Guarded by the host's mu_: read and written only in withDb.
  std::map<std::pair<std::string, std::string>, uint64_t> connecting_;
  std::atomic<uint64_t> generation_{0};
  oauth::Pending signIns_;
  // Held through a refresh, so that two refused callers do not spend the refresh token
  // twice. Taken before the host's mu_, never inside it.
  std::mutex refreshing_;
};

}  // namespace ozmd::agent
