// The agent host: opening, passwords, the status document, and the tools registry.

#include "agent/host.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "agent/job.h"
#include "agent/work.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "hosting/accept.h"
#include "storage/secrets.h"

namespace ozmd::agent {

namespace fs = std::filesystem;

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string passwordDigest(std::string_view salt, std::string_view password) {
  return ozcli::sha256Hex(std::string(salt) + ":" + std::string(password));
}

}  // namespace

bool Ask::hasTool(std::string_view name) const {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

bool provision(Db& db, const std::string& agent, int64_t now, std::string& password) {
  password.clear();
  AgentStore store(db);
  std::string salt, digest;
  bool found = false;
  if (!store.credentials(agent, salt, digest, found)) return false;
  if (found) return true;
  unsigned char s[16];
  auto pw = newToken("zbp_");
  if (!pw || RAND_bytes(s, sizeof s) != 1) return false;
  salt = hex(s, sizeof s);
  if (!store.addAgent(agent, salt, passwordDigest(salt, *pw), now)) return false;
  password = std::move(*pw);
  return true;
}

std::unique_ptr<Host> Host::open(const fs::path& dataDir, HostConfig cfg, std::string& error) {
  auto db = Db::open(dataDir / "ozmd.db", error);
  if (!db) return nullptr;
  std::unique_ptr<Host> h(new Host(std::move(db), dataDir, std::move(cfg)));
  // Nothing runs yet: whatever is still marked running was cut off by a stop or a crash.
  Tx tx(*h->db_);
  int64_t t = h->now();
  bool ok = tx.ok() &&
            h->store_.failRunningJobs(t,
                                      [&](const JobRow& j) {
                                        json reply = {
                                            {"session", j.chat},
                                            {"reply", ""},
                                            {"steps", json::array()},
                                            {"error", "ozmd stopped while this reply was written"}};
                                        return ozcli::encodeJSON(reply, ozcli::JsonStyle::Compact);
                                      }) &&
            h->store_.failOpenTasks(t, "ozmd stopped while this task ran") && tx.commit();
  if (!ok) {
    error = h->db_->error();
    return nullptr;
  }
  h->work_ = Work::open(*h, dataDir, true, error);
  if (!h->work_) return nullptr;
  return h;
}

Host::Host(std::unique_ptr<Db> db, fs::path dataDir, HostConfig cfg)
    : db_(std::move(db)), store_(*db_), dataDir_(std::move(dataDir)), cfg_(std::move(cfg)) {}

Host::~Host() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;  // from here on no job starts, not even the scheduler's
    for (auto& [key, job] : jobs_) job->stop = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return threads_ == 0; });
  }
  // Only now: a job's tool call may be running the work folder's code until its end.
  work_.reset();
}

int64_t Host::now() const {
  if (cfg_.now) return cfg_.now();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

fs::path Host::workDir(const std::string& agent) const {
  return dataDir_ / "agents" / agent / "work";
}

void Host::addTool(std::string name, Tool tool) {
  std::lock_guard lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

std::map<std::string, Tool> Host::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

void Host::forget(const std::string& agent) {
  {
    std::lock_guard lock(mu_);
    for (auto& [key, job] : jobs_) {
      if (job->agent == agent) job->stop = true;
    }
    changed_.notify_all();
  }
  // Work's lock is never taken with mu_ held.
  if (work_) work_->forget(agent);
}

std::string Host::newId(std::string_view prefix, size_t bytes) {
  unsigned char b[16];
  bytes = std::min(bytes, sizeof b);
  if (RAND_bytes(b, static_cast<int>(bytes)) != 1) return "";
  return std::string(prefix) + hex(b, bytes);
}

bool Host::isAgentPath(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path.starts_with("/files/work/") ||
         path == "/files/work";
}

std::optional<Response> Host::refused(const Request& r, const std::string& agent) {
  std::string salt, digest;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (!store_.credentials(agent, salt, digest, found)) return internalError(*db_);
  }
  if (!found) return std::nullopt;
  std::string given = bearer(r.authorization);
  if (given.empty()) {
    return errorAnswer(
        {401, "unauthorized", "this needs the Zorbu's password (Authorization: Bearer)"});
  }
  auto now = PasswordBackoff::Clock::now();
  if (int64_t wait = backoff_.waitOf(r.peer, now); wait > 0) {
    Response res = errorAnswer({429, "too_many_tries",
                                "too many wrong passwords from this address: try again in " +
                                    std::to_string(wait) + " s"});
    res.headers.emplace_back("Retry-After", std::to_string(wait));
    return res;
  }
  std::string d = passwordDigest(salt, given);
  if (d.size() != digest.size() || CRYPTO_memcmp(d.data(), digest.data(), d.size()) != 0) {
    int inRow = backoff_.wrong(r.peer, now);
    // Who and how often, never what was tried.
    std::fprintf(stderr, "ozmd: wrong password for %s from %s (%d in a row)\n", agent.c_str(),
                 r.peer.empty() ? "an unknown address" : r.peer.c_str(), inRow);
    return errorAnswer({403, "forbidden", "wrong password for " + agent});
  }
  backoff_.right(r.peer);
  return Response{0, "", "", {}, {}};  // status 0: accepted
}

std::optional<Response> Host::handle(const Request& r, std::string_view label) {
  std::string agent = ozcli::asciiLower(label);
  if (!ozcli::ozmValidAppID(agent)) return std::nullopt;
  auto verdict = refused(r, agent);
  if (!verdict) return std::nullopt;
  if (verdict->status != 0) return verdict;
  Response res = route(r, agent);
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

std::optional<Response> Host::beforeBody(const Request& r, std::string_view label) {
  std::string agent = ozcli::asciiLower(label);
  if (!ozcli::ozmValidAppID(agent)) return std::nullopt;
  auto verdict = refused(r, agent);
  if (!verdict || verdict->status == 0) return std::nullopt;
  verdict->headers.emplace_back("Cache-Control", "no-store");
  return verdict;
}

std::vector<std::string> Host::toolsOnLocked(const std::string& agent, json& settings) {
  settings = json::object();
  std::vector<std::string> tools;
  if (work_ && !work_->document(*db_, agent, settings)) settings = json::object();
  const json* on = ozcli::jsonExactMember(settings, "tools");
  for (const auto& [name, tool] : tools_) {
    // Without the document (a storage failure) no tool is offered rather than one the
    // owner switched off.
    if (on && on->is_array() && std::find(on->begin(), on->end(), name) != on->end()) {
      tools.push_back(name);
    }
  }
  return tools;
}

Response Host::status(const Request&, Call& c) {
  std::string brain;
  std::vector<std::string> tools;
  json settings;
  {
    std::lock_guard lock(mu_);
    if (!store_.brain(c.agent, brain)) return internalError(*db_);
    tools = toolsOnLocked(c.agent, settings);
  }
  json models = settings.value("active", json::array());
  json skills = json::array();
  for (const auto& s : settings.value("skills", json::array()))
    skills.push_back(s.value("name", ""));
  bool on = brain == "community";
  return jsonAnswer(200, {{"name", c.agent},
                          {"version", cfg_.version},
                          {"kind", "zorbu"},
                          {"host", "ozmd"},
                          {"models", models},
                          {"brain", {{"enabled", on}, {"name", on ? "built-in" : "off"}}},
                          {"skills", skills},
                          {"tools", tools},
                          {"notes", 0},
                          {"telegram", false}});
}

}  // namespace ozmd::agent
