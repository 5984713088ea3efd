/*
 * Opens the service's storage, runs the thread that writes request logs, and supplies the token,
 * rate limit, logging and address pieces that request handlers share. There are two database
 * connections: the writer is used under mu_, while read() tries the read connection under readMu_
 * and falls back to the writer. Request log lines wait under logMu_ and reach the database in
 * batches, through the flusher thread or another caller of flushRequestLog() that holds mu_.
 * Failures travel back as false or as a Fail holding the error to answer.
 */
#include "sites/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>

#include "agent/host.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "storage/schema.h"
#include "storage/secrets.h"

namespace ozmd {

namespace fs = std::filesystem;
using ozcli::encodeJSON;
using ozcli::JsonStyle;

namespace {

// Contents of files kept ready to send, in all.
constexpr size_t kSiteCacheBytes = 64 << 20;
// Request log lines wait at most this long (or until kLogFlushLines came).
constexpr auto kLogFlushEvery = std::chrono::seconds(1);
// Counted per app, both when choosing lines from a batch and when trimming stored ones.
constexpr int64_t kRequestLogKept = 500;

}  // namespace

// ---- helpers shared by the service's files ------------------------------------------

bool validCollection(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// ---- opening ------------------------------------------------------------------------

std::unique_ptr<Service> Service::open(const fs::path& dataDir, Config cfg, std::string& error) {
  std::error_code ec;
  // Only a folder created here is made owner-only; an existing one keeps its mode.
  if (!fs::exists(dataDir, ec)) {
    fs::create_directories(dataDir, ec);
    if (ec) {
      error = "cannot create " + dataDir.string() + ": " + ec.message();
      return nullptr;
    }
    ::chmod(dataDir.c_str(), 0700);
  }
  auto db = Db::open(dataDir / "ozmd.db", error);
  if (!db) return nullptr;
  std::unique_ptr<Service> s(new Service(std::move(db), std::move(cfg)));
  // The schema is brought up to date through the writer before the read connection is opened.
  if (!migrate(*s->db_)) {
    error = s->db_->error();
    return nullptr;
  }
  s->dbFile_ = dataDir / "ozmd.db";
  s->readDb_ = Db::openReader(s->dbFile_, error);
  if (!s->readDb_) return nullptr;
  s->reader_ = std::make_unique<Store>(*s->readDb_);
  // From here on a failed open still has a running thread; returning nullptr destroys s, and the
  // destructor stops and joins it.
  s->flusher_ = std::thread([p = s.get()] { p->flushLoop(); });
  agent::HostConfig hc;
  hc.now = s->cfg_.now;
  hc.pace = s->cfg_.agentPace;
  hc.second = s->cfg_.agentSecond;
  hc.llmBaseURL = s->cfg_.llmBaseURL;
  hc.llmModel = s->cfg_.llmModel;
  hc.llmKey = s->cfg_.llmKey;
  hc.llmTimeout = s->cfg_.llmTimeout;
  hc.sandbox = s->cfg_.sandbox;
  hc.workFolderBytes = s->cfg_.agentDiskBytes;
  s->agents_ = agent::Host::open(dataDir, std::move(hc), error);
  if (!s->agents_) return nullptr;
  return s;
}

// store_ keeps using *db_, so db_ must stay declared before it in the class: members are
// initialised in declaration order.
Service::Service(std::unique_ptr<Db> db, Config cfg)
    : db_(std::move(db)), cache_(kSiteCacheBytes), store_(*db_), cfg_(std::move(cfg)) {}

// The agents go first: their jobs end before the service's connection closes.
Service::~Service() {
  agents_.reset();
  {
    // Setting the flag under logMu_ keeps the flusher from missing it between testing its
    // condition and going to sleep.
    std::lock_guard lock(logMu_);
    stopFlushing_ = true;
  }
  logCv_.notify_all();
  // Joined before mu_ is taken, because the flusher may itself be waiting for mu_. It is not
  // joinable when open() failed before starting it.
  if (flusher_.joinable()) flusher_.join();
  std::lock_guard lock(mu_);
  // The flusher returns without a last flush, so the lines still waiting are written here.
  flushRequestLog();
}

// what may run twice, first on the reader and then on the writer, so it must not build on results
// left by a failed first run. The inner scope releases readMu_ before mu_ is taken.
bool Service::read(const std::function<bool(Store&, Db&)>& what) {
  {
    std::lock_guard lock(readMu_);
    if (what(*reader_, *readDb_)) return true;
    std::fprintf(stderr, "ozmd: storage error: %s (read again by the writer)\n",
                 readDb_->error().c_str());
  }
  std::lock_guard lock(mu_);
  if (what(store_, *db_)) return true;
  std::fprintf(stderr, "ozmd: storage error: %s\n", db_->error().c_str());
  return false;
}

void Service::flushLoop() {
  std::unique_lock lock(logMu_);
  while (!stopFlushing_) {
    logCv_.wait_for(lock, kLogFlushEvery,
                    [&] { return stopFlushing_ || pendingLog_.size() >= kLogFlushLines; });
    if (stopFlushing_) return;
    if (pendingLog_.empty()) continue;
    // logMu_ must be free here: mu_ comes first in the lock order, and flushRequestLog() takes
    // logMu_ itself.
    lock.unlock();
    {
      std::lock_guard writer(mu_);
      flushRequestLog();
    }
    lock.lock();
  }
}

// Called with mu_ held.
void Service::flushRequestLog() {
  std::vector<LogLine> lines;
  {
    std::lock_guard lock(logMu_);
    // Swapping keeps logMu_ only for a moment, so requests can queue new lines while this batch is
    // written.
    lines.swap(pendingLog_);
  }
  if (lines.empty()) return;
  // Only an app's last kRequestLogKept lines outlive this transaction: older ones in the
  // batch are left out rather than written and deleted again (at a busy site that was
  // most of the flusher's work).
  std::map<std::string, int64_t> skip;
  for (const auto& line : lines) ++skip[line.app];
  // With 700 waiting lines of one app the count becomes 200, so the oldest 200 are passed over and
  // the last 500 written. With 30 it becomes 0 and all are written.
  for (auto& [app, count] : skip) count = std::max<int64_t>(0, count - kRequestLogKept);
  Tx tx(*db_);
  for (const auto& line : lines) {
    if (int64_t& n = skip[line.app]; n > 0) {
      --n;
      continue;
    }
    store_.addLogLine(line.app, "request", line.text);
  }
  // skip has an entry for each app in the batch, even at 0, since new lines added to those already
  // stored can pass the limit.
  for (const auto& [app, unused] : skip) store_.trimRequestLog(app, kRequestLogKept);
  if (!tx.commit()) {
    std::fprintf(stderr, "ozmd: storage error: %s\n", db_->error().c_str());
  }
}

int64_t Service::now() const {
  if (cfg_.now) return cfg_.now();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool Service::rememberBase() {
  std::lock_guard lock(mu_);
  return store_.setBase(cfg_.base);
}

std::string Service::recordedBase() {
  std::lock_guard lock(mu_);
  std::string base;
  store_.base(base);
  return base;
}

// ---- shared pieces ------------------------------------------------------------------

Fail Service::loadApp(std::string_view name, App& app, bool& found) {
  if (!store_.loadApp(name, app, found)) return ApiError{500, "internal", "storage error"};
  return std::nullopt;
}

// Looks the token up by its SHA-256 digest, together with the app, so a token stored for another
// app is Refused.
Service::TokenIs Service::tokenFor(const Request& r, const std::string& app) {
  std::string token = bearer(r.authorization);
  if (token.empty()) return TokenIs::Missing;
  return store_.tokenOf(ozcli::sha256Hex(token), app) ? TokenIs::Accepted : TokenIs::Refused;
}

Fail Service::authorize(const Request& r, const std::string& app) {
  switch (tokenFor(r, app)) {
    case TokenIs::Missing:
      return ApiError{401, "unauthorized", "this needs the app's token (Authorization: Bearer)"};
    case TokenIs::Refused:
      return ApiError{403, "forbidden",
                      "token not accepted for " + app + " (a claim retires the deploy token)"};
    case TokenIs::Accepted:
      break;
  }
  return std::nullopt;
}

// Counts and records a change in one step, so call it once per change. With a limit of 3, counts
// 0, 1 and 2 pass and are recorded; at 3 the answer is 429 and nothing is added, so refused tries
// do not prolong the wait.
Fail Service::countChange(const std::string& app) {
  if (cfg_.changesPerHour <= 0) return std::nullopt;
  int64_t t = now(), count = 0;
  if (!store_.dropChangesUpTo(app, t - 3600) || !store_.changeCount(app, count)) {
    return ApiError{500, "internal", "storage error"};
  }
  if (count >= cfg_.changesPerHour) {
    return ApiError{429, "busy",
                    "busy: " + app + " had " + std::to_string(count) +
                        " changes in the last hour (the limit), try again later"};
  }
  if (!store_.addChange(app, t)) {
    return ApiError{500, "internal", "storage error"};
  }
  return std::nullopt;
}

bool Service::logLine(const std::string& app, std::string_view type, const json& line) {
  std::string text = encodeJSON(line, JsonStyle::Compact);
  return store_.addLogLine(app, type, text);
}

bool Service::event(const std::string& app, std::string_view op, int64_t version) {
  json line = {{"timestamp", ozcli::rfc3339UTC(now())}, {"operation", op}};
  // A version of 0 or less means the event concerns no version, and an empty json value is logged
  // in its place.
  line["version"] = version > 0 ? json(version) : json();
  return logLine(app, "deploy", line);
}

Fail Service::addToken(const std::string& app, std::string_view kind, std::string_view prefix,
                       std::string& token) {
  auto t = newToken(prefix);
  if (!t) return ApiError{500, "internal", "no randomness for a token"};
  if (!store_.addToken(ozcli::sha256Hex(*t), app, kind, now())) {
    return ApiError{500, "internal", "storage error"};
  }
  // Handed out only once its digest is stored; on failure the caller's token is left as it was.
  token = std::move(*t);
  return std::nullopt;
}

void Service::collectGarbage() { store_.dropUnusedBlobs(); }

std::string Service::appURL(const std::string& name) const {
  return "http://" + name + ".localhost:" + std::to_string(cfg_.port) + "/";
}

std::string Service::previewURL(const std::string& name, int64_t version) const {
  return "http://v" + std::to_string(version) + "--" + name +
         ".localhost:" + std::to_string(cfg_.port) + "/";
}

}  // namespace ozmd
