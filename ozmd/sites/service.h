#pragma once
// The hosting service behind ozmd, free of any HTTP library: a request goes in, an
// answer comes out. Requests whose Host is NAME.localhost (or vN--NAME.localhost for a
// kept version) are the apps' own sites; every other request is the API that the
// deploy tool calls. Everything lives in one SQLite database; tokens only as digests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apps/runner.h"
#include "cli/json_write.h"
#include "hosting/rules.h"
#include "http/message.h"
#include "http/proxy.h"
#include "http/route.h"
#include "sites/site_cache.h"
#include "storage/db.h"
#include "storage/store.h"

namespace ozmd {

namespace agent {
class Host;
}

using ozcli::json;

struct Config {
  std::string base;  // "http://127.0.0.1:PORT": the API, claim and agent-link pages
  int port = 0;      // apps answer at http://NAME.localhost:PORT/
  ozcli::HostingLimits limits;
  int64_t changesPerHour = 0;    // changes per app per hour; 0 switches the limit off
  std::function<int64_t()> now;  // Unix seconds; the system clock when empty
  // The hosted agents' built-in brain: the wait between two words it writes, and how long
  // a second of a background task's work lasts (tests shorten both).
  std::chrono::milliseconds agentPace{40};
  std::chrono::milliseconds agentSecond{1000};
  // The community brain: a model server for agents with their brain on and no model of
  // their own (empty: the built-in brain), and the longest silence allowed of it.
  std::string llmBaseURL, llmModel, llmKey;
  std::chrono::seconds llmTimeout{120};
  // Tenant code runs only in a box; false when the operator accepted running it without
  // one (--no-sandbox).
  bool sandbox = true;
  // How much each agent's work folder may hold (--agent-disk-mb).
  int64_t agentDiskBytes = int64_t{1} << 30;
};

// What `ozmd mint` hands to the owner.
struct Minted {
  std::string ownerToken;
  std::string agentLink;  // base + "/agent#" + a one-time link token
  int64_t expires = 0;    // when the link stops working (Unix seconds)
};

class Service final : public Answerer, public ProxyBackend {
 public:
  // Opens or creates DIR/ozmd.db (DIR made owner-only when missing).
  static std::unique_ptr<Service> open(const std::filesystem::path& dataDir, Config cfg,
                                       std::string& error);

  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Safe to call from many threads at once.
  Response handle(const Request& r) override;
  std::optional<Response> beforeBody(const Request& r) override;
  std::optional<Response> fileAnswer(const Request& r, bool cachedOnly) override;
  // The API's routes, for going through every one of them (the tests do).
  static RouteList apiRoutes();
  // The hosted agents, for modules that register tools with them.
  agent::Host& agents() { return *agents_; }

  // Records the address this instance answers at, for `ozmd mint` to read.
  bool rememberBase();
  // The address recorded by the running service, "" when none.
  std::string recordedBase();
  // A new owner token and a one-time agent link (10 minutes) for app, on the service
  // that answers at base.
  Fail mint(const std::string& app, const std::string& base, Minted& out);

  // Node and python apps run as processes (runs.cc). Without a runner they are only
  // stored and their public files served. The runner must outlive the service's use.
  void setRunner(Runner* runner);
  // The proxy's questions (see ProxyBackend).
  std::string processTarget(const Request& head) override;
  bool leaseProcess(const std::string& app, AppLease& lease, std::string& why,
                    AppDown& down) override;
  // What the app's live version runs (the runner's loader).
  bool runSpec(const std::string& app, RunSpec& spec, std::string& why);
  // Lines from the app's process for its logs (the runner's sink).
  void appendLogs(const std::string& app, std::vector<AppLogLine> lines);
  void logProxied(const std::string& app, const Request& head, int status) override;

 private:
  // Who sent a request's bearer token, as far as one app is concerned.
  enum class TokenIs { Missing, Refused, Accepted };
  // What a route's handler gets: the shape's captures, and the app named by the path
  // once its token was checked.
  struct RouteCall {
    std::vector<std::string> args;
    App app;
  };
  using ApiHandler = Response (*)(Service&, const Request&, RouteCall&);
  struct ApiHandlerOf {
    bool ofApp;  // the path names an app, and only its token may use it
    ApiHandler run;
  };
  // The API's route table (routes.cc).
  static std::span<const Route<ApiHandlerOf>> apiTable();
  using SiteDataHandler = Response (*)(Service&, const Request&, const App&,
                                       const std::vector<std::string>&);
  struct SiteDataHandlerOf {
    std::string Rights::*right;  // the collection's right this needs
    SiteDataHandler run;
  };

  Service(std::unique_ptr<Db> db, Config cfg);
  int64_t now() const;

  // Routing (routes.cc), and the apps' own addresses (site.cc). api and siteData are
  // called with mu_ held; site takes it only for the app's database.
  Response api(const Request& r);
  Response site(const Request& r, std::string_view label);
  // site's answer, and the app whose request log takes it ("" for none).
  struct SiteAnswer {
    Response res;
    std::string app;
    std::optional<int64_t> preview;
  };
  // With missed, from the cache alone (see siteApp).
  SiteAnswer siteAnswer(const Request& r, std::string_view label, bool* missed = nullptr);
  Response siteData(const Request& r, const App& app, std::string_view path);
  // The app's file for the request's path; false on a storage failure.
  bool serveFile(const Request& r, const App& app, std::optional<int64_t> preview, Response& res,
                 bool* missed = nullptr);
  // What sites read, from the cache or else the read connection; false on a storage
  // failure. Never called with mu_ held: read() may fall back to it.
  // With missed, the cache alone is read: a miss sets it and returns false.
  bool siteApp(std::string_view name, App& app, bool& found, bool* missed = nullptr);
  bool siteVersion(const std::string& app, int64_t version, std::shared_ptr<const SiteVersion>& out,
                   bool* missed = nullptr);
  bool siteContent(const std::string& digest, std::shared_ptr<const Content>& out,
                   bool* missed = nullptr);
  // Request log lines wait in memory and go to the database in batches, so that a page
  // never waits for the writer. flushRequestLog is called with mu_ held; flushLoop is the
  // flusher's thread.
  void flushRequestLog();
  void flushLoop();
  // Runs a read on the read connection; a failed one is reported and run again on the
  // writer's connection (under mu_). Takes readMu_, then mu_: for callers holding neither.
  bool read(const std::function<bool(Store&, Db&)>& what);

  // Shared pieces, called with mu_ held as they use store_; logRequest (which takes logMu_
  // itself) and the URL and time helpers need no lock.
  Fail loadApp(std::string_view name, App& app, bool& found);
  TokenIs tokenFor(const Request& r, const std::string& app);
  Fail authorize(const Request& r, const std::string& app);
  Fail countChange(const std::string& app);
  bool event(const std::string& app, std::string_view op, int64_t version);
  // The runner starts or restarts the app after a committed change of what it runs.
  void runChanged(const App& app);
  void logRequest(const std::string& app, const Request& r, int status,
                  std::optional<int64_t> preview);
  bool logLine(const std::string& app, std::string_view type, const json& line);
  Fail addToken(const std::string& app, std::string_view kind, std::string_view prefix,
                std::string& token);
  void collectGarbage();
  std::string appURL(const std::string& name) const;
  std::string previewURL(const std::string& name, int64_t version) const;
  int64_t expiresAt(const App& app) const { return app.created + 72 * 3600; }
  bool paused(const App& app) const { return !app.claimed && now() >= expiresAt(app); }

  // The API's handlers, from here to qr(), are called with mu_ held (by api(), and the site
  // data ones also by siteData()).

  // Uploads and versions (versions.cc).
  // What a deploy's body asks for.
  struct DeployAsk {
    json* files = nullptr;  // their contents are moved out as they are read
    std::string name, runtime, kind;
    bool promote = true;
    std::map<std::string, std::string> env;
  };
  // An answer given before a request's work is done.
  using Early = std::optional<Response>;
  Response deploy(const Request& r);
  Early deployTarget(const Request& r, App& app, std::string& token);
  Fail readDeployAsk(json& body, DeployAsk& ask);
  Early createApp(App& app, std::string name, std::string& token);
  bool noteStoredOnly(const App& app, int64_t version);
  Response pushFiles(const Request& r, const App& app);
  // Takes the files' contents out of files rather than copying them.
  Fail readFiles(json& files, const std::string& runtime, FileSet& out);
  Fail storeVersion(App& app, const FileSet& files, bool promote, int64_t& version);
  json deployAnswer(const App& app, int64_t version, bool promoted, const std::string& token,
                    bool newApp);
  Response activate(const Request& r, App& app, std::string_view op);
  Response versions(const App& app);

  // The app document, logs, env, settings, delete, claim, agent links (apps.cc).
  Response appDocument(const App& app);
  Response logs(const Request& r, const App& app);
  Response env(const Request& r, const App& app);
  bool setEnv(const std::string& app, const std::map<std::string, std::string>& values);
  Response settings(const Request& r, const App& app);
  Response remove(const Request& r, const App& app);
  // The unclaimed app a claim link's code belongs to, "" when none; false on a storage
  // error.
  bool unclaimedApp(const std::string& code, std::string& name);
  Response claimPage(const std::string& code);
  Response claim(const Request& r, const std::string& code);
  Response exchangeLink(const Request& r);
  Response limits();

  // Site data and hosting (site.cc).
  Response listRows(const Request& r, const std::string& app, const std::string& collection);
  Response addRow(const Request& r, const App& app, const std::string& collection);
  Response deleteRow(const std::string& app, const std::string& collection, const std::string& row);
  Response rules(const Request& r, const App& app);
  Response qr(const std::string& name);

  // The writer: held for every change and every read of the API. Sites read through
  // reader_ and the cache instead and never take it (but for an app's /_ozm/db). Taken
  // before the runner's, the agent host's, the cache's and logMu_, never after them.
  std::mutex mu_;
  std::unique_ptr<Db> db_;  // guarded by mu_
  // The read connection is opened without SQLite's own mutex: this is its only guard.
  std::mutex readMu_;
  std::unique_ptr<Db> readDb_;     // guarded by readMu_
  std::unique_ptr<Store> reader_;  // guarded by readMu_
  std::filesystem::path dbFile_;
  SiteCache cache_;  // has its own lock; taken under mu_ only by changed()

  // Request log lines wait in memory until this many have come (or a second passed);
  // beyond the most, they are dropped while the database cannot keep up.
  static constexpr size_t kLogFlushLines = 2048;
  static constexpr size_t kLogPendingMax = 20000;
  struct LogLine {
    std::string app, text;
  };
  // Taken after mu_ when both are held, never before.
  std::mutex logMu_;
  std::condition_variable logCv_;    // kLogFlushLines are waiting, or stopFlushing_
  std::vector<LogLine> pendingLog_;  // guarded by logMu_
  bool stopFlushing_ = false;        // guarded by logMu_
  std::thread flusher_;

  // Agent requests are answered here without mu_: the host has its own connection and
  // locks, and its jobs run on their own threads.
  std::unique_ptr<agent::Host> agents_;
  Store store_;  // guarded by mu_
  Config cfg_;
  int64_t runtimeLogWrites_ = 0;  // guarded by mu_
  // Written under mu_; processTarget reads it without, which is safe only because it is set
  // before the server's threads start and cleared after they end.
  Runner* runner_ = nullptr;
};

// Helpers shared by the service's files.
// Env names and values from {"NAME": "value"}; refuses other shapes.
Fail readEnvSet(const json& set, std::map<std::string, std::string>& out);
// "vN--NAME" (N digits) as N and NAME: the label of a kept version's address.
std::optional<std::pair<int64_t, std::string>> previewLabel(std::string_view label);
// Collection names: 1 to 64 letters, digits, "_" and "-".
bool validCollection(std::string_view name);

}  // namespace ozmd
