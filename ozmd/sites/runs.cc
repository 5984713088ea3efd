// The service's side of running apps: which requests go to an app's process, what the
// runner starts, and where the processes' output goes.

#include "cli/text.h"
#include "hosting/accept.h"
#include "net/url.h"
#include "sites/service.h"

namespace ozmd {

namespace {

constexpr int64_t kRuntimeLogKept = 1000;

bool runsProcess(const App& app) {
  return app.kind != "harness" && (app.runtime == "node" || app.runtime == "python");
}

}  // namespace

void Service::setRunner(Runner* runner) {
  std::lock_guard lock(mu_);
  runner_ = runner;
}

void Service::runChanged(const App& app) {
  if (runner_ && app.kind != "harness") runner_->changed(app.name);
}

std::string Service::processTarget(const Request& head) {
  if (!runner_) return "";
  std::string lowered = ozcli::asciiLower(head.host);
  std::string_view host = ozcli::splitHostPort(lowered).host;
  constexpr std::string_view kSiteSuffix = ".localhost";
  if (host.size() <= kSiteSuffix.size() || !host.ends_with(kSiteSuffix)) return "";
  std::string name(host.substr(0, host.size() - kSiteSuffix.size()));
  // A kept version's address shows its stored files; only the live version runs.
  if (previewLabel(name) || !ozcli::ozmValidAppID(name)) return "";
  // The app's database stays the service's, whatever the app serves.
  if (head.path == "/_ozm/db" || head.path.starts_with("/_ozm/db/")) return "";
  // Asked for every site request: answered from the cache, without the writer's lock.
  App app;
  bool found = false;
  if (!siteApp(name, app, found) || !found) return "";
  if (!runsProcess(app) || app.live == 0 || paused(app)) return "";
  return name;
}

bool Service::leaseProcess(const std::string& app, AppLease& lease, std::string& why,
                           AppDown& down) {
  // Set before the server's threads start and cleared after they end, like processTarget's.
  if (!runner_) {
    why = "apps do not run here";
    return false;
  }
  auto held = std::make_shared<Runner::Lease>();
  if (!runner_->acquire(app, *held, why, down)) return false;
  lease.port = held->port();
  lease.stayOpen = [lease = held.get()] { lease->stayOpen(); };
  lease.hold = std::move(held);
  return true;
}

bool Service::runSpec(const std::string& name, RunSpec& spec, std::string& why) {
  std::lock_guard lock(mu_);
  App app;
  bool found = false;
  if (loadApp(name, app, found) || !found) {
    why = "the app is gone";
    return false;
  }
  if (!runsProcess(app) || app.live == 0) {
    why = app.live == 0 ? "nothing is live" : "a " + app.runtime + " app runs no process";
    return false;
  }
  FileSet files;
  if (!store_.versionFiles(app.name, app.live, files) || !store_.envValues(app.name, spec.env)) {
    why = "storage error: " + db_->error();
    return false;
  }
  for (const auto& [path, entry] : files) {
    std::string bytes;
    bool present = false;
    if (!store_.fileData(app.name, app.live, path, bytes, present)) {
      why = "storage error: " + db_->error();
      return false;
    }
    spec.files.emplace_back(path, std::move(bytes));
  }
  spec.app = app.name;
  spec.version = app.live;
  spec.runtime = app.runtime;
  return true;
}

void Service::appendLogs(const std::string& app, std::vector<AppLogLine> lines) {
  std::lock_guard lock(mu_);
  App found;
  bool exists = false;
  if (loadApp(app, found, exists) || !exists) return;  // deleted meanwhile
  Tx tx(*db_);
  if (!tx.ok()) return;
  for (const auto& [type, line] : lines) {
    if (!logLine(app, type, line)) return;
  }
  runtimeLogWrites_ += static_cast<int64_t>(lines.size());
  if (runtimeLogWrites_ >= 200) {
    runtimeLogWrites_ = 0;
    store_.trimLog(app, "runtime", kRuntimeLogKept);
  }
  (void)tx.commit();
}

// Only the log queue's own lock: the writer's lock would make every proxied answer wait
// behind a deploy, with the app's lease held all the while.
void Service::logProxied(const std::string& app, const Request& head, int status) {
  logRequest(app, head, status, std::nullopt);
}

}  // namespace ozmd
