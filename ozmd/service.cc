/*
 * Takes a request from its Host header to an answer. handle locks the service for the whole
 * request and sends app host names to site and the others to api, which matches fixed paths itself
 * and leaves those of a single app to appAPI. That one checks path, method, app and token, in this
 * order, before a handler runs. Handlers report through the shared answer helpers, where a Fail
 * without a value means success. open has to finish the database and its tables before a Service
 * is handed out.
 */
#include "service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "hosting/accept.h"
#include "net/url.h"
#include "secrets.h"

namespace ozmd {

namespace fs = std::filesystem;
using ozcli::encodeJSON;
using ozcli::JsonStyle;

namespace {

// Run by Service::migrate at each opening; existing tables are left as they are, whatever changed
// here. tokens is keyed by the hash that addToken writes and tokenMatches looks up. changes has no
// key on purpose of counting: two changes of an app in the same second are two rows. blobs has no
// link to apps, so its rows outlive their versions until collectGarbage.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS apps(
  name TEXT PRIMARY KEY,
  runtime TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'app',
  brain TEXT NOT NULL DEFAULT 'off',
  live INTEGER NOT NULL DEFAULT 0,
  latest INTEGER NOT NULL DEFAULT 0,
  claimed INTEGER NOT NULL DEFAULT 0,
  claim_digest TEXT UNIQUE,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_app ON tokens(app);
CREATE TABLE IF NOT EXISTS link_tokens(
  digest TEXT PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  runtime TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  files INTEGER NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY(app, version));
CREATE TABLE IF NOT EXISTS blobs(digest TEXT PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS files(
  app TEXT NOT NULL,
  version INTEGER NOT NULL,
  path TEXT NOT NULL,
  blob TEXT NOT NULL REFERENCES blobs(digest),
  size INTEGER NOT NULL,
  PRIMARY KEY(app, version, path),
  FOREIGN KEY(app, version) REFERENCES versions(app, version) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS files_blob ON files(blob);
CREATE TABLE IF NOT EXISTS env(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(app, name));
CREATE TABLE IF NOT EXISTS logs(
  id INTEGER PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  type TEXT NOT NULL,
  line TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS logs_app_type ON logs(app, type, id);
CREATE TABLE IF NOT EXISTS changes(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS changes_app ON changes(app, at);
CREATE TABLE IF NOT EXISTS rows(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  collection TEXT NOT NULL,
  created INTEGER NOT NULL,
  data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS rows_app_collection ON rows(app, collection, id);
CREATE TABLE IF NOT EXISTS rules(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  collection TEXT NOT NULL,
  read TEXT NOT NULL,
  create_right TEXT NOT NULL,
  delete_right TEXT NOT NULL,
  PRIMARY KEY(app, collection));
)sql";

// The deepest nesting a JSON body may have: 32 open brackets pass, the 33rd is refused.
constexpr int kMaxDepth = 32;

// Keeps empty segments, so callers can count on positions: "/claim/abc" gives "", "claim", "abc",
// and a trailing slash adds one more "". An empty path gives a single empty part.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

// ---- helpers shared by the service's files ------------------------------------------

std::string bearer(std::string_view header) {
  // The blank belongs to the scheme, which makes it the 7 characters compared below.
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() || !ozcli::equalFold(header.substr(0, 7), kScheme)) {
    return "";
  }
  std::string_view token = ozcli::trimRight(header.substr(kScheme.size()));
  // For a rest of nothing but blanks find_first_not_of gives npos; min cuts that to the length,
  // and the result is empty, which callers treat as no token.
  token.remove_prefix(std::min(token.size(), token.find_first_not_of(' ')));
  return std::string(token);
}

// Leaves contentType at the default of Response.
Response jsonAnswer(int status, const json& body) {
  Response res;
  res.status = status;
  res.body = encodeJSON(body, JsonStyle::Compact);
  return res;
}

// The one error shape of the API, such as {"error":{"code":"not_found","message":"no such path"}}.
// The HTTP server uses its body for its own errors too.
Response errorAnswer(const ApiError& e) {
  return jsonAnswer(e.status, json{{"error", {{"code", e.code}, {"message", e.message}}}});
}

Response internalError(const Db& db) {
  // The database's message names the failing step, never a bound value.
  std::fprintf(stderr, "ozmd: storage error: %s\n", db.error().c_str());
  // The details stay in the log; the client gets only a general message.
  return errorAnswer({500, "internal", "storage error, see the ozmd log"});
}

Fail jsonObjectBody(const Request& r, json& out) {
  // Measured before parsing: a body of nothing but "[" would otherwise become millions of
  // nested values.
  int depth = 0;
  // Brackets inside strings are text and do not count. Escapes are followed so that \" does not
  // seem to end a string, which would turn the rest of the scan inside out.
  bool inString = false, escaped = false;
  for (char c : r.body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return ApiError{400, "bad_json", "the body is nested too deeply"};
    } else if (c == ']' || c == '}') {
      // Falls below zero only at a closer without an opener, which is not valid JSON and fails in
      // the parser.
      --depth;
    }
  }
  auto parsed = ozcli::parseJSON(r.body);
  if (!parsed) return ApiError{400, "bad_json", "the body is not valid JSON"};
  // Arrays and plain values are valid JSON too, but handlers look up members by name. out is
  // written only after this last check.
  if (!parsed->is_object()) return ApiError{400, "bad_request", "the body must be a JSON object"};
  out = std::move(*parsed);
  return std::nullopt;
}

bool validCollection(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // become where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// Goes through the input once, so the "&" of an entity just written is not escaped again. With
// both quotes covered, the result fits in quoted attributes as well as in text.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped here, but bodyHTML goes in as it stands: callers have to pass outside
// values through htmlEscape first.
Response htmlPage(int status, std::string_view title, std::string_view bodyHTML) {
  Response res;
  res.status = status;
  res.contentType = "text/html; charset=utf-8";
  // The service's own pages hold links and tokens: no other site may frame them.
  res.headers = {{"X-Frame-Options", "DENY"},
                 {"Content-Security-Policy", "frame-ancestors 'none'"}};
  res.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      "</title><style>body{font:16px/1.5 system-ui,sans-serif;max-width:40rem;"
      "margin:10vh auto;padding:0 1rem}code{word-break:break-all}</style></head><body>" +
      std::string(bodyHTML) + "</body></html>\n";
  return res;
}

// ---- opening ------------------------------------------------------------------------

std::unique_ptr<Service> Service::open(const fs::path& dataDir, Config cfg, std::string& error) {
  std::error_code ec;
  // Only a directory made here gets mode 0700; one that exists keeps the rights its owner gave it.
  // If exists itself fails it returns false, and create_directories then reports the trouble.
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
  if (!s->migrate()) {
    // Copied out before the return, which destroys s and the Db holding the message.
    error = s->db_->error();
    return nullptr;
  }
  return s;
}

bool Service::migrate() { return db_->script(kSchema); }

int64_t Service::now() const {
  // A clock in the configuration replaces the system's. Either way the unit has to be seconds, as
  // countChange subtracts 3600 for an hour.
  if (cfg_.now) return cfg_.now();
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Stores the configured base under a single key, replacing an earlier one. Takes the lock itself,
// as it is not part of a request.
bool Service::rememberBase() {
  std::lock_guard lock(mu_);
  return db_->exec(
      "INSERT INTO meta(key, value) VALUES('base', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {std::string_view(cfg_.base)});
}

// An empty result means that no base was recorded or that the query failed; the caller cannot tell
// which.
std::string Service::recordedBase() {
  std::lock_guard lock(mu_);
  std::string base;
  db_->query("SELECT value FROM meta WHERE key = 'base'", {},
             [&](const Row& row) { base = row.text(0); });
  return base;
}

// ---- routing ------------------------------------------------------------------------

Response Service::handle(const Request& r) {
  // Held until the answer is ready, so requests run one after another. api, appAPI and the pieces
  // they share rely on it and take no lock of their own.
  std::lock_guard lock(mu_);
  // Host names ignore case. The copy needs a name, because host below is a view into it and has to
  // stay valid through the call to site.
  std::string lowered = ozcli::asciiLower(r.host);
  // Without the port: "[::1]:8080" keeps its brackets, "name.localhost:8080" loses ":8080".
  std::string_view host = ozcli::splitHostPort(lowered).host;
  constexpr std::string_view kSiteSuffix = ".localhost";
  // "v3--demo.localhost:8080" goes to site as "v3--demo". Plain "localhost" lacks the dot, and
  // ".localhost" has nothing before it, so both go to the API.
  if (host.size() > kSiteSuffix.size() && host.ends_with(kSiteSuffix)) {
    return site(r, host.substr(0, host.size() - kSiteSuffix.size()));
  }
  return api(r);
}

Response Service::api(const Request& r) {
  const std::string& m = r.method;
  // HEAD is routed like GET throughout.
  bool get = m == "GET" || m == "HEAD";
  auto notAllowed = [] { return errorAnswer({405, "method_not_allowed", "method not allowed"}); };
  std::vector<std::string> parts = splitPath(r.path);  // parts[0] is "" for the leading "/"

  if (r.path == "/.well-known/ozm.json") return get ? limits() : notAllowed();
  if (r.path == "/v0.1/deploy") return m == "POST" ? deploy(r) : notAllowed();
  if (r.path == "/v0.1/agent-link/exchange") return m == "POST" ? exchangeLink(r) : notAllowed();
  // The exact count turns away "/claim/abc/", whose trailing slash makes a fourth part.
  if (parts.size() == 3 && parts[1] == "claim" && !parts[2].empty()) {
    if (get) return claimPage(parts[2]);
    return m == "POST" ? claim(r, parts[2]) : notAllowed();
  }
  if (parts.size() == 3 && parts[1] == "qr" && parts[2].ends_with(".svg")) {
    // Cuts the 4 characters of ".svg", leaving the name that the code is asked for.
    return get ? qr(parts[2].substr(0, parts[2].size() - 4)) : notAllowed();
  }
  // Browsers do not send the part after "#", so the service never sees it here and the page can be
  // the same for all links.
  if (r.path == "/agent") {
    return htmlPage(200, "Agent link",
                    "<h1>Agent link</h1><p>Give the whole address of this page, with the part "
                    "after <code>#</code>, to your agent. It runs <code>ozm link "
                    "'ADDRESS'</code> and gets its own token for the app. The link works once, "
                    "within 10 minutes.</p>");
  }
  if (r.path == "/") {
    return htmlPage(200, "ozmd",
                    "<h1>ozmd</h1><p>A local OZM hosting service. Point the deploy tool here "
                    "with <code>OZM_API=" +
                        htmlEscape(cfg_.base) +
                        "</code>; apps answer at <code>http://NAME.localhost:" +
                        std::to_string(cfg_.port) + "/</code>.</p>");
  }
  if (parts.size() >= 4 && parts[1] == "v0.1" && parts[2] == "apps") {
    // "/v0.1/apps/demo/data/notes/7" becomes app "demo" with the rest "data", "notes", "7". A
    // slash right after the name gives a rest of one empty segment, which matches no shape and
    // ends in 404.
    AppRoute route{parts[3], std::vector<std::string>(parts.begin() + 4, parts.end())};
    return appAPI(r, route);
  }
  return errorAnswer({404, "not_found", "no such path"});
}

Response Service::appAPI(const Request& r, const AppRoute& route) {
  const std::string& m = r.method;
  bool get = m == "GET" || m == "HEAD";
  const auto& rest = route.rest;
  // Compares the segments after the app's name with a shape of the same length; {"data", ""} fits
  // data/notes but neither data nor data/.
  auto is = [&](std::initializer_list<std::string_view> shape) {
    if (rest.size() != shape.size()) return false;
    size_t i = 0;
    for (std::string_view s : shape) {
      if (!s.empty() && rest[i] != s) return false;
      if (s.empty() && rest[i].empty()) return false;
      ++i;
    }
    return true;
  };
  // Which methods each path takes; "" in a shape stands for one non-empty segment.
  std::vector<std::string_view> allowed;
  if (rest.empty()) {
    allowed = {"GET", "DELETE"};
  } else if (is({"files"}) || is({"rollback"}) || is({"promote"}) || is({"settings"})) {
    allowed = {"POST"};
  } else if (is({"logs"}) || is({"versions"})) {
    allowed = {"GET"};
  } else if (is({"env"}) || is({"data", ""})) {
    allowed = {"GET", "POST"};
  } else if (is({"data", "", ""})) {
    allowed = {"DELETE"};
  } else if (is({"data-rules"})) {
    allowed = {"GET", "PUT"};
  } else {
    // Settled before the app is loaded, so an unknown path is 404 and a wrong method 405 whatever
    // the app or token.
    return errorAnswer({404, "not_found", "no such path"});
  }
  std::string_view method = m == "HEAD" ? "GET" : std::string_view(m);
  if (std::find(allowed.begin(), allowed.end(), method) == allowed.end()) {
    return errorAnswer({405, "method_not_allowed", "method not allowed"});
  }

  App app;
  bool found = false;
  // A name that could not be an app's is answered without asking the database.
  if (!ozcli::ozmValidAppID(route.app)) return errorAnswer({404, "not_found", "no such app"});
  if (auto e = loadApp(route.app, app, found)) return errorAnswer(*e);
  if (!found) return errorAnswer({404, "not_found", "no app " + route.app});
  if (auto e = authorize(r, app.name)) return errorAnswer(*e);

  // The table above let through only GET, HEAD and DELETE for this path, so not get means DELETE.
  // The choices below lean on it in the same way; a new path has to be added in both places.
  if (rest.empty()) return get ? appDocument(app) : remove(r, app);
  const std::string& what = rest[0];
  if (what == "files") return pushFiles(r, app);
  if (what == "logs") return logs(r, app);
  if (what == "env") return env(r, app);
  if (what == "versions") return versions(app);
  if (what == "rollback" || what == "promote") return activate(r, app, what);
  if (what == "settings") return settings(r, app);
  if (what == "data-rules") return rules(r, app);
  // data/COLLECTION[/ROW]
  if (!validCollection(rest[1])) {
    return errorAnswer(
        {400, "bad_collection", "collection names are 1 to 64 letters, digits, _ or -"});
  }
  // A path with a row takes DELETE alone, so the method needs no further test.
  if (rest.size() == 3) return deleteRow(app.name, rest[1], rest[2]);
  if (get) return listRows(r, app.name, rest[1]);
  return addRow(r, app, rest[1]);
}

// ---- shared pieces ------------------------------------------------------------------

Fail Service::loadApp(std::string_view name, App& app, bool& found) {
  // A missing app is not a failure: the result is then nullopt with found false and app untouched,
  // so callers check both.
  found = false;
  bool ok = db_->query(
      "SELECT name, runtime, kind, brain, live, latest, claimed, created FROM apps "
      "WHERE name = ?",
      {name}, [&](const Row& row) {
        // The indexes follow the column order of the SELECT; a column added in the middle shifts
        // those after it.
        found = true;
        app.name = row.text(0);
        app.runtime = row.text(1);
        app.kind = row.text(2);
        app.brain = row.text(3);
        app.live = row.integer(4);
        app.latest = row.integer(5);
        app.claimed = row.integer(6) != 0;
        app.created = row.integer(7);
      });
  if (!ok) return ApiError{500, "internal", "storage error"};
  return std::nullopt;
}

bool Service::tokenMatches(const Request& r, const std::string& app) {
  std::string token = bearer(r.authorization);
  if (token.empty()) return false;
  bool match = false;
  // The app is part of the condition, so a token of one app does not open another. A failed query
  // leaves match false and so counts as a refusal. The temporary hash behind the view lives until
  // the call has returned.
  db_->query("SELECT 1 FROM tokens WHERE digest = ? AND app = ?",
             {std::string_view(ozcli::sha256Hex(token)), std::string_view(app)},
             [&](const Row&) { match = true; });
  return match;
}

Fail Service::authorize(const Request& r, const std::string& app) {
  // No bearer token at all is 401; one that does not fit the app is 403.
  if (bearer(r.authorization).empty()) {
    return ApiError{401, "unauthorized", "this needs the app's token (Authorization: Bearer)"};
  }
  if (!tokenMatches(r, app)) {
    return ApiError{403, "forbidden",
                    "token not accepted for " + app + " (a claim retires the deploy token)"};
  }
  return std::nullopt;
}

// Counts a change against the app's hourly limit, and records it if there is room. The lock held
// by handle keeps other requests from coming between the count and the insert.
Fail Service::countChange(const std::string& app) {
  // Zero or a negative limit switches the counting off.
  if (cfg_.changesPerHour <= 0) return std::nullopt;
  int64_t t = now(), count = 0;
  bool found = false;
  // The hour slides. With a limit of 3 and changes at 1000, 2000 and 3000, a fourth is refused at
  // 4599, but at 4600 the first has dropped out and it passes.
  if (!db_->exec("DELETE FROM changes WHERE app = ? AND at <= ?",
                 {std::string_view(app), t - 3600}) ||
      !db_->scalar("SELECT COUNT(*) FROM changes WHERE app = ?", {std::string_view(app)}, count,
                   found)) {
    return ApiError{500, "internal", "storage error"};
  }
  if (count >= cfg_.changesPerHour) {
    return ApiError{429, "busy",
                    "busy: " + app + " had " + std::to_string(count) +
                        " changes in the last hour (the limit), try again later"};
  }
  // Reached only by accepted changes: a refused one is not recorded, so retrying does not lengthen
  // the wait.
  if (!db_->exec("INSERT INTO changes(app, at) VALUES(?, ?)", {std::string_view(app), t})) {
    return ApiError{500, "internal", "storage error"};
  }
  return std::nullopt;
}

bool Service::logLine(const std::string& app, std::string_view type, const json& line) {
  std::string text = encodeJSON(line, JsonStyle::Compact);
  return db_->exec("INSERT INTO logs(app, type, line) VALUES(?, ?, ?)",
                   {std::string_view(app), type, std::string_view(text)});
}

bool Service::event(const std::string& app, std::string_view op, int64_t version) {
  json line = {{"timestamp", ozcli::rfc3339UTC(now())}, {"operation", op}};
  // The key is written in either case, with null when there is no version above 0 to name.
  line["version"] = version > 0 ? json(version) : json();
  return logLine(app, "deploy", line);
}

Fail Service::addToken(const std::string& app, std::string_view kind, std::string_view prefix,
                       std::string& token) {
  auto t = newToken(prefix);
  if (!t) return ApiError{500, "internal", "no randomness for a token"};
  // Stores only the hash, made with the same function as in tokenMatches; if the two differed, no
  // token would be found again.
  if (!db_->exec("INSERT INTO tokens(digest, app, kind, created) VALUES(?, ?, ?, ?)",
                 {std::string_view(ozcli::sha256Hex(*t)), std::string_view(app), kind, now()})) {
    return ApiError{500, "internal", "storage error"};
  }
  // Handed out only once its row is stored, so on failure the caller's string stays as it was.
  token = std::move(*t);
  return std::nullopt;
}

// A blob stays as long as one files row of any app or version names it. Code that stores blobs has
// to add their files rows before this runs, or the new blobs are deleted as well.
void Service::collectGarbage() {
  // Best effort: an unreferenced blob only costs space until the next run.
  db_->exec(
      "DELETE FROM blobs WHERE NOT EXISTS (SELECT 1 FROM files WHERE files.blob = "
      "blobs.digest)");
}

// Builds the host name that handle recognises by its suffix. The port is always written out.
std::string Service::appURL(const std::string& name) const {
  return "http://" + name + ".localhost:" + std::to_string(cfg_.port) + "/";
}

std::string Service::previewURL(const std::string& name, int64_t version) const {
  return "http://v" + std::to_string(version) + "--" + name +
         ".localhost:" + std::to_string(cfg_.port) + "/";
}

}  // namespace ozmd
