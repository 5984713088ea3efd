/*
 * Runs agents' shell commands, serves their files, schedules and settings over HTTP, and fires
 * schedules that have come due. open() prepares the tables and the key vault, registers two tools
 * with the host and then starts a thread that calls tick() about once a second; the destructor
 * stops and joins it. The route handlers are static: they check the JSON body where there is one,
 * reach the instance through h.work() when they need it, and do database work inside the host's
 * withDb. mu_ guards the counts of running commands and the stop flag, and is not held while a
 * command or tick() runs.
 */
#include "agent_work.h"

#include <mutex>

#include "agent/host.h"
#include "agent_files.h"
#include "agent_schedules.h"
#include "cli/json_read.h"
#include "cli/texts.h"

namespace ozmd {

namespace fs = std::filesystem;
using agent::Call;
using agent::Host;

namespace {

// The refusal in shell() spells this limit out as 65536, so the two have to change together.
constexpr size_t kMaxCommandBytes = 64 * 1024;
// Each command holds one of the service's HTTP workers for up to 20 s: one agent may not
// take them all.
constexpr int kMaxShellsPerAgent = 4;

// Keeps a client error's own status but knows only three codes: 404 gives not_found, 413
// too_large, and another status below 500, say 409, goes out as 409 with bad_request. Whatever is
// 500 or above becomes a plain 500.
Response fileFail(const FileFail& f) {
  const char* code = f.status == 404 ? "not_found" : f.status == 413 ? "too_large" : "bad_request";
  if (f.status >= 500) return errorAnswer({500, "internal", f.message});
  return errorAnswer({f.status, code, f.message});
}

// Turns started by schedules go through the host, as a message of the owner would.
class HostTurns : public TurnStarter {
 public:
  explicit HostTurns(Host& h) : h_(h) {}
  bool startTurn(const std::string& agent, const std::string& session, const std::string& message,
                 std::string& job, std::string& error) override {
    // A value from the host means refusal; only its message is passed on, since the scheduler's
    // interface has room for a text and not for a status.
    if (auto e = h_.startTurn(agent, session, message, job)) {
      error = e->message;
      return false;
    }
    return true;
  }

 private:
  Host& h_;
};

}  // namespace

Sandbox AgentWork::sandbox() { return usableBwrapOnce().empty() ? Sandbox::None : Sandbox::Bwrap; }

std::string AgentWork::sandboxNote() {
  return ShellRunner({}, {}, sandbox(), usableBwrapOnce()).describe();
}

std::unique_ptr<AgentWork> AgentWork::open(Host& host, const fs::path& dataDir, bool startScheduler,
                                           std::string& error) {
  // Both table sets are created in one withDb call, and the second is not tried when the first
  // fails.
  bool ok =
      host.withDb([](Db& db, auto&) { return Schedules::migrate(db) && AgentConfig::migrate(db); });
  if (!ok) {
    error = "cannot create the agent tables";
    return nullptr;
  }
  auto vault = KeyVault::open(dataDir, error);
  if (!vault) return nullptr;
  std::unique_ptr<AgentWork> w(new AgentWork(host, dataDir, std::move(vault)));
  // The tools and the scheduler thread keep this raw pointer. It stays good when the unique_ptr is
  // moved to the caller, but the host must not run either tool once the object is gone.
  AgentWork* self = w.get();

  agent::Tool shell;
  shell.run = [self](const agent::ToolRun& run) {
    ShellResult r;
    std::string why;
    if (!self->runner(run.agent).run(run.input, "", r, why)) return agent::ToolOutput{why, true};
    // A command that ran but exited with a code other than 0 still hands over its output, marked
    // as an error, so the model can read what went wrong.
    return agent::ToolOutput{r.output, r.exitCode != 0};
  };
  host.addTool("shell", std::move(shell));

  agent::Tool remind;
  remind.run = [self](const agent::ToolRun& run) {
    auto input = ozcli::parseJSON(run.input);
    if (!input || !input->is_object()) return agent::ToolOutput{"the reminder is unreadable", true};
    json body = *input;
    // The chat the tool was called from replaces a session named in the input, so a reminder
    // belongs to that chat whatever the model wrote.
    if (!run.chat.empty()) body["session"] = run.chat;
    Response r = self->host_.withDb(
        [&](Db& db, auto&) { return Schedules(db).create(run.agent, body, self->host_.now()); });
    // create() answers as it would over HTTP, so the tool reads the JSON body back: error.message
    // on a refusal, text and id on success. An unreadable body counts as an empty value.
    auto answer = ozcli::parseJSON(r.body).value_or(json());
    if (r.status != 200) {
      return agent::ToolOutput{
          ozcli::jsonString(ozcli::jsonMemberOrNull(answer, "error"), "message"), true};
    }
    self->wake_.notify_all();
    return agent::ToolOutput{"Set " + ozcli::jsonString(answer, "text") + " (id " +
                                 ozcli::jsonString(answer, "id") + ")",
                             false};
  };
  host.addTool("remind", std::move(remind));

  // Started last, because the thread uses the object at once and nothing may fail after it runs.
  if (startScheduler) w->scheduler_ = std::thread([self] { self->schedulerLoop(); });
  return w;
}

AgentWork::~AgentWork() {
  {
    // Set under mu_, so that the loop cannot check the flag, miss the change and then go to sleep
    // on it.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Without a scheduler (startScheduler false) there is no thread to join.
  if (scheduler_.joinable()) scheduler_.join();
}

void AgentWork::schedulerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // tick() reaches the database and starts turns; with mu_ held it would block the shell route
    // and the destructor for that long.
    lock.unlock();
    if (!tick()) std::fprintf(stderr, "ozmd: the scheduler could not read its schedules\n");
    lock.lock();
    // Every second: schedules are kept to the minute, and the clock may be a test's.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
  }
}

bool AgentWork::tick() {
  HostTurns turns(host_);
  int fired = 0;
  // fireDue gets a way to reach the database instead of an open Db, so each use is a withDb call
  // of its own.
  auto withDb = [this](const std::function<bool(Db&)>& fn) {
    return host_.withDb([&](Db& db, auto&) { return fn(db); });
  };
  return Schedules::fireDue(withDb, host_.now(), turns, fired);
}

ShellRunner AgentWork::runner(const std::string& agent, ShellLimits limits) const {
  return ShellRunner(host_.workDir(agent), dataDir_, sandbox(), usableBwrapOnce(), limits);
}

ConfigContext AgentWork::context() const {
  ConfigContext ctx;
  ctx.version = host_.config().version;
  // The same names that open() registers with the host; a tool added there has to be added here
  // for the settings to know it.
  ctx.tools = {"remind", "shell"};
  // The client's skill text, which also lists what the built-in brain understands.
  std::string text = ozcli::filledText("zorbu/skill.md");
  if (!text.empty()) {
    ctx.builtinSkills.push_back({"zorbu",
                                 "how to use this Zorbu, and what it understands without a model",
                                 "builtin", std::move(text), false});
  }
  return ctx;
}

bool AgentWork::document(Db& db, const std::string& agent, json& out) const {
  return AgentConfig(db, *vault_).document(agent, context(), out);
}

// ---- routes -------------------------------------------------------------------------

Response AgentWork::shell(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* command = ozcli::jsonExactMember(body, "command");
  const json* cwd = ozcli::jsonExactMember(body, "cwd");
  if (!command || !command->is_string() || (cwd && !cwd->is_string())) {
    return errorAnswer({400, "bad_request", "send command (and cwd) as text"});
  }
  const std::string& text = command->get_ref<const std::string&>();
  // A command of nothing but blanks, tabs and line ends is refused like an empty one.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || text.size() > kMaxCommandBytes) {
    return errorAnswer({400, "bad_request", "command must be 1 to 65536 bytes"});
  }
  AgentWork& w = h.work();
  {
    // The slot is taken under the lock before the command starts, so two requests cannot both
    // claim the last one: with four running, the fifth gets 429.
    std::lock_guard lock(w.mu_);
    if (w.shells_[c.agent] >= kMaxShellsPerAgent) {
      return errorAnswer({429, "busy",
                          "busy: " + std::to_string(kMaxShellsPerAgent) +
                              " commands are running, wait for one to end"});
    }
    ++w.shells_[c.agent];
  }
  ShellResult out;
  std::string error;
  bool ran = w.runner(c.agent).run(text, cwd ? cwd->get_ref<const std::string&>() : "", out, error);
  {
    std::lock_guard lock(w.mu_);
    // Erasing the entry at zero keeps the map to agents with a command running.
    if (--w.shells_[c.agent] == 0) w.shells_.erase(c.agent);
  }
  if (!ran) return errorAnswer({400, "bad_request", error});
  // A command that ran and failed is still a 200; its own result is in exit.
  return jsonAnswer(200, {{"output", out.output}, {"cwd", out.cwd}, {"exit", out.exitCode}});
}

Response AgentWork::upload(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  Uploaded up;
  if (auto f = WorkDir(h.workDir(c.agent)).uploadJSON(body, up)) return fileFail(f);
  return jsonAnswer(200, {{"path", up.path}, {"bytes", up.bytes}});
}

Response AgentWork::file(Host& h, const Request&, Call& c) {
  Fd fd;
  int64_t size = 0;
  if (auto f = WorkDir(h.workDir(c.agent)).openFile(c.args.empty() ? "" : c.args[0], fd, size)) {
    return fileFail(f);
  }
  Response res;
  res.contentType = "application/octet-stream";
  // The descriptor passes from fd to the response body, which needs it after this handler has
  // returned.
  res.file = std::make_shared<FileBody>(fd.release(), size);
  return res;
}

Response AgentWork::schedules(Host& h, const Request&, Call& c) {
  return h.withDb([&](Db& db, auto&) { return Schedules(db).list(c.agent); });
}

Response AgentWork::addSchedule(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  Response res =
      h.withDb([&](Db& db, auto&) { return Schedules(db).create(c.agent, body, h.now()); });
  h.work().wake_.notify_all();
  return res;
}

Response AgentWork::removeSchedule(Host& h, const Request&, Call& c) {
  // args[0] is read without a check, so the route must supply the id.
  return h.withDb([&](Db& db, auto&) { return Schedules(db).remove(c.agent, c.args[0]); });
}

Response AgentWork::settings(Host& h, const Request&, Call& c) {
  // Built before withDb, so that the skill text is not loaded inside the database call.
  ConfigContext ctx = h.work().context();
  return h.withDb(
      [&](Db& db, auto&) { return AgentConfig(db, *h.work().vault_).settings(c.agent, ctx); });
}

Response AgentWork::saveSettings(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  ConfigContext ctx = h.work().context();
  return h.withDb([&](Db& db, auto&) {
    return AgentConfig(db, *h.work().vault_).saveSettings(c.agent, body, ctx);
  });
}

Response AgentWork::keys(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  return h.withDb(
      [&](Db& db, auto&) { return AgentConfig(db, *h.work().vault_).keys(c.agent, body); });
}

Response AgentWork::skill(Host& h, const Request&, Call& c) {
  ConfigContext ctx = h.work().context();
  return h.withDb([&](Db& db, auto&) {
    return AgentConfig(db, *h.work().vault_).skill(c.agent, c.args[0], ctx);
  });
}

Response AgentWork::addSkill(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  ConfigContext ctx = h.work().context();
  return h.withDb([&](Db& db, auto&) {
    return AgentConfig(db, *h.work().vault_).addSkill(c.agent, body, ctx);
  });
}

Response AgentWork::removeSkill(Host& h, const Request&, Call& c) {
  ConfigContext ctx = h.work().context();
  return h.withDb([&](Db& db, auto&) {
    return AgentConfig(db, *h.work().vault_).removeSkill(c.agent, c.args[0], ctx);
  });
}

}  // namespace ozmd
