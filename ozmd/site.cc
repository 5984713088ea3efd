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

constexpr size_t kMaxRowBytes = 64 << 10;
constexpr int64_t kRequestLogKept = 500;
constexpr size_t kMaxRuleCollections = 100;

std::string contentType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  std::string ext;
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
  std::string p(urlPath.substr(urlPath.starts_with("/") ? 1 : 0));
  std::vector<std::string> names;
  if (p.empty() || p.back() == '/') {
    names.push_back(p + "index.html");
  } else {
    names.push_back(p);
    std::string_view last =
        std::string_view(p).substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) names.push_back(p + "/index.html");
  }
  if (!server) return names;
  // A server app's own code is not for the public: only its usual static folders are.
  std::vector<std::string> inFolders;
  for (std::string_view folder : {"public/", "static/", "dist/"}) {
    for (const auto& n : names) inFolders.push_back(std::string(folder) + n);
  }
  return inFolders;
}

json rightsJSON(std::string_view read, std::string_view create, std::string_view del) {
  return {{"read", read}, {"create", create}, {"delete", del}};
}

Response notFoundPage(std::string_view what) {
  return htmlPage(404, "Not found", "<h1>Not found</h1><p>" + htmlEscape(what) + "</p>");
}

}  // namespace

std::optional<std::pair<int64_t, std::string>> previewLabel(std::string_view label) {
  size_t dash = label.find("--");
  if (label.empty() || label[0] != 'v' || dash == std::string_view::npos || dash < 2 || dash > 10) {
    return std::nullopt;
  }
  for (char c : label.substr(1, dash - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::make_pair(*ozcli::parseInt64(label.substr(1, dash - 1)),
                        std::string(label.substr(dash + 2)));
}

Response Service::site(const Request& r, std::string_view label) {
  std::string name(label);
  std::optional<int64_t> preview;
  if (auto p = previewLabel(label)) {
    preview = p->first;
    name = p->second;
  }
  App app;
  bool found = false;
  if (ozcli::ozmValidAppID(name)) {
    if (auto e = loadApp(name, app, found)) return errorAnswer(*e);
  }
  if (!found) return notFoundPage("No app called " + name + " lives here.");
  if (paused(app)) {
    return htmlPage(503, "Paused",
                    "<h1>Paused</h1><p>This app was not claimed within 72 hours. Its files are "
                    "kept; claiming it brings it back.</p>");
  }

  Response res;
  if (r.path == "/_ozm/db" || r.path.starts_with("/_ozm/db/")) {
    std::vector<std::string> rest;
    std::string_view tail = std::string_view(r.path).substr(8);
    while (!tail.empty()) {
      tail.remove_prefix(1);
      size_t slash = tail.find('/');
      rest.emplace_back(tail.substr(0, slash));
      tail = slash == std::string_view::npos ? std::string_view() : tail.substr(slash);
    }
    res = siteData(r, app, rest);
  } else if (r.method != "GET" && r.method != "HEAD") {
    res = errorAnswer({405, "method_not_allowed", "a site only answers GET"});
  } else {
    int64_t version = preview ? *preview : app.live;
    bool kept = false;
    if (preview) {
      int64_t one = 0;
      if (!db_->scalar("SELECT 1 FROM versions WHERE app = ? AND version = ?",
                       {std::string_view(app.name), version}, one, kept)) {
        return internalError(*db_);
      }
    }
    if (version == 0 || (preview && !kept)) {
      res = notFoundPage(preview ? "That version is not kept." : "Nothing is live here yet.");
    } else {
      bool served = false;
      for (const auto& path : candidates(r.path, app.runtime != "static")) {
        if (!db_->query("SELECT b.data FROM files f JOIN blobs b ON b.digest = f.blob "
                        "WHERE f.app = ? AND f.version = ? AND f.path = ?",
                        {std::string_view(app.name), version, std::string_view(path)},
                        [&](const Row& row) {
                          res.body = row.text(0);
                          served = true;
                        })) {
          return internalError(*db_);
        }
        if (served) {
          res.contentType = contentType(path);
          break;
        }
      }
      if (!served) res = notFoundPage("No such page.");
    }
  }
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", "no-cache");

  // The request log: path and status, never the query or headers.
  std::string line = r.method + " " + r.path + " " + std::to_string(res.status);
  if (preview) line += " (v" + std::to_string(*preview) + ")";
  logLine(app.name, "request",
          {{"timestamp", ozcli::rfc3339UTC(now())}, {"line", line}, {"status", res.status}});
  if (++requestLogWrites_ % 64 == 0) {
    db_->exec(
        "DELETE FROM logs WHERE app = ? AND type = 'request' AND id <= (SELECT id FROM logs "
        "WHERE app = ? AND type = 'request' ORDER BY id DESC LIMIT 1 OFFSET ?)",
        {std::string_view(app.name), std::string_view(app.name), kRequestLogKept});
  }
  return res;
}

Response Service::siteData(const Request& r, const App& app, const std::vector<std::string>& rest) {
  if (rest.empty() || rest.size() > 2) return errorAnswer({404, "not_found", "no such path"});
  const std::string& collection = rest[0];
  if (!validCollection(collection)) {
    return errorAnswer(
        {400, "bad_collection", "collection names are 1 to 64 letters, digits, _ or -"});
  }
  std::string right;
  Rights rights;
  if (auto e = rightsFor(app.name, collection, rights)) return errorAnswer(*e);
  bool get = r.method == "GET" || r.method == "HEAD";
  if (rest.size() == 1 && get) {
    right = rights.read;
  } else if (rest.size() == 1 && r.method == "POST") {
    right = rights.create;
  } else if (rest.size() == 2 && r.method == "DELETE") {
    right = rights.del;
  } else {
    return errorAnswer({405, "method_not_allowed", "method not allowed"});
  }
  if (right != "public") {
    if (bearer(r.authorization).empty()) {
      return errorAnswer({401, "unauthorized", "only the app's owner may do this here"});
    }
    if (!tokenMatches(r, app.name)) {
      return errorAnswer({403, "forbidden", "only the app's owner may do this here"});
    }
  }
  if (rest.size() == 2) return deleteRow(app.name, collection, rest[1]);
  if (get) return listRows(r, app.name, collection);
  return addRow(r, app, collection);
}

Fail Service::rightsFor(const std::string& app, const std::string& collection, Rights& out) {
  out = Rights{};
  if (!db_->query("SELECT read, create_right, delete_right FROM rules WHERE app = ? AND "
                  "collection = ?",
                  {std::string_view(app), std::string_view(collection)}, [&](const Row& row) {
                    out.read = row.text(0);
                    out.create = row.text(1);
                    out.del = row.text(2);
                  })) {
    return ApiError{500, "internal", "storage error"};
  }
  return std::nullopt;
}

Response Service::listRows(const Request& r, const std::string& app,
                           const std::string& collection) {
  auto param = [&](const char* key) -> std::string {
    auto it = r.query.find(key);
    return it == r.query.end() ? "" : it->second;
  };
  int64_t limit = 50;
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
  int64_t after = desc ? INT64_MAX : 0;
  if (std::string v = param("after"); !v.empty()) {
    auto n = ozcli::parseInt64(v);
    if (!n) return errorAnswer({400, "bad_request", "after takes a row id"});
    after = *n;
  }
  json rows = json::array();
  auto each = [&](const Row& row) {
    auto data = ozcli::parseJSON(row.text(2));
    rows.push_back({{"id", row.integer(0)},
                    {"created", row.integer(1)},
                    {"data", data ? std::move(*data) : json()}});
  };
  std::initializer_list<Param> params = {std::string_view(app), std::string_view(collection), after,
                                         limit};
  bool ok = desc ? db_->query(
                       "SELECT id, created, data FROM rows WHERE app = ? AND collection = ? "
                       "AND id < ? ORDER BY id DESC LIMIT ?",
                       params, each)
                 : db_->query(
                       "SELECT id, created, data FROM rows WHERE app = ? AND collection = ? "
                       "AND id > ? ORDER BY id ASC LIMIT ?",
                       params, each);
  if (!ok) return internalError(*db_);
  return jsonAnswer(200, {{"collection", collection}, {"rows", rows}});
}

Response Service::addRow(const Request& r, const App& app, const std::string& collection) {
  json data;
  if (auto e = jsonObjectBody(r, data)) return errorAnswer(*e);
  std::string text = encodeJSON(data, JsonStyle::Compact);
  if (text.size() > kMaxRowBytes) return errorAnswer({400, "too_large", "a row is at most 64 KiB"});
  int64_t used = 0;
  bool found = false;
  if (!db_->scalar("SELECT COALESCE(SUM(LENGTH(data)), 0) FROM rows WHERE app = ?",
                   {std::string_view(app.name)}, used, found)) {
    return internalError(*db_);
  }
  if (used + static_cast<int64_t>(text.size()) > cfg_.limits.bytesPerApp) {
    return errorAnswer({400, "too_large", "the app's database is full"});
  }
  int64_t created = now();
  if (!db_->exec("INSERT INTO rows(app, collection, created, data) VALUES(?, ?, ?, ?)",
                 {std::string_view(app.name), std::string_view(collection), created,
                  std::string_view(text)})) {
    return internalError(*db_);
  }
  return jsonAnswer(
      200,
      {{"ok", true}, {"id", db_->lastInsertId()}, {"created", created}, {"data", std::move(data)}});
}

Response Service::deleteRow(const std::string& app, const std::string& collection,
                            const std::string& row) {
  auto id = ozcli::parseInt64(row);
  if (!id) return errorAnswer({400, "bad_request", "a row id is a whole number"});
  if (!db_->exec("DELETE FROM rows WHERE app = ? AND collection = ? AND id = ?",
                 {std::string_view(app), std::string_view(collection), *id})) {
    return internalError(*db_);
  }
  if (db_->changes() == 0) {
    return errorAnswer({404, "not_found", "no row " + row + " in " + collection});
  }
  return jsonAnswer(200, {{"ok", true}, {"deleted", *id}});
}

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
    bool ok = db_->exec("DELETE FROM rules WHERE app = ?", {std::string_view(app.name)});
    for (const auto& [collection, rights] : parsed) {
      ok = ok && db_->exec(
                     "INSERT INTO rules(app, collection, read, create_right, delete_right) "
                     "VALUES(?, ?, ?, ?, ?)",
                     {std::string_view(app.name), std::string_view(collection),
                      std::string_view(rights.read), std::string_view(rights.create),
                      std::string_view(rights.del)});
    }
    if (!ok || !tx.commit()) return internalError(*db_);
  }
  json list = json::object();
  if (!db_->query("SELECT collection, read, create_right, delete_right FROM rules WHERE app = ?",
                  {std::string_view(app.name)}, [&](const Row& row) {
                    list[row.text(0)] = rightsJSON(row.text(1), row.text(2), row.text(3));
                  })) {
    return internalError(*db_);
  }
  Rights defaults;
  return jsonAnswer(200, {{"defaults", rightsJSON(defaults.read, defaults.create, defaults.del)},
                          {"rules", list}});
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
