/*
 * Ties an agent to what it can reach beyond its chat: the shell, the work folder, schedules,
 * settings, skills and connectors. Work::open prepares the object and starts the scheduler thread;
 * the route handlers then find it through Host::work(). For a model's turn modelSetup gathers
 * endpoint, prompt and tools, and connectorTool turns a connector's tool into something that can
 * be called. mu_ guards the shell counts, the background count and stopping_, while connecting_ is
 * used inside withDb. Talk with other servers stays outside both, so that a slow one holds up
 * neither.
 */
#include "agent/work.h"

#include <ctime>
#include <mutex>

#include "agent/files.h"
#include "agent/host.h"
#include "agent/llm.h"
#include "agent/mcp.h"
#include "agent/schedules.h"
#include "agent/web.h"
#include "apps/sandbox.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "cli/texts.h"
#include "http/body.h"
#include "http/outbound.h"
#include "net/url.h"
#include "re2/re2.h"

namespace ozmd::agent {

namespace fs = std::filesystem;
using agent::Call;
using agent::Host;

namespace {

constexpr size_t kMaxCommandBytes = 64 * 1024;
// Each command holds one of the service's HTTP workers for up to 20 s: one agent may not
// take them all.
constexpr int kMaxShellsPerAgent = 4;
// Threads that connect or end connectors' sessions, over all agents.
constexpr int kMaxBackground = 16;

// A function name a model accepts: letters, digits, '_' and '-', at most 64.
std::string functionName(std::string_view connector, std::string_view tool) {
  // Connector my.mail with tool send/now becomes my_mail__send_now. This cannot be turned back, so
  // modelSetup passes the real connector and tool names beside it.
  std::string out;
  for (char c : std::string(connector) + "__" + std::string(tool)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // A connector name of 32 characters and the two underscores leave 30 for the tool's name.
  return out.substr(0, 64);
}

bool validConnectorName(std::string_view name) {
  // The first character must be a letter or digit, which rules out names such as "..", and up to
  // 31 more may follow. Being static, the pattern is compiled once.
  static const RE2 kPattern("^[A-Za-z0-9][A-Za-z0-9_.-]{0,31}$");
  return RE2::FullMatch(name, kPattern);
}

std::string systemPrompt(const json& config, const agent::Ask& ask,
                         const std::vector<SkillRow>& skills, int64_t now) {
  std::string owner = ozcli::jsonString(config, "owner");
  std::string location = ozcli::jsonString(config, "location");
  std::string text = "You are a Zorbu, " + ozcli::jsonString(config, "persona") +
                     (owner.empty() ? "" : ", working for " + owner) + ".";
  char when[64] = "";
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one buffer between threads. The time is
  // given in UTC whatever the machine's zone; the owner's zone is a sentence of its own.
  if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
  text += std::string(" It is now ") + when + ".";
  if (!ask.tz.empty()) text += " The owner's time zone is " + ask.tz + ".";
  if (!location.empty()) text += " The owner is in " + location + ".";
  if (!ask.lang.empty()) text += " Answer in the language " + ask.lang + ".";
  text +=
      "\nYou have a work folder: the shell runs in it and file paths are relative to it. "
      "Some tools wait for the owner's approval before they run; the reply then ends and "
      "goes on once the owner answered. Be brief and concrete.";
  if (!skills.empty()) {
    text += "\nSkills (read one with read_skill before you rely on it):";
    // Just name and summary go in, to keep the prompt short; the model gets the full text through
    // read_skill.
    for (const auto& sk : skills) text += "\n- " + sk.name + ": " + sk.summary;
  }
  return text;
}

Response fileFail(const FileFail& f) {
  const char* code = f.status == 404 ? "not_found" : f.status == 413 ? "too_large" : "bad_request";
  // Tested before the line below, which would turn 507 into a plain 500. Statuses under 500 keep
  // their number: a 409 goes out as 409 with the code bad_request.
  if (f.status == 507) return errorAnswer({507, "no_space", f.message});
  if (f.status >= 500) return errorAnswer({500, "internal", f.message});
  return errorAnswer({f.status, code, f.message});
}

// Turns started by schedules go through the host, as a message of the owner would.
class HostTurns : public TurnStarter {
 public:
  explicit HostTurns(Host& h) : h_(h) {}
  bool startTurn(const std::string& agent, const std::string& session, const std::string& message,
                 std::string& job, std::string& error) override {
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

// The runners built here with empty paths serve for describe() alone and run nothing.
std::string Work::sandboxNote(bool wanted) {
  if (!wanted) return ShellRunner({}, {}, {}).describe() + " (--no-sandbox)";
  const auto& box = ozmd::sandbox::commandBoxHere();
  if (!box.usable()) {
    return "nowhere: " + box.failure +
           " (start ozmd with --no-sandbox to accept running them without a sandbox)";
  }
  return ShellRunner({}, {}, box).describe();
}

// Empty means commands may run: the operator turned the sandbox off, or the box works. Whoever
// calls runner() to run a command has to ask this first, because ShellRunner itself falls back to
// plain children when its box is unusable.
std::string Work::shellRefusal() const {
  if (!host_.config().sandbox || ozmd::sandbox::commandBoxHere().usable()) return "";
  return "commands cannot run here: " + ozmd::sandbox::commandBoxHere().failure +
         "; ozmd runs them only in a sandbox unless it is started with --no-sandbox";
}

Work::Work(agent::Host& host, std::filesystem::path dataDir, std::unique_ptr<KeyVault> vault)
    : host_(host),
      dataDir_(std::move(dataDir)),
      vault_(std::move(vault)),
      disk_(host.config().workFolderBytes) {}

// For changes to the folder, which have to reach the disk account. The result points into this
// Work and must not outlive it; routes that only read build a WorkDir without the account.
WorkDir Work::folder(const std::string& agent) {
  return WorkDir(host_.workDir(agent), &disk_, agent);
}

std::unique_ptr<Work> Work::open(Host& host, const fs::path& dataDir, bool startScheduler,
                                 std::string& error) {
  auto vault = KeyVault::open(dataDir, error);
  if (!vault) return nullptr;
  std::unique_ptr<Work> w(new Work(host, dataDir, std::move(vault)));
  // At open rather than at first use: a query left in the clear would stay readable in
  // the database for as long as its connector goes unused.
  int moved = 0;
  if (!host.withDb([&](Db& db, auto&) {
        if (Settings(db, *w->vault_).sealConnectorQueries(moved)) return true;
        // The message is taken inside withDb, while the failed statement's error is still the
        // database's latest.
        error = "cannot seal the connectors' address queries: " + db.error();
        return false;
      })) {
    return nullptr;
  }
  w->addTools();
  // Started last, since its first tick comes at once and needs the finished object. The bare
  // pointer stays good when the unique_ptr moves to the caller, and ~Work joins the thread.
  if (startScheduler) w->scheduler_ = std::thread([self = w.get()] { self->schedulerLoop(); });
  return w;
}

// The order matters. stopping_ refuses new background work and ends the scheduler loop, and stop_
// cuts short a connect that is under way. Then the background threads run out, the scheduler is
// joined, and the sessions are ended last, because a background thread may still add one before it
// finishes. The join comes after the lock is released, as the loop needs mu_ to leave.
Work::~Work() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    stop_ = true;
    wake_.notify_all();
    wake_.wait(lock, [&] { return background_ == 0; });
  }
  if (scheduler_.joinable()) scheduler_.join();
  end(sessions_.takeAll());
}

// False means that fn has not run and will not: this Work is stopping, 16 threads are busy, or the
// system gave no thread. The caller then runs the work itself or lets it go.
bool Work::inBackground(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_ || background_ >= kMaxBackground) return false;
  try {
    std::thread([this, fn = std::move(fn)] {
      fn();
      // The last use of this Work: ~Work waits for the count to reach 0.
      std::lock_guard done(mu_);
      --background_;
      // Called with mu_ still held: otherwise ~Work could see the count at 0 and destroy wake_
      // before this call reached it.
      wake_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // Counting after the start is enough: mu_ is held since the top, and the new thread needs it to
  // count down, so the count cannot go below 0. A thread that failed to start is not counted.
  ++background_;
  return true;
}

void Work::end(const std::vector<std::shared_ptr<McpClient>>& sessions) {
  for (const auto& s : sessions) s->end();
}

void Work::forget(const std::string& agent) {
  auto gone = sessions_.take(agent, "");
  // Not ended when no thread is free: the server lets an idle session go on its own.
  if (!gone.empty()) inBackground([gone] { end(gone); });
}

void Work::schedulerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // tick() works on the database and starts turns, so mu_ is let go meanwhile; else shell
    // requests and the destructor would wait for it. A stop during the tick is not missed, as
    // wait_for tests stopping_ before it sleeps.
    lock.unlock();
    if (!tick()) std::fprintf(stderr, "ozmd: the scheduler could not read its schedules\n");
    lock.lock();
    // Every second: schedules are kept to the minute, and the clock may be a test's.
    wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
  }
}

bool Work::tick() {
  HostTurns turns(host_);
  int fired = 0;
  // fireDue gets a way to reach the database and not a Db, so that it can take the host's lock for
  // single steps and not for its whole run.
  auto withDb = [this](const std::function<bool(Db&)>& fn) {
    return host_.withDb([&](Db& db, auto&) { return fn(db); });
  };
  return Schedules::fireDue(withDb, host_.now(), turns, fired);
}

// False is a storage failure only. True with found false means that the agent has no model to ask:
// it chose none of its own, and the built-in brain is off or not set up.
bool Work::modelSetup(const std::string& agent, bool brainOn, const agent::Ask& ask,
                      agent::ModelSetup& out, bool& found) {
  found = false;
  json config;
  ModelChoice choice;
  bool own = false;
  std::vector<SkillRow> skills;
  std::vector<ConnectorRow> connectors;
  // All four are read in one withDb, so that prompt, model and tools come from the same state of
  // the settings.
  bool ok = host_.withDb([&](Db& db, auto&) {
    Settings c(db, *vault_);
    return c.config(agent, config) && c.model(agent, choice, own) && c.skills(agent, skills) &&
           c.connectors(agent, connectors);
  });
  if (!ok) return false;
  const agent::HostConfig& hc = host_.config();
  agent::ModelEndpoint& ep = out.endpoint;
  // The owner's own choice goes before the host's model, which needs the brain switched on and
  // both an address and a model name.
  if (own) {
    ep = {choice.provider, choice.baseURL, choice.model, choice.key, choice.api};
  } else if (brainOn && !hc.llmBaseURL.empty() && !hc.llmModel.empty()) {
    ep = {"community", hc.llmBaseURL, hc.llmModel, hc.llmKey};
  } else {
    return true;
  }
  ep.readTimeout = hc.llmTimeout;
  found = true;
  // A missing value, or one that is no whole number, gives 8 steps.
  out.maxSteps = static_cast<int>(ozcli::exactInt64(config["max_steps"]).value_or(8));

  ConfigContext ctx = context();
  std::vector<SkillRow> all = ctx.builtinSkills;
  all.insert(all.end(), skills.begin(), skills.end());
  out.system = systemPrompt(config, ask, all, host_.now());

  const json& switches = ozcli::jsonMemberOrNull(config, "tools");
  // A tool is on unless its switch is exactly false, so one added later, with no switch stored
  // yet, is offered at once.
  auto on = [&](const std::string& name) {
    const json* v = ozcli::jsonExactMember(switches, name);
    return !v || *v != false;
  };
  out.tools.clear();
  for (auto& [name, tool] : host_.tools()) {
    // Three things can hold a tool back: this ask does not allow it, the owner switched it off, or
    // it has no parameter schema and so cannot be described to a model.
    if (!ask.hasTool(name) || !on(name) || tool.parameters.is_null()) continue;
    out.tools.push_back({name, tool.description, tool.parameters, "zorbu", name, false});
  }
  // start_task is not in the host's tool table, so it is described here by hand and named again in
  // context().
  if (on("start_task")) {
    out.tools.push_back(
        {"start_task",
         "Hands a longer piece of work to a background task that reports back in this chat.",
         objectSchema({{"brief", stringProp("what the task is to do")}}, {"brief"}), "zorbu",
         "start_task", true});
  }
  for (const auto& c : connectors) {
    // This also leaves out a connector that is still connecting: addConnector and oauthCallback
    // store an error text in its row until the attempt is over.
    if (!c.error.empty()) continue;
    for (const auto& t : c.tools) {
      // A tool that came without a usable schema gets one for an object with no fields.
      json params = t.schema.is_object() ? t.schema : objectSchema(json::object(), {});
      out.tools.push_back({functionName(c.name, t.name), "[" + c.name + "] " + t.description,
                           params, c.name, t.name, false});
    }
  }
  return true;
}

// False for a storage failure, an unknown connector, and a tool the stored list does not name, so
// a model cannot call one that it made up. The handler copies what it needs from the row and holds
// no reference to it.
bool Work::connectorTool(const std::string& agent, const std::string& connector,
                         const std::string& tool, agent::Tool& out) {
  ConnectorRow c;
  bool found = false;
  if (!host_.withDb([&](Db& db, auto&) {
        return Settings(db, *vault_).connector(agent, connector, c, found);
      }) ||
      !found) {
    return false;
  }
  auto listed = std::find_if(c.tools.begin(), c.tools.end(),
                             [&](const ConnectorTool& t) { return t.name == tool; });
  if (listed == c.tools.end()) return false;
  out = agent::Tool{};
  out.server = c.name;
  // Anything but "auto" asks the owner, so an unexpected value leans to asking.
  out.needsApproval = c.approve != "auto";
  // Jobs end before this Work does.
  out.run = [this, agent, name = c.name, url = c.address(), token = c.token, oauth = c.oauth, tool,
             schema = listed->schema](const agent::ToolRun& run) {
    auto args = ozcli::parseJSON(run.input).value_or(json::object());
    // A copy for this one run. For an OAuth connector the captured token may be old by now, so
    // currentToken reads the row again at each call.
    std::string bearer = token;
    decltype(McpClient::renew) renew;
    if (oauth) {
      if (std::string e = currentToken(agent, name, bearer); !e.empty()) {
        return agent::ToolOutput{e, true};
      }
      renew = [this, agent, name](const std::string& challenge, std::string& t) {
        return renewToken(agent, name, challenge, t);
      };
    }
    std::shared_ptr<McpClient> replaced;
    auto mcp = sessions_.client(agent, name, url, bearer, &replaced, std::move(renew));
    // When sessions_ had to put a new session in place of an old one, the old one comes back here
    // and is ended before the call.
    if (replaced) replaced->end();
    std::string output;
    bool isError = false;
    // The returned text says that the call itself failed, isError that the tool ran and reported
    // an error; both reach the model as errors. run.stop is passed on so that a stopped job need
    // not wait for the server.
    if (std::string e = mcp->call(tool, args, output, isError, run.stop, schema); !e.empty()) {
      return agent::ToolOutput{e, true};
    }
    return agent::ToolOutput{output, isError};
  };
  return true;
}

ShellRunner Work::runner(const std::string& agent, ShellLimits limits) const {
  return ShellRunner(
      host_.workDir(agent), dataDir_,
      host_.config().sandbox ? ozmd::sandbox::commandBoxHere() : ozmd::sandbox::Box{}, limits);
}

// Not for use inside withDb: document(), which is handed an open Db, passes toolsLocked() to the
// other form.
ConfigContext Work::context() const { return context(host_.tools()); }

ConfigContext Work::context(const std::map<std::string, agent::Tool>& tools) const {
  ConfigContext ctx;
  ctx.version = host_.config().version;
  for (const auto& [name, tool] : tools) ctx.tools.push_back(name);
  // Added before the sort, so that it takes its alphabetical place among the host's tools.
  ctx.tools.push_back("start_task");
  std::sort(ctx.tools.begin(), ctx.tools.end());
  // The client's skill text, which also lists what the built-in brain understands.
  std::string text = ozcli::filledText("zorbu/skill.md");
  if (!text.empty()) {
    ctx.builtinSkills.push_back({"zorbu",
                                 "how to use this Zorbu, and what it understands without a model",
                                 "builtin", std::move(text), false});
  }
  return ctx;
}

bool Work::document(Db& db, const std::string& agent, json& out) const {
  if (!Settings(db, *vault_).document(agent, context(host_.toolsLocked()), out)) return false;
  markConnecting(agent, out);
  return true;
}

// To be called inside withDb, where connecting_ is changed. The error stored in such a row says
// that ozmd stopped, which is not true while the attempt still runs, so the owner sees
// "connecting" and no error instead.
void Work::markConnecting(const std::string& agent, json& doc) const {
  json& rows = doc["mcp"];
  if (!rows.is_array()) return;
  for (json& row : rows) {
    if (!connecting_.contains({agent, ozcli::jsonString(row, "name")})) continue;
    row["state"] = "connecting";
    row["error"] = "";
  }
}

// token comes in as the one that no longer serves and leaves as the one to use. The result is
// empty on success and otherwise a text for the owner.
std::string Work::renewToken(const std::string& agent, const std::string& name,
                             const std::string& challenge, std::string& token) {
  const std::string signInAgain = "sign in again in the web page (Settings > Connectors)";
  // A renewed token would carry no wider access than the old one, so only a new sign-in helps.
  if (oauth::bearerChallenge(challenge)["error"] == "insufficient_scope") {
    return "the server of " + name + " wants more access than the sign-in gave: " + signInAgain;
  }
  // One renewal at a time, because many servers accept a refresh token only once. If two calls
  // fail with token A, the first renews it to B; the second waits here, then reads B from the row,
  // sees that it differs from A and takes it without asking the server. The row must therefore be
  // read after this lock.
  std::lock_guard lock(refreshing_);
  ConnectorRow row;
  bool found = false;
  if (!host_.withDb([&](Db& db, auto&) {
        return Settings(db, *vault_).connector(agent, name, row, found);
      })) {
    return "cannot read the connector's sign-in";
  }
  if (!found) return "the connector " + name + " was removed";
  auto grant = row.signedIn ? oauth::Grant::fromJSON(row.grant) : std::nullopt;
  if (!grant) return "not signed in: sign in in the web page (Settings > Connectors)";
  // Renewed by another caller meanwhile.
  if (!grant->tokens.access.empty() && grant->tokens.access != token) {
    token = grant->tokens.access;
    return "";
  }
  oauth::Tokens fresh;
  // Between the two withDb calls and not inside one, so that a slow authorization server does not
  // hold up the database.
  std::string e = oauth::refresh(*grant, host_.now(), fresh);
  std::string why =
      e.empty() ? "" : "signed out: the sign-in could not be renewed (" + e + "); " + signInAgain;
  if (e.empty()) grant->tokens = fresh;
  bool saved = host_.withDb([&](Db& db, auto&) {
    bool there = false;
    Settings s(db, *vault_);
    // After a failed renewal the grant is emptied and the reason stored as the connector's error:
    // the settings show it, and modelSetup stops offering the tools.
    return e.empty() ? s.saveGrant(agent, name, grant->text(), fresh.access, nullptr, there)
                     : s.saveGrant(agent, name, "", "", &why, there);
  });
  if (!e.empty()) return why;
  if (!saved) return "cannot keep the renewed sign-in";
  token = fresh.access;
  return "";
}

// Gives the stored token, renewed first when it is about to end. Like renewToken it returns an
// empty text on success.
std::string Work::currentToken(const std::string& agent, const std::string& name,
                               std::string& token) {
  ConnectorRow row;
  bool found = false;
  if (!host_.withDb([&](Db& db, auto&) {
        return Settings(db, *vault_).connector(agent, name, row, found);
      })) {
    return "cannot read the connector's sign-in";
  }
  auto grant = found && row.signedIn ? oauth::Grant::fromJSON(row.grant) : std::nullopt;
  if (!grant) {
    // Added with a token of its own instead of a sign-in.
    if (found && row.hasKey) {
      token = row.token;
      return "";
    }
    return "not signed in: sign in in the web page (Settings > Connectors)";
  }
  token = grant->tokens.access;
  // A minute's margin: the request should not arrive with a token that just ran out.
  if (grant->tokens.expiresAt != 0 && grant->tokens.expiresAt - 60 <= host_.now()) {
    // With expiresAt 1000 this happens from 940 on; an expiresAt of 0 means no known end, and the
    // token is used as it is. token holds the value just read, so renewToken can tell whether
    // another caller was faster.
    return renewToken(agent, name, "", token);
  }
  return "";
}

// Runs on a background thread, or on the request's worker when none is free, after the row was
// saved. generation names the save that started it, and the result counts only while connecting_
// still holds that number. If save 7 is followed by save 8 of the same connector, the end of 7
// finds 8, stores nothing and closes its own session.
void Work::finishConnecting(const std::string& agent, ConnectorRow row, uint64_t generation) {
  std::string refused;
  if (row.oauth && row.signedIn) refused = currentToken(agent, row.name, row.token);
  auto session = std::make_shared<McpClient>(row.address(), row.token);
  if (row.oauth && row.signedIn) {
    // The server may refuse the token in the middle of connecting; the session then renews it
    // through this and goes on.
    session->renew = [this, agent, name = row.name](const std::string& challenge, std::string& t) {
      return renewToken(agent, name, challenge, t);
    };
  }
  // When the sign-in gave no token, that reason becomes the connector's error and the server is
  // not contacted. stop_ lets ~Work cut the attempt short.
  row.error = refused.empty() ? session->connect(row.tools, &stop_) : refused;
  // ozmd stops: the row keeps the error it was saved with.
  if (stop_) return;
  // A list that broke off halfway is not kept.
  if (!row.error.empty()) row.tools.clear();
  bool saved = false;
  std::pair<std::string, std::string> key{agent, row.name};
  // The test of the number, its removal and the save share one withDb, so no other settings change
  // can come between them. Leaving early keeps saved false, which closes the new session below.
  host_.withDb([&](Db& db, auto&) {
    auto at = connecting_.find(key);
    if (at == connecting_.end() || at->second != generation) return true;
    connecting_.erase(at);
    Settings s(db, *vault_);
    ConnectorRow now;
    bool found = false;
    if (!s.connector(agent, row.name, now, found) || !found) return true;
    // A refresh while connecting left newer tokens than the row brought.
    if (row.oauth) {
      row.grant = now.grant;
      // The session may have renewed its token while connecting, so its present one is stored. If
      // the owner was signed out meanwhile, the stored token stands.
      row.token = session->token();
      if (!now.signedIn) row.token = now.token;
    }
    saved = s.saveConnector(agent, row);
    if (!saved) std::fprintf(stderr, "ozmd: cannot save a connector: %s\n", db.error().c_str());
    return true;
  });
  // The session the connector had before is over, and so is one no longer wanted.
  std::vector<std::shared_ptr<McpClient>> over;
  // The old session is taken out before the new one is put in under the same name; the other way
  // round, this would take out the new one.
  if (saved) over = sessions_.take(agent, row.name);
  if (saved && row.error.empty()) {
    sessions_.keep(agent, row.name, session);
  } else {
    over.push_back(session);
  }
  end(over);
}

// ---- routes -------------------------------------------------------------------------

Response Work::shell(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* command = bodyField(body, "command");
  const json* cwd = bodyField(body, "cwd");
  if (!command || !command->is_string() || (cwd && !cwd->is_string())) {
    return errorAnswer({400, "bad_request", "send command (and cwd) as text"});
  }
  const std::string& text = command->get_ref<const std::string&>();
  // A command of nothing but blanks and line breaks counts as empty.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos || text.size() > kMaxCommandBytes) {
    return errorAnswer({400, "bad_request", "command must be 1 to 65536 bytes"});
  }
  Work& w = h.work();
  if (std::string why = w.shellRefusal(); !why.empty()) {
    return errorAnswer({503, "unavailable", why});
  }
  {
    std::lock_guard lock(w.mu_);
    // Test and increment share one lock, so two requests cannot both get the last place. With 4
    // commands running the fifth request is answered 429.
    if (w.shells_[c.agent] >= kMaxShellsPerAgent) {
      return errorAnswer({429, "busy",
                          "busy: " + std::to_string(kMaxShellsPerAgent) +
                              " commands are running, wait for one to end"});
    }
    ++w.shells_[c.agent];
  }
  // No return may stand between here and the decrement below: a place not given back would count
  // against the agent until ozmd restarts. mu_ is free while the command runs.
  ShellResult out;
  std::string error;
  bool ran = w.runner(c.agent).run(text, cwd ? cwd->get_ref<const std::string&>() : "", out, error);
  w.disk_.changed(c.agent);
  {
    std::lock_guard lock(w.mu_);
    // Agents with nothing running are dropped, so the map holds just the busy ones.
    if (--w.shells_[c.agent] == 0) w.shells_.erase(c.agent);
  }
  if (!ran) return errorAnswer({400, "bad_request", error});
  // A command that failed is still a 200, with its status in exit; the 400 above is for one that
  // could not be run, for instance because cwd lies outside the work folder.
  return jsonAnswer(200, {{"output", out.output}, {"cwd", out.cwd}, {"exit", out.exitCode}});
}

Response Work::upload(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  Uploaded up;
  if (auto f = h.work().folder(c.agent).uploadJSON(body, up)) return fileFail(f);
  return jsonAnswer(200, {{"path", up.path}, {"bytes", up.bytes}});
}

Response Work::file(Host& h, const Request&, Call& c) {
  Fd fd;
  int64_t size = 0;
  if (auto f = WorkDir(h.workDir(c.agent)).openFile(c.args.empty() ? "" : c.args[0], fd, size)) {
    return fileFail(f);
  }
  Response res;
  res.contentType = "application/octet-stream";
  // The agent's web page lives on this site: a file the agent or a tool wrote must never
  // be shown in the browser as a page of it.
  res.headers = {{"Content-Disposition", "attachment"}, {"X-Content-Type-Options", "nosniff"}};
  // release() hands the descriptor to the body, so that fd does not close it when this function
  // returns, before the answer is sent.
  res.file = std::make_shared<FileBody>(fd.release(), size);
  return res;
}

Response Work::listFiles(Host& h, const Request& r, Call& c) {
  auto at = r.query.find("path");
  std::string typed = at == r.query.end() ? "" : at->second;
  std::vector<WorkDir::Entry> entries;
  bool cut = false;
  if (auto f = WorkDir(h.workDir(c.agent)).list(typed, entries, cut)) return fileFail(f);
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back({{"name", e.name}, {"type", e.type}, {"bytes", e.bytes}});
  }
  return jsonAnswer(200, {{"path", typed}, {"entries", std::move(list)}, {"cut", cut}});
}

Response Work::schedules(Host& h, const Request&, Call& c) {
  return h.withDb([&](Db& db, auto&) {
    std::vector<Schedule> all;
    if (!Schedules(db).load(c.agent, all)) return internalError(db);
    json list = json::array();
    for (const auto& s : all) list.push_back(Schedules::toJSON(s));
    return jsonAnswer(200, {{"schedules", std::move(list)}, {"available", true}});
  });
}

Response Work::addSchedule(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  Schedule s;
  Fail e = h.withDb([&](Db& db, auto&) { return Schedules(db).create(c.agent, body, h.now(), s); });
  if (e) return errorAnswer(*e);
  h.work().wake_.notify_all();
  return jsonAnswer(200, Schedules::toJSON(s));
}

Response Work::removeSchedule(Host& h, const Request&, Call& c) {
  const std::string& id = c.args[0];
  Fail e = h.withDb([&](Db& db, auto&) { return Schedules(db).remove(c.agent, id); });
  return e ? errorAnswer(*e) : jsonAnswer(200, {{"deleted", id}});
}

// The common end of the settings routes: makes the change, if there is one, and answers with the
// whole document. Both happen in one withDb, so the answer shows the state this change left. A
// change that returns a Fail is answered with that error and no document.
Response Work::settingsAfter(Host& h, const std::string& agent,
                             const std::function<Fail(Settings&, const ConfigContext&)>& change) {
  ConfigContext ctx = h.work().context();
  // Walked (when not fresh) before the host's lock is taken: it may take a while.
  Work& w = h.work();
  json disk = {{"used", w.disk_.used(agent, w.folder(agent))}, {"budget", w.disk_.budget()}};
  return h.withDb([&](Db& db, auto&) {
    Settings settings(db, *w.vault_);
    if (change) {
      if (Fail e = change(settings, ctx)) return errorAnswer(*e);
    }
    json doc;
    if (!settings.document(agent, ctx, doc)) return internalError(db);
    w.markConnecting(agent, doc);
    doc["disk"] = disk;
    return jsonAnswer(200, doc);
  });
}

Response Work::settings(Host& h, const Request&, Call& c) { return settingsAfter(h, c.agent, {}); }

Response Work::saveSettings(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  return settingsAfter(
      h, c.agent, [&](Settings& s, const ConfigContext&) { return s.saveSettings(c.agent, body); });
}

Response Work::keys(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  json out;
  Fail e = h.withDb(
      [&](Db& db, auto&) { return Settings(db, *h.work().vault_).keys(c.agent, body, out); });
  return e ? errorAnswer(*e) : jsonAnswer(200, out);
}

Response Work::skill(Host& h, const Request&, Call& c) {
  ConfigContext ctx = h.work().context();
  SkillRow skill;
  Fail e = h.withDb([&](Db& db, auto&) {
    return Settings(db, *h.work().vault_).skill(c.agent, c.args[0], ctx, skill);
  });
  if (e) return errorAnswer(*e);
  return jsonAnswer(
      200, {{"name", skill.name}, {"content", skill.content}, {"editable", skill.editable}});
}

Response Work::addSkill(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  return settingsAfter(h, c.agent, [&](Settings& s, const ConfigContext& ctx) {
    return s.addSkill(c.agent, body, ctx);
  });
}

Response Work::removeSkill(Host& h, const Request&, Call& c) {
  return settingsAfter(h, c.agent, [&](Settings& s, const ConfigContext& ctx) {
    return s.removeSkill(c.agent, c.args[0], ctx);
  });
}

// Checks the whole request first, then saves the row, then connects to the server.
Response Work::addConnector(Host& h, const Request& r, Call& c) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  ConnectorRow row;
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"name", &row.name},
                          {"url", &row.url},
                          {"approve", &row.approve},
                          {"key", &row.token}}) {
    if (auto e = stringField(body, key, *out)) return errorAnswer(*e);
  }
  if (auto e = boolField(body, "oauth", row.oauth)) return errorAnswer(*e);
  row.url = std::string(ozcli::trim(row.url));
  if (row.approve.empty()) row.approve = "ask";
  if (!validConnectorName(row.name)) {
    return errorAnswer(
        {400, "bad_request", "connector names are 1 to 32 letters, digits, '.', '_' or '-'"});
  }
  std::string scheme = row.url.substr(0, row.url.find("://") + 3);
  if ((!ozcli::equalFold(scheme, "http://") && !ozcli::equalFold(scheme, "https://")) ||
      row.url.size() > 2000 || urlHost(row.url).empty()) {
    return errorAnswer({400, "bad_request", "url must be an http:// or https:// address"});
  }
  // A user and password in the address would be stored and shown in the clear.
  std::string_view authority = std::string_view(row.url).substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    return errorAnswer({400, "bad_request",
                        "url must not hold a user or password: give the token as the "
                        "connector's key instead"});
  }
  if (row.approve != "auto" && row.approve != "ask") {
    return errorAnswer({400, "bad_request", "approve must be auto or ask"});
  }
  if (row.token.size() > kMaxKeyBytes) {
    return errorAnswer({400, "bad_request", "the token is over 8192 bytes"});
  }
  row.hasKey = !row.token.empty();
  // The query is kept apart from the address: sealed, and masked wherever it is shown.
  auto [base, query] = ozcli::splitQuery(row.url);
  row.query = std::string(query);
  row.url = std::string(base);
  Work& w = h.work();
  std::pair<std::string, std::string> key{c.agent, row.name};
  // 0 means that there is nothing to connect yet. An attempt takes a new number, by which
  // finishConnecting knows whether it is still the latest.
  uint64_t generation = 0;
  if (row.oauth && row.token.empty()) {
    // Connected once signed in (POST /api/mcp/NAME/signin, then the callback).
    row.error.clear();
  } else {
    // Kept should ozmd stop before the server answered.
    row.error = "ozmd stopped before it connected; add the connector again";
    generation = ++w.generation_;
  }
  // The row and its entry in connecting_ change in one withDb. Without an attempt of its own the
  // save removes the entry, so an attempt still running for the earlier row of this name has its
  // result dropped.
  Response res = settingsAfter(h, c.agent, [&](Settings& s, const ConfigContext&) -> Fail {
    if (!s.saveConnector(c.agent, row)) return storageError(s.db());
    if (generation) {
      w.connecting_[key] = generation;
    } else {
      w.connecting_.erase(key);
    }
    return std::nullopt;
  });
  // The answer is there at once, the connector connecting; the settings document tells
  // how it went. Without a free thread the worker connects, as long as that takes.
  if (generation && res.status == 200) {
    auto finish = [&w, agent = c.agent, row, generation] {
      w.finishConnecting(agent, row, generation);
    };
    // inBackground gets a copy, so finish is still whole when it has to run here. The answer was
    // made before and says "connecting" either way.
    if (!w.inBackground(finish)) finish();
  }
  // A connector that waits for its sign-in has no use for the session it had before. In the other
  // case finishConnecting replaces the session once the new row is saved.
  if (!generation) end(w.sessions_.take(c.agent, row.name));
  return res;
}

// Removing the entry in connecting_ together with the row makes a running attempt discard its
// result, so the connector does not come back. The session is ended after the database is free
// again, and only when the row is gone.
Response Work::removeConnector(Host& h, const Request&, Call& c) {
  Response res = settingsAfter(h, c.agent, [&](Settings& s, const ConfigContext&) -> Fail {
    bool found = false;
    if (!s.removeConnector(c.agent, c.args[0], found)) return storageError(s.db());
    if (!found) return ApiError{404, "not_found", "no connector " + c.args[0]};
    h.work().connecting_.erase({c.agent, c.args[0]});
    return std::nullopt;
  });
  if (res.status == 200) end(h.work().sessions_.take(c.agent, c.args[0]));
  return res;
}

}  // namespace ozmd::agent

namespace ozmd::agent {

namespace {

// Where the authorization server sends the browser back: this agent's own address, as
// the browser reached it.
std::string callbackAddress(const Request& r) { return siteOrigin(r) + "/oauth/callback"; }

// For answers a person sees in the browser after a redirect, where JSON would be of no use.
Response plainPage(int status, const std::string& text) {
  Response res;
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = text + "\n";
  return res;
}

}  // namespace

// The first half of an OAuth sign-in: finds the connector's authorization server, gets a client
// for it and returns the address the page sends the browser to. oauthCallback is the second half.
// The requests to other servers are made between the withDb calls.
Response Work::signIn(Host& h, const Request& r, Call& c) {
  Work& w = h.work();
  const std::string& name = c.args[0];
  ConnectorRow row;
  bool found = false;
  if (!h.withDb([&](Db& db, auto&) {
        return Settings(db, *w.vault_).connector(c.agent, name, row, found);
      })) {
    return errorAnswer({500, "internal", "cannot read the connector"});
  }
  if (!found) return errorAnswer({404, "not_found", "no connector " + name});
  if (!row.oauth) {
    return errorAnswer({400, "bad_request", name + " is not an OAuth connector: it takes a token"});
  }
  // The return address is built from the Host header, so without one the browser could not be sent
  // back.
  if (r.host.empty()) return errorAnswer({400, "bad_request", "the request has no Host header"});
  std::string redirect = callbackAddress(r);
  auto failed = [&](const std::string& e) {
    return errorAnswer({502, "bad_gateway", "cannot start the sign-in to " + name + ": " + e});
  };
  oauth::ServerInfo info;
  if (std::string e = oauth::discover(row.address(), "", info); !e.empty()) return failed(e);
  // One client per authorization server and return address, registered once.
  oauth::Client client;
  std::string kept;
  if (!h.withDb([&](Db& db, auto&) {
        return Settings(db, *w.vault_).oauthClient(c.agent, info.issuer, redirect, kept, found);
      })) {
    return errorAnswer({500, "internal", "cannot read the registered clients"});
  }
  // The client is stored in the form of a Grant with nothing but the client filled in. An entry
  // that is unreadable or has no client id counts as none, and a new client is registered.
  auto cached = found ? oauth::Grant::fromJSON(kept) : std::nullopt;
  if (cached && !cached->client.id.empty()) {
    client = cached->client;
  } else {
    // A local service has no https address of its own to publish a client ID metadata
    // document at: it registers.
    if (std::string e = oauth::registerClient(info, redirect, "", client); !e.empty()) {
      return failed(e);
    }
    oauth::Grant g;
    g.client = client;
    // The result is not looked at: this sign-in has its client already, and one that was not kept
    // is registered again next time.
    h.withDb([&](Db& db, auto&) {
      return Settings(db, *w.vault_).saveOauthClient(c.agent, info.issuer, redirect, g.text());
    });
  }
  std::string url;
  // Keeps under a fresh state what the callback will need: agent, connector, client, code verifier
  // and return address.
  if (!w.signIns_.start(c.agent, name, info, client, redirect, h.now(), url)) {
    return errorAnswer({500, "internal", "no randomness for the sign-in"});
  }
  return jsonAnswer(200, {{"url", url}});
}

// The browser comes back here with a state and either a code or an error. A code is exchanged for
// tokens, which are saved, and the connector connects as in addConnector; a failure becomes the
// connector's error. Except for an unknown state or a storage failure, the browser is sent on to
// the settings.
Response Work::oauthCallback(Host& h, const Request& r, Call& c) {
  Work& w = h.work();
  auto param = [&](const char* k) {
    auto i = r.query.find(k);
    return i == r.query.end() ? std::string() : i->second;
  };
  auto s = w.signIns_.take(param("state"), h.now());
  // A state started for one agent cannot finish a sign-in at another agent's address.
  if (!s || s->agent != c.agent) {
    return plainPage(400,
                     "This sign-in link is not valid: it expired or was used already. Start the "
                     "sign-in again in Settings > Connectors.");
  }
  std::string failure;
  oauth::Grant grant = s->grant;
  if (std::string refused = param("error"); !refused.empty()) {
    // The server's error code, not its description: a code is a short known word.
    std::string code;
    // access_denied passes whole; what is no letter, digit or underscore is dropped, and so is all
    // after 40 characters. The cast is needed because isalnum is undefined for negative values.
    for (char ch : refused.substr(0, 40)) {
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') code += ch;
    }
    failure = "the authorization server refused the sign-in (" + code + ")";
  } else if (std::string code = param("code"); code.empty()) {
    failure = "the authorization server sent no code";
  } else {
    std::string e =
        oauth::exchangeCode(grant, code, s->verifier, s->redirectURI, h.now(), grant.tokens);
    if (!e.empty()) failure = "the sign-in failed: " + e;
  }
  // Shown in the settings document, which the page goes back to either way.
  const std::string stopped = "ozmd stopped before it connected; add the connector again";
  std::pair<std::string, std::string> key{c.agent, s->connector};
  uint64_t generation = failure.empty() ? ++w.generation_ : 0;
  ConnectorRow row;
  // The row is read back in the same withDb that saved the grant, so the connecting thread starts
  // from the new tokens. found is false when the connector was removed during the sign-in: nothing
  // is connected then, and the browser still goes back to the settings.
  bool found = false, ok = h.withDb([&](Db&db, auto&) {
    Settings st(db, *w.vault_);
    bool saved = failure.empty() ? st.saveGrant(c.agent, s->connector, grant.text(),
                                                grant.tokens.access, &stopped, found)
                                 : st.saveGrant(c.agent, s->connector, "", "", &failure, found);
    if (!saved || !found) return saved;
    if (generation) w.connecting_[key] = generation;
    return st.connector(c.agent, s->connector, row, found);
  });
  if (!ok) return plainPage(500, "ozmd could not keep the sign-in.");
  if (found && generation) {
    // The earlier session still carries the token from before this sign-in.
    end(w.sessions_.take(c.agent, s->connector));
    auto finish = [&w, agent = c.agent, row, generation] {
      w.finishConnecting(agent, row, generation);
    };
    if (!w.inBackground(finish)) finish();
  }
  Response res;
  // 303 makes the browser fetch the next page with GET. The address is relative, so it stays on
  // this agent's site, and the code and state leave the address bar.
  res.status = 303;
  res.contentType = "text/plain; charset=utf-8";
  res.headers.emplace_back("Location", "/#settings");
  return res;
}

}  // namespace ozmd::agent
