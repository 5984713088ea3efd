// The app itself: its document, logs, env, settings, deletion, and who may manage it
// (claim links, owner tokens, agent links).

#include "agent/host.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "http/body.h"
#include "sites/service.h"
#include "storage/secrets.h"

namespace ozmd {

namespace {

// Ten minutes: a link minted at second 1000 gets the expiry 1600. exchangeLink drops expired links
// before it looks one up.
constexpr int64_t kLinkSeconds = 600;
// Counted in bytes of the decoded string, not of its JSON form with escapes.
constexpr size_t kMaxEnvValue = 64 << 10;
// env compares this with the count after its changes are applied, and its error text repeats the
// number.
constexpr int64_t kMaxEnvNames = 100;

// Accepts ASCII letters, digits and _, with no digit first: "A1" and "_x" pass, "1A" and the empty
// name fail. The ranges are spelled out so that the locale has no say.
bool validEnvName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A form post from the claim page wants a page back; everything else gets JSON.
bool fromForm(const Request& r) {
  // Matching the start alone lets a parameter such as "; charset=utf-8" follow the type.
  return r.contentType.rfind("application/x-www-form-urlencoded", 0) == 0;
}

}  // namespace

// Fills out while it checks, so after an error out may already hold the entries before the bad
// one. Callers must use it only when nullopt comes back.
Fail readEnvSet(const json& set, std::map<std::string, std::string>& out) {
  if (!set.is_object()) return ApiError{400, "bad_request", "env must be an object of strings"};
  for (auto it = set.begin(); it != set.end(); ++it) {
    if (!validEnvName(it.key())) {
      return ApiError{400, "bad_env",
                      "env names are letters, digits and _, not starting with a digit"};
    }
    if (!it.value().is_string()) {
      return ApiError{400, "bad_env", "the value of " + it.key() + " must be a string"};
    }
    std::string value = it.value().get<std::string>();
    if (value.size() > kMaxEnvValue) {
      return ApiError{400, "bad_env", "the value of " + it.key() + " is over 64 KiB"};
    }
    out[it.key()] = std::move(value);
  }
  return std::nullopt;
}

// Stops at the first failed write and leaves the earlier ones in place, so the caller needs an
// open transaction to keep the set whole, as env has.
bool Service::setEnv(const std::string& app, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    if (!store_.setEnv(app, name, value)) return false;
  }
  return true;
}

Response Service::limits() {
  // A changesPerHour of zero or less is reported as null instead of a number.
  json changes = cfg_.changesPerHour > 0 ? json(cfg_.changesPerHour) : json();
  return jsonAnswer(
      200, {{"version", "0.1"},
            {"service", "ozmd"},
            {"limits",
             {{"bytes_per_app", cfg_.limits.bytesPerApp},
              {"files_per_app",
               {{"static", cfg_.limits.filesStatic}, {"dynamic", cfg_.limits.filesDynamic}}},
              {"request_bytes", ozcli::kMaxRequestBytes},
              {"changes_per_app_per_hour", changes}}}});
}

// The store reads are chained with &&, so the first failure skips the rest and the whole document
// becomes an internal error; partly read sizes are not shown.
Response Service::appDocument(const App& app) {
  std::vector<std::string> names;
  int64_t live = 0, data = 0;
  bool ok = store_.envNames(app.name, names) && store_.versionBytes(app.name, app.live, live) &&
            store_.dataBytes(app.name, data);
  if (!ok) return internalError(*db_);

  // The runner is asked only about apps it can run. For the others process stays a default
  // ProcessView, and the state below does not look at it.
  bool runs = runner_ && app.kind != "harness" && app.runtime != "static";
  ProcessView process = runs ? runner_->view(app.name) : ProcessView{};
  // The first match wins, so the order matters: a paused app says so even if it has a live
  // version, and a process state is shown only when nothing before it applies. A process reason is
  // appended in brackets.
  std::string state = paused(app)               ? "paused"
                      : app.live == 0           ? "no live version"
                      : app.runtime == "static" ? "live"
                      : !runs                   ? "stored"
                      : process.reason.empty()  ? process.state
                                                : process.state + " (" + process.reason + ")";
  json doc = {{"app_id", app.name},
              {"url", appURL(app.name)},
              {"state", state},
              {"runtime", app.runtime},
              {"kind", app.kind},
              {"latest_version", app.latest},
              {"claimed", app.claimed},
              {"created", ozcli::rfc3339UTC(app.created)},
              {"resources",
               {{"storage_bytes", live + data}, {"storage_limit_bytes", cfg_.limits.bytesPerApp}}},
              {"env", names}};
  // version is null, not 0, while nothing is live. expires_at, just below, is left out altogether
  // once the app is claimed.
  doc["version"] = app.live > 0 ? json(app.live) : json();
  if (!app.claimed) doc["expires_at"] = ozcli::rfc3339UTC(expiresAt(app));
  if (runs) {
    doc["process"] = {
        {"awake", process.awake}, {"state", process.state}, {"restarts", process.restarts}};
    if (!process.reason.empty()) doc["process"]["reason"] = process.reason;
    // pid and version appear only when positive, so a client must treat both as optional.
    if (process.pid > 0) doc["process"]["pid"] = process.pid;
    if (process.version > 0) doc["process"]["version"] = process.version;
  } else if (app.runtime != "static") {
    doc["process"] = {{"awake", false}, {"note", "ozmd stores server apps but runs no servers"}};
  }
  if (app.kind == "harness") doc["brain"] = {{"enabled", app.brain == "community"}};
  return jsonAnswer(200, doc);
}

Response Service::logs(const Request& r, const App& app) {
  std::string type = "deploy";
  if (auto it = r.query.find("type"); it != r.query.end()) type = it->second;
  if (type != "runtime" && type != "request" && type != "build" && type != "deploy") {
    return errorAnswer({400, "bad_request", "type must be runtime, request, build or deploy"});
  }
  int64_t tail = 50;
  // Both spellings are read and checked in this order, so with tail=10 and n=20 the answer uses
  // 20, and a bad value in either one is refused.
  for (const char* key : {"tail", "n"}) {
    if (auto it = r.query.find(key); it != r.query.end()) {
      auto n = ozcli::parseInt64(it->second);
      if (!n || *n < 1 || *n > 500) return errorAnswer({400, "bad_request", "tail takes 1 to 500"});
      tail = *n;
    }
  }
  std::vector<std::string> newestFirst;
  if (!store_.newestLogLines(app.name, type, tail, newestFirst)) {
    return internalError(*db_);
  }
  json lines = json::array();
  // The store gives the newest lines first, so that tail keeps the latest ones; walking backwards
  // puts the answer in time order. A line that does not parse is skipped, so fewer than tail may
  // come back.
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    if (auto line = ozcli::parseJSON(*it)) lines.push_back(std::move(*line));
  }
  return jsonAnswer(200, {{"app_id", app.name}, {"type", type}, {"lines", lines}});
}

// POST applies its changes and then shares the ending with the other methods, so both answer with
// the list of names. The whole body is checked before the transaction opens, so a malformed
// request does not reach countChange.
Response Service::env(const Request& r, const App& app) {
  if (r.method == "POST") {
    json body;
    if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
    const json* set = bodyField(body, "set");
    const json* unset = bodyField(body, "unset");
    if (!set && !unset) return errorAnswer({400, "bad_request", "give set or unset"});
    std::map<std::string, std::string> values;
    if (set) {
      if (auto e = readEnvSet(*set, values)) return errorAnswer(*e);
    }
    std::vector<std::string> names;
    if (unset) {
      if (!unset->is_array())
        return errorAnswer({400, "bad_request", "unset must be a list of names"});
      for (const auto& n : *unset) {
        if (!n.is_string())
          return errorAnswer({400, "bad_request", "unset must be a list of names"});
        names.push_back(n.get<std::string>());
      }
    }
    Tx tx(*db_);
    if (!tx.ok()) return internalError(*db_);
    if (auto e = countChange(app.name)) return errorAnswer(*e);
    bool ok = setEnv(app.name, values);
    // Unsetting comes after setting, so a name given in both lists ends up unset.
    for (const auto& n : names) {
      ok = ok && store_.unsetEnv(app.name, n);
    }
    int64_t count = 0;
    ok = ok && store_.envCount(app.name, count);
    if (!ok) return internalError(*db_);
    // The limit is tested on the result, before the commit. An app with 100 names may swap one for
    // another (100 + 1 - 1 = 100), while adding one more gives 101 and returns with nothing
    // committed.
    if (count > kMaxEnvNames) {
      return errorAnswer({400, "bad_env", "an app can have at most 100 env names"});
    }
    if (!event(app.name, "env", 0) || !tx.commit()) return internalError(*db_);
    // The runner must hear of the change only after the commit, when the new values are really
    // stored.
    runChanged(app);
  }
  // Values are write-only: only the names ever leave the service.
  std::vector<std::string> names;
  if (!store_.envNames(app.name, names)) return internalError(*db_);
  json answer = {{"env", names}};
  if (r.method == "POST") answer["ok"] = true;
  return jsonAnswer(200, answer);
}

// The body is checked before the transaction opens. The new value and its event are then committed
// together, so neither is stored without the other.
Response Service::settings(const Request& r, const App& app) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* brain = bodyField(body, "brain");
  if (!brain || !brain->is_string() ||
      (brain->get<std::string>() != "community" && brain->get<std::string>() != "off")) {
    return errorAnswer({400, "bad_request", "brain must be \"community\" or \"off\""});
  }
  std::string value = brain->get<std::string>();
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  if (auto e = countChange(app.name)) return errorAnswer(*e);
  if (!store_.setBrain(app.name, value) || !event(app.name, "settings", 0) || !tx.commit()) {
    return internalError(*db_);
  }
  return jsonAnswer(200, {{"ok", true}, {"app_id", app.name}, {"brain", value}});
}

Response Service::remove(const Request& r, const App& app) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* confirm = bodyField(body, "confirm");
  // Only the JSON value true confirms; the string "true" and the number 1 are refused.
  if (!confirm || !confirm->is_boolean() || !confirm->get<bool>()) {
    return errorAnswer({400, "confirm_required", "deleting needs {\"confirm\": true}"});
  }
  // The stored app goes first: if that fails, the agent host and the runner have not been touched
  // and the app carries on. Garbage is collected last, when the app no longer refers to its files.
  if (!store_.deleteApp(app.name)) return internalError(*db_);
  if (app.kind == "harness") agents_->forget(app.name);
  if (runner_) runner_->removed(app.name);
  collectGarbage();
  return jsonAnswer(200, {{"ok", true}, {"deleted", app.name}});
}

// Looks the code up by its SHA-256 digest. False means the database failed; a code that matches
// nothing shows as an empty name, so callers must pass name in empty and test both.
bool Service::unclaimedApp(const std::string& code, std::string& name) {
  return store_.unclaimedApp(ozcli::sha256Hex(code), name);
}

Response Service::claimPage(const std::string& code) {
  // Looking is harmless: only the button's POST claims, so that link previews in chat
  // apps cannot claim an app by fetching the address.
  std::string name;
  if (!unclaimedApp(code, name)) return internalError(*db_);
  if (name.empty()) {
    return htmlPage(404, "Claim link not valid",
                    "<h1>This claim link is not valid</h1><p>It was used already, or the app "
                    "was deleted.</p>");
  }
  // The form has no action, so the button posts back to the address of this page, code included.
  return htmlPage(200, "Claim " + name,
                  "<h1>Claim " + htmlEscape(name) + "</h1><p>The app at <a href=\"" +
                      htmlEscape(appURL(name)) + "\">" + htmlEscape(appURL(name)) +
                      "</a> becomes yours: the deploy token that made it stops working, and you "
                      "get an owner token, shown once.</p><form method=\"post\"><button "
                      "type=\"submit\">Claim it</button></form>");
}

// Lookup, claim mark, token change and event share one transaction. If a step fails, nothing is
// committed: the link still works and the deploy tokens stay valid.
Response Service::claim(const Request& r, const std::string& code) {
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  std::string name;
  if (!unclaimedApp(code, name)) return internalError(*db_);
  if (name.empty()) {
    return errorAnswer(
        {404, "not_found", "this claim link is not valid (used, or the app is gone)"});
  }
  std::string owner;
  if (!store_.markClaimed(name) || !store_.dropDeployTokens(name)) return internalError(*db_);
  // addToken puts the new token in owner. It has to reach the visitor in this answer, since the
  // page promises to show it just once.
  if (auto e = addToken(name, "owner", "ozo_", owner)) return errorAnswer(*e);
  if (!event(name, "claim", 0) || !tx.commit()) return internalError(*db_);
  if (fromForm(r)) {
    return htmlPage(200, "Claimed " + name,
                    "<h1>" + htmlEscape(name) +
                        " is yours</h1><p>Your owner token, shown only "
                        "this once:</p><p><code>" +
                        htmlEscape(owner) +
                        "</code></p><p>Keep it like a password. Give it to the deploy tool with "
                        "<code>ozm link " +
                        htmlEscape(name) + " --token-stdin</code>.</p>");
  }
  return jsonAnswer(200, {{"ok", true},
                          {"app_id", name},
                          {"claimed", true},
                          {"owner_token", owner},
                          {"url", appURL(name)}});
}

Response Service::exchangeLink(const Request& r) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* link = bodyField(body, "link_token");
  if (!link || !link->is_string() || link->get<std::string>().empty()) {
    return errorAnswer({400, "bad_request", "link_token must be a string"});
  }
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  std::string linkDigest = ozcli::sha256Hex(link->get<std::string>());
  std::string name;
  // Dropping expired links first means the lookup needs no time check: an expired link is simply
  // not found, like a used one.
  if (!store_.dropExpiredLinks(now()) || !store_.linkApp(linkDigest, name)) {
    return internalError(*db_);
  }
  if (name.empty()) {
    // Expired links were just dropped; commit that even though this one is refused.
    if (!tx.commit()) return internalError(*db_);
    return errorAnswer({403, "link_refused", "this agent link was used, expired or never existed"});
  }
  std::string agent;
  // Dropping the link makes it good for one exchange. It shares the transaction with addToken, so
  // if no token can be made the link is not spent.
  if (!store_.dropLink(linkDigest)) return internalError(*db_);
  if (auto e = addToken(name, "agent", "oza_", agent)) return errorAnswer(*e);
  if (!event(name, "agent link", 0) || !tx.commit()) return internalError(*db_);
  return jsonAnswer(200, {{"app_id", name}, {"agent_token", agent}});
}

// Makes an owner token and a short-lived agent link for an app. It takes mu_ itself, unlike the
// other methods here, so it must not be called with that lock held. out is written only after the
// commit, so on an error it keeps its old contents.
Fail Service::mint(const std::string& name, const std::string& base, Minted& out) {
  std::lock_guard lock(mu_);
  App app;
  bool found = false;
  if (auto e = loadApp(name, app, found)) return e;
  if (!found) return ApiError{404, "not_found", "no app " + name};
  Tx tx(*db_);
  if (!tx.ok()) return ApiError{500, "internal", db_->error()};
  std::string owner;
  if (auto e = addToken(name, "owner", "ozo_", owner)) return e;
  auto link = newToken("ozl_");
  if (!link) return ApiError{500, "internal", "no randomness for a token"};
  int64_t expires = now() + kLinkSeconds;
  // Only the digest is stored, and exchangeLink hashes what it receives in the same way to find
  // it. The link itself cannot be read back later.
  if (!store_.addLink(ozcli::sha256Hex(*link), name, expires) || !tx.commit()) {
    return ApiError{500, "internal", db_->error()};
  }
  out.ownerToken = std::move(owner);
  // The token stands after the #, a part of the address that browsers do not send to the server,
  // so opening the link does not put it in a request path.
  out.agentLink = base + "/agent#" + *link;
  out.expires = expires;
  return std::nullopt;
}

}  // namespace ozmd
