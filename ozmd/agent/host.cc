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
#include "http/body.h"
#include "storage/secrets.h"

namespace ozmd::agent {

namespace fs = std::filesystem;

namespace {

// Two lower-case digits a byte, high half first, so n bytes give 2n characters: 0xa7 becomes "a7".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// The salt goes in as its stored hex text, not as raw bytes. provision writes this digest and
// wrongPassword recomputes it, so another separator or order here would make every stored password
// stop matching.
std::string passwordDigest(std::string_view salt, std::string_view password) {
  return ozcli::sha256Hex(std::string(salt) + ":" + std::string(password));
}

}  // namespace

bool Ask::hasTool(std::string_view name) const {
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// True with an empty password means that the agent already had credentials; a caller must look at
// password to learn whether one was made. The store gets only salt and digest, so the clear text
// handed back here cannot be read from it later.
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
  // Set only once the store has taken the row, so a failed call never hands out a password that
  // would not work.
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
  // The chain stops at the first failure, and the commit comes last: cut-off jobs and open tasks
  // are marked failed together or the open fails.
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
  // Comes after the sweep above, which would otherwise mark as failed whatever Work might start.
  // Work is given the Host itself, which stays at its heap address when the unique_ptr is
  // returned.
  h->work_ = Work::open(*h, dataDir, true, error);
  if (!h->work_) return nullptr;
  return h;
}

// store_ is built from *db_, and members are initialized in the order the class declares them, so
// db_ has to stay declared before store_.
Host::Host(std::unique_ptr<Db> db, fs::path dataDir, HostConfig cfg)
    : db_(std::move(db)), store_(*db_), dataDir_(std::move(dataDir)), cfg_(std::move(cfg)) {}

Host::~Host() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;  // from here on no job starts, not even the scheduler's
    for (auto& [key, job] : jobs_) job->stop = true;
    changed_.notify_all();
    // The wait gives mu_ up while it sleeps, so job threads can still take it to finish. It ends
    // only when threads_ is 0, so whoever lowers that count must notify changed_.
    changed_.wait(lock, [&] { return threads_ == 0; });
  }
  // Only now: a job's tool call may be running the work folder's code until its end.
  work_.reset();
}

// Wall-clock Unix seconds, or the clock put into the config. Password waits and web sessions do
// not use it: they run on clocks of their own.
int64_t Host::now() const {
  if (cfg_.now) return cfg_.now();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

fs::path Host::workDir(const std::string& agent) const {
  return dataDir_ / "agents" / agent / "work";
}

// A tool added under a name already taken replaces the earlier one.
void Host::addTool(std::string name, Tool tool) {
  std::lock_guard lock(mu_);
  tools_[std::move(name)] = std::move(tool);
}

// A copy, so the caller can go through it without mu_; tools added later do not show up in it.
std::map<std::string, Tool> Host::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

// Ends the agent's web sessions, then asks its jobs to stop without waiting for them: a job may
// still be running when this returns.
void Host::forget(const std::string& agent) {
  web_.forget(agent);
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
  // Capped at the buffer's 16 bytes, so an id has at most 32 hex digits after its prefix; asking
  // for 8 bytes gives 16 digits. An empty result means that no random bytes were to be had.
  bytes = std::min(bytes, sizeof b);
  if (RAND_bytes(b, static_cast<int>(bytes)) != 1) return "";
  return std::string(prefix) + hex(b, bytes);
}

// Takes mu_ around the store, so it must not be called with mu_ held.
bool Host::credentials(const std::string& agent, std::string& salt, std::string& digest,
                       bool& found) {
  std::lock_guard lock(mu_);
  return store_.credentials(agent, salt, digest, found);
}

// nullopt means that the password is right. The wait is asked first, so an address that is shut
// out costs no hash and learns nothing about its guess. Tries are counted by the sender's address,
// whichever agent they were meant for.
std::optional<Response> Host::wrongPassword(const Request& r, const std::string& agent,
                                            const std::string& salt, const std::string& digest,
                                            const std::string& given) {
  auto now = PasswordBackoff::Clock::now();
  if (int64_t wait = backoff_.waitOf(r.peer, now); wait > 0) {
    Response res = errorAnswer({429, "too_many_tries",
                                "too many wrong passwords from this address: try again in " +
                                    std::to_string(wait) + " s"});
    res.headers.emplace_back("Retry-After", std::to_string(wait));
    return res;
  }
  std::string d = passwordDigest(salt, given);
  // CRYPTO_memcmp reads the same length from both sides, hence the size test first; its time does
  // not tell how many leading characters matched.
  if (d.size() != digest.size() || CRYPTO_memcmp(d.data(), digest.data(), d.size()) != 0) {
    int inRow = backoff_.wrong(r.peer, now);
    // Who and how often, never what was tried.
    std::fprintf(stderr, "ozmd: wrong password for %s from %s (%d in a row)\n", agent.c_str(),
                 r.peer.empty() ? "an unknown address" : r.peer.c_str(), inRow);
    return errorAnswer({403, "forbidden", "wrong password for " + agent});
  }
  backoff_.right(r.peer);
  return std::nullopt;
}

namespace {

// Any method but GET and HEAD counts as a change, unknown ones included.
bool changes(const Request& r) { return r.method != "GET" && r.method != "HEAD"; }

Response crossSite() {
  return errorAnswer({403, "forbidden",
                      "refused: a request of the web page that changes something must come "
                      "from the page itself (Origin and X-CSRF-Token)"});
}

bool sameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// nullopt lets the request through. There are two ways in: the web page's session cookie, or the
// agent's password as a bearer token.
std::optional<Response> Host::refused(const Request& r, const std::string& agent,
                                      const std::string& salt, const std::string& digest) {
  std::string session = cookieValue(r.cookie, WebSessions::kCookie);
  // A password, when one is given, is what counts: programs send it, browsers do not.
  if (r.authorization.empty() && !session.empty()) {
    auto csrf = web_.find(agent, session, WebSessions::Clock::now());
    if (!csrf) {
      return errorAnswer({401, "unauthorized", "the web page's session ended: sign in again"});
    }
    // Reading needs only the session. A change also needs the page's own origin and the session's
    // token, since a browser attaches the cookie even to requests that other sites cause.
    if (changes(r) && (!sameOrigin(r) || !sameToken(r.csrfToken, *csrf))) return crossSite();
    return std::nullopt;
  }
  std::string given = bearer(r.authorization);
  // A missing password is answered here, before wrongPassword, so it does not count as a wrong
  // try.
  if (given.empty()) {
    return errorAnswer(
        {401, "unauthorized", "this needs the Zorbu's password (Authorization: Bearer)"});
  }
  return wrongPassword(r, agent, salt, digest, given);
}

// POST signs in, DELETE signs out, and any other method reports the session that the cookie names.
Response Host::webSession(const Request& r, Call& c) {
  std::string salt, digest;
  bool found = false;
  if (!credentials(c.agent, salt, digest, found)) return internalError(*db_);
  std::string session = cookieValue(r.cookie, WebSessions::kCookie);
  auto now = WebSessions::Clock::now();
  bool secure = siteOrigin(r).starts_with("https:");
  if (r.method == "POST") {
    // Signing in from another site's page would sign the browser in to an agent it did
    // not choose.
    if (!sameOrigin(r)) return crossSite();
    json body;
    if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
    std::string password;
    if (auto e = stringField(body, "password", password)) return errorAnswer(*e);
    if (password.empty()) return errorAnswer({400, "empty", "password is empty"});
    // Signing in shares its count of wrong tries with bearer passwords, so switching between the
    // two gains no extra guesses.
    if (auto no = wrongPassword(r, c.agent, salt, digest, password)) return std::move(*no);
    std::string id, csrf;
    if (!web_.open(c.agent, now, id, csrf)) {
      return errorAnswer({500, "internal", "no random bytes for a session"});
    }
    Response res = jsonAnswer(200, {{"name", c.agent}, {"csrf", csrf}});
    res.headers.emplace_back("Set-Cookie", sessionCookie(id, secure));
    return res;
  }
  auto csrf = web_.find(c.agent, session, now);
  if (!csrf) return errorAnswer({401, "unauthorized", "not signed in"});
  if (r.method == "DELETE") {
    if (!sameOrigin(r) || !sameToken(r.csrfToken, *csrf)) return crossSite();
    web_.close(c.agent, session);
    Response res = jsonAnswer(200, {{"name", c.agent}, {"signed_in", false}});
    res.headers.emplace_back("Set-Cookie", sessionCookie("", secure));
    return res;
  }
  // Hands the token out again, so a page that was reloaded can go on making changes without a new
  // sign-in.
  return jsonAnswer(200, {{"name", c.agent}, {"csrf", *csrf}});
}

namespace {

// Names remembered as no agent at most: a stranger sending many names cannot grow it.
constexpr size_t kMaxNoAgents = 4096;

}  // namespace

// The result says whether the lookup worked; found says whether the agent exists. Only absence is
// remembered: salt and digest are read from the store each time.
bool Host::lookUp(const std::string& agent, std::string& salt, std::string& digest, bool& found) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(noAgentMu_);
    if (noAgent_.contains(agent)) {
      found = false;
      return true;
    }
    // Read under the same lock as the miss, before the store is asked. If it is 7 here and an
    // agent is added meanwhile, agentsChanged makes it 8, and the outdated "not found" is not
    // remembered below.
    generation = agentsGeneration_;
  }
  if (!credentials(agent, salt, digest, found)) return false;
  if (!found) {
    std::lock_guard lock(noAgentMu_);
    if (generation == agentsGeneration_) {
      // Emptying the whole set costs no more than one store lookup for each name that comes again.
      if (noAgent_.size() >= kMaxNoAgents) noAgent_.clear();
      noAgent_.insert(agent);
    }
  }
  return true;
}

// True only when the label surely names no agent. With cachedOnly the store is not asked, and
// false then means "not known to be absent"; a storage failure gives false too.
bool Host::notAnAgent(std::string_view label, bool cachedOnly) {
  std::string agent = ozcli::asciiLower(label);
  if (!ozcli::ozmValidAppID(agent)) return true;
  if (cachedOnly) {
    std::lock_guard lock(noAgentMu_);
    return noAgent_.contains(agent);
  }
  std::string salt, digest;
  bool found = false;
  return lookUp(agent, salt, digest, found) && !found;
}

// Call this after the new agent is in the store. Called earlier, a lookup could take the new
// generation, still miss the row and remember the agent as absent.
void Host::agentsChanged() {
  std::lock_guard lock(noAgentMu_);
  ++agentsGeneration_;
  noAgent_.clear();
}

// nullopt means that the label names no agent, which leaves the request to the caller. Open routes
// are tried before any password or session is looked at.
std::optional<Response> Host::handle(const Request& r, std::string_view label) {
  std::string agent = ozcli::asciiLower(label);
  if (!ozcli::ozmValidAppID(agent)) return std::nullopt;
  std::string salt, digest;
  bool found = false;
  if (!lookUp(agent, salt, digest, found)) return internalError(*db_);
  if (!found) return std::nullopt;
  Response res;
  if (auto open = openRoute(r, agent)) {
    res = std::move(*open);
    // The page's files keep theirs: they are checked again by their tag.
    if (isPagePath(r.path)) return res;
  } else if (auto no = refused(r, agent, salt, digest)) {
    res = std::move(*no);
  } else {
    res = route(r, agent);
  }
  // Reached by refusals as well as by routed answers, so no cache keeps either.
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

// Judges a request by its head alone, so one that would be refused need not have its body read.
// nullopt means go on, also when there is no such agent. It asks the store directly, not the
// remembered absences.
std::optional<Response> Host::beforeBody(const Request& r, std::string_view label) {
  std::string agent = ozcli::asciiLower(label);
  if (!ozcli::ozmValidAppID(agent)) return std::nullopt;
  std::string salt, digest;
  bool found = false;
  std::optional<Response> verdict;
  if (!credentials(agent, salt, digest, found)) {
    verdict = internalError(*db_);
  } else if (found && !isOpenRoute(r)) {
    verdict = refused(r, agent, salt, digest);
  }
  if (!verdict) return std::nullopt;
  verdict->headers.emplace_back("Cache-Control", "no-store");
  return verdict;
}

// Called with mu_ held. Gives the tools that are both registered and switched on, in the
// registry's name order: settings listing "web", "old" and "shell", with only shell and web
// registered, give shell, web.
std::vector<std::string> Host::toolsOnLocked(const std::string& agent, json& settings) {
  settings = json::object();
  std::vector<std::string> tools;
  // A failed read may have left part of a document behind, so settings is made an empty object
  // again; callers can count on an object.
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
    // One lock over both reads, so the brain and the settings in the answer belong to the same
    // moment.
    std::lock_guard lock(mu_);
    if (!store_.brain(c.agent, brain)) return internalError(*db_);
    tools = toolsOnLocked(c.agent, settings);
  }
  // Missing members fall back to empty lists, so a status is still given when the settings could
  // not be read.
  json models = settings.value("active", json::array());
  json skills = json::array();
  for (const auto& s : settings.value("skills", json::array()))
    skills.push_back(s.value("name", ""));
  // Any stored value other than "community" is reported as off.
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
