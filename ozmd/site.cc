// The apps' own addresses: their files, their small database under /_ozm/db, and the
// same database as the owner reaches it through the API.

#include <array>
#include <climits>

#include "cli/json_read.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "hosting/accept.h"
#include "qr.h"
#include "service.h"

namespace ozmd {

namespace {

using ozcli::encodeJSON;
using ozcli::JsonStyle;

// The size is measured on the compact JSON that addRow stores, so spacing in the request body does
// not count. Exactly 65536 bytes still fits.
constexpr size_t kMaxRowBytes = 64 << 10;
// logRequest trims only now and then, so an app's request log can hold more lines than this in
// between.
constexpr int64_t kRequestLogKept = 500;
// The error text in rules spells out this number, so the two must change together.
constexpr size_t kMaxRuleCollections = 100;

std::string contentType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  std::string ext;
  // A dot counts only in the last path element. In "v1.2/readme" the last dot is at 2 and the
  // slash at 4, so ext stays empty and the plain text default applies.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = ozcli::asciiLower(path.substr(dot + 1));
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "text/plain; charset=utf-8";
}

// Where a request path may be found in an app: "/" and folders mean their index.html,
// and a last element without an extension may be a folder.
std::vector<std::string> candidates(std::string_view urlPath, bool server) {
  // One leading slash goes, so "/" becomes empty and "/docs/" becomes "docs/"; both then get
  // index.html appended.
  std::string p(urlPath.substr(urlPath.starts_with("/") ? 1 : 0));
  std::vector<std::string> names;
  if (p.empty() || p.back() == '/') {
    names.push_back(p + "index.html");
  } else {
    names.push_back(p);
    // The last element alone decides: "/v1.2/guide" gives "v1.2/guide" and then
    // "v1.2/guide/index.html", while "/app.js" gives just "app.js". serveFile takes the first name
    // that exists, so a plain file wins over a folder's index.
    std::string_view last =
        std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) names.push_back(p + "/index.html");
  }
  if (!server) return names;
  // A server app's own code is not for the public: only its usual static folders are.
  std::vector<std::string> inFolders;
  // The folder is the outer loop, so for "/docs" both public/docs and public/docs/index.html are
  // tried before static/docs. A hit in an earlier folder hides the same address in the later ones.
  for (std::string_view folder : {"public/", "static/", "dist/"}) {
    for (const auto& n : names) inFolders.push_back(std::string(folder) + n);
  }
  return inFolders;
}

// The field is called del because delete is a C++ keyword; the JSON key stays "delete", and rules
// maps it back the same way.
json rightsJSON(const Rights& r) {
  return {{"read", r.read}, {"create", r.create}, {"delete", r.del}};
}

Response notFoundPage(std::string_view what) {
  return htmlPage(404, "Not found", "<h1>Not found</h1><p>" + htmlEscape(what) + "</p>");
}

}  // namespace

// Splits a preview label into version and app name. "v12--blog" has its dashes at 3, so the digits
// are the 2 characters from 1 and the name starts at 5, giving 12 and "blog". For a label of
// another form the answer is nullopt, and site takes the whole label as the app's name.
std::optional<std::pair<int64_t, std::string>> previewLabel(std::string_view label) {
  size_t dash = label.find("--");
  // The bounds on dash leave one to nine digits. Together with the digit check below, that
  // guarantees the number fits an int64_t, which the unchecked dereference of parseInt64 relies
  // on.
  if (label.empty() || label[0] != 'v' || dash == std::string_view::npos || dash < 2 || dash > 10) {
    return std::nullopt;
  }
  for (char c : label.substr(1, dash - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::make_pair(*ozcli::parseInt64(label.substr(1, dash - 1)),
                        std::string(label.substr(dash + 2)));
}

// Answers returned early (a load error, an unknown or paused app, a store failure in serveFile)
// skip both the extra headers and the request log at the end.
Response Service::site(const Request& r, std::string_view label) {
  std::string name(label);
  std::optional<int64_t> preview;
  if (auto p = previewLabel(label)) {
    preview = p->first;
    name = p->second;
  }
  App app;
  bool found = false;
  // A malformed name never reaches loadApp: found stays false, and it gets the same 404 as an app
  // that does not exist.
  if (ozcli::ozmValidAppID(name)) {
    if (auto e = loadApp(name, app, found)) return errorAnswer(*e);
  }
  if (!found) return notFoundPage("No app called " + name + " lives here.");
  if (paused(app)) {
    return htmlPage(503, "Paused",
                    "<h1>Paused</h1><p>This app was not claimed within 72 hours. Its files are "
                    "kept; claiming it brings it back.</p>");
  }

  // The app's database below /_ozm/db, and its files everywhere else.
  Response res;
  // The slash in the prefix matters: "/_ozm/dbx" is an ordinary file path. This test comes before
  // the method check so that siteData also sees requests other than GET and HEAD.
  if (r.path == "/_ozm/db" || r.path.starts_with("/_ozm/db/")) {
    res = siteData(r, app, r.path);
  } else if (r.method != "GET" && r.method != "HEAD") {
    res = errorAnswer({405, "method_not_allowed", "a site only answers GET"});
  } else {
    if (!serveFile(r, app, preview, res)) return internalError(*db_);
  }
  // nosniff holds browsers to the type chosen by contentType. no-cache makes them check back
  // before reusing a copy, so a stale page does not outlive a deploy.
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", "no-cache");

  logRequest(app.name, r, res.status, preview);
  return res;
}

void Service::logRequest(const std::string& app, const Request& r, int status,
                         std::optional<int64_t> preview) {
  // The request log: path and status, never the query or headers.
  std::string line = r.method + " " + r.path + " " + std::to_string(status);
  if (preview) line += " (v" + std::to_string(*preview) + ")";
  logLine(app, "request",
          {{"timestamp", ozcli::rfc3339UTC(now())}, {"line", line}, {"status", status}});
  // Trimming on each 64th write spares the other requests the work. The counter is not kept per
  // app: the trim covers just the app whose request reached the multiple of 64.
  if (++requestLogWrites_ % 64 == 0) store_.trimRequestLog(app, kRequestLogKept);
}

// False means the store failed. A missing version or page is an ordinary result: true, with a 404
// in res.
bool Service::serveFile(const Request& r, const App& app, std::optional<int64_t> preview,
                        Response& res) {
  int64_t version = preview ? *preview : app.live;
  bool kept = false;
  // A preview number comes from the address, so it has to be checked against the versions still
  // kept. The live version skips this check; for it, 0 means that nothing is live.
  if (preview && !store_.versionKept(app.name, version, kept)) return false;
  if (version == 0 || (preview && !kept)) {
    res = notFoundPage(preview ? "That version is not kept." : "Nothing is live here yet.");
    return true;
  }
  for (const auto& path : candidates(r.path, app.runtime != "static")) {
    bool served = false;
    if (!store_.fileData(app.name, version, path, res.body, served)) return false;
    if (served) {
      res.contentType = contentType(path);
      return true;
    }
  }
  res = notFoundPage("No such page.");
  return true;
}

Response Service::listRows(const Request& r, const std::string& app,
                           const std::string& collection) {
  auto param = [&](const char* key) -> std::string {
    auto it = r.query.find(key);
    return it == r.query.end() ? "" : it->second;
  };
  int64_t limit = 50;
  // An empty value counts as not given, here and for order and after.
  if (std::string v = param("limit"); !v.empty()) {
    auto n = ozcli::parseInt64(v);
    if (!n || *n < 1 || *n > 500) return errorAnswer({400, "bad_request", "limit takes 1 to 500"});
    limit = *n;
  }
  std::string order = param("order");
  if (order.empty()) order = "asc";
  if (order != "asc" && order != "desc") {
    return errorAnswer({400, "bad_request", "order is asc or desc"});
  }
  bool desc = order == "desc";
  // after is the row id to page from. Without one, asc starts from 0 and desc from the largest
  // int64_t, so each order begins at its own end of the ids.
  int64_t after = desc ? INT64_MAX : 0;
  if (std::string v = param("after"); !v.empty()) {
    auto n = ozcli::parseInt64(v);
    if (!n) return errorAnswer({400, "bad_request", "after takes a row id"});
    after = *n;
  }
  std::vector<DataRow> found;
  if (!store_.dataRows(app, collection, after, limit, desc, found)) return internalError(*db_);
  json rows = json::array();
  for (const DataRow& row : found) {
    auto data = ozcli::parseJSON(row.data);
    // Stored text that does not parse is shown as null data, so one bad row does not fail the
    // whole list.
    rows.push_back(
        {{"id", row.id}, {"created", row.created}, {"data", data ? std::move(*data) : json()}});
  }
  return jsonAnswer(200, {{"collection", collection}, {"rows", rows}});
}

Response Service::addRow(const Request& r, const App& app, const std::string& collection) {
  json data;
  if (auto e = jsonObjectBody(r, data)) return errorAnswer(*e);
  std::string text = encodeJSON(data, JsonStyle::Compact);
  if (text.size() > kMaxRowBytes) return errorAnswer({400, "too_large", "a row is at most 64 KiB"});
  int64_t used = 0;
  if (!store_.dataBytes(app.name, used)) return internalError(*db_);
  // A row may fill the space exactly: with a limit of 1000 and 990 bytes used, 10 bytes fit and 11
  // are refused.
  if (used + static_cast<int64_t>(text.size()) > cfg_.limits.bytesPerApp) {
    return errorAnswer({400, "too_large", "the app's database is full"});
  }
  int64_t created = now(), id = 0;
  if (!store_.addDataRow(app.name, collection, created, text, id)) return internalError(*db_);
  return jsonAnswer(200,
                    {{"ok", true}, {"id", id}, {"created", created}, {"data", std::move(data)}});
}

Response Service::deleteRow(const std::string& app, const std::string& collection,
                            const std::string& row) {
  auto id = ozcli::parseInt64(row);
  if (!id) return errorAnswer({400, "bad_request", "a row id is a whole number"});
  bool deleted = false;
  if (!store_.deleteDataRow(app, collection, *id, deleted)) return internalError(*db_);
  if (!deleted) {
    return errorAnswer({404, "not_found", "no row " + row + " in " + collection});
  }
  return jsonAnswer(200, {{"ok", true}, {"deleted", *id}});
}

// PUT checks the whole body before it opens the transaction, so one bad name or right leaves the
// stored rules alone. It then falls through to the read below and answers with what the store now
// holds.
Response Service::rules(const Request& r, const App& app) {
  if (r.method == "PUT") {
    json body;
    if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
    if (body.size() > kMaxRuleCollections) {
      return errorAnswer({400, "bad_rules", "at most 100 collections can have rules"});
    }
    std::vector<std::pair<std::string, Rights>> parsed;
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!validCollection(it.key())) {
        return errorAnswer(
            {400, "bad_collection", "collection names are 1 to 64 letters, digits, _ or -"});
      }
      if (!it.value().is_object()) {
        return errorAnswer({400, "bad_rules", it.key() + " must map read, create and delete"});
      }
      // Rights that the body leaves out keep the defaults of the Rights type: {"guestbook":
      // {"create": "public"}} sets create and nothing else. The answer reports those same
      // defaults.
      Rights rights;
      for (auto right = it.value().begin(); right != it.value().end(); ++right) {
        std::string* slot = right.key() == "read"     ? &rights.read
                            : right.key() == "create" ? &rights.create
                            : right.key() == "delete" ? &rights.del
                                                      : nullptr;
        if (!slot) {
          return errorAnswer(
              {400, "bad_rules", "rights are read, create and delete, not " + right.key()});
        }
        if (!right.value().is_string() || (right.value() != "public" && right.value() != "owner")) {
          return errorAnswer({400, "bad_rules", "a right is \"public\" or \"owner\""});
        }
        *slot = right.value().get<std::string>();
      }
      parsed.emplace_back(it.key(), rights);
    }
    Tx tx(*db_);
    if (!tx.ok()) return internalError(*db_);
    if (!store_.replaceRules(app.name, parsed) || !tx.commit()) return internalError(*db_);
  }
  std::vector<std::pair<std::string, Rights>> kept;
  if (!store_.rules(app.name, kept)) return internalError(*db_);
  json list = json::object();
  for (const auto& [collection, rights] : kept) list[collection] = rightsJSON(rights);
  return jsonAnswer(200, {{"defaults", rightsJSON(Rights{})}, {"rules", list}});
}

Response Service::qr(const std::string& name) {
  App app;
  bool found = false;
  if (ozcli::ozmValidAppID(name)) {
    if (auto e = loadApp(name, app, found)) return errorAnswer(*e);
  }
  if (!found) return errorAnswer({404, "not_found", "no app " + name});
  auto svg = qrSVG(appURL(name));
  if (!svg) return errorAnswer({500, "internal", "the address does not fit in a QR code"});
  Response res;
  res.contentType = "image/svg+xml";
  res.body = std::move(*svg);
  return res;
}

}  // namespace ozmd
