#pragma once
// The hosting service's API as the deploy tool calls it: every path in one place, with
// the request bodies and the answer members the commands rely on.
//
// Credential: "Authorization: Bearer TOKEN" whenever a token is known (ozmCall).
// Failures: status >= 300 with {"error": text} or {"error": {"code", "message"}};
// 401/403 refused token, 404 unknown app/version/row, 429 or "busy" rate limit,
// "name_unavailable" taken name.

#include <string>
#include <string_view>

#include "cli/urls.h"

namespace ozcli::ozmapi {

// GET, no token. Answer: {"version": any, "limits": {"bytes_per_app": n,
// "files_per_app": {"static": n, "dynamic": n}}}.
inline constexpr std::string_view kWellKnown = "/.well-known/ozm.json";

// POST {"link_token": T}, no credential at all. Answer: {"app_id", "agent_token"}.
inline constexpr std::string_view kAgentLinkExchange = "/v0.1/agent-link/exchange";

// POST the upload (keys sorted); token only when updating an app.
inline constexpr std::string_view kDeploy = "/v0.1/deploy";

// Per-app paths: "/v0.1/apps/" + escaped id + one of the suffixes below ("" for the
// app itself: GET its document, DELETE it with {"confirm": true}).
inline constexpr std::string_view kAppsPrefix = "/v0.1/apps/";
inline constexpr std::string_view kFiles = "/files";           // POST
inline constexpr std::string_view kLogs = "/logs";             // GET ?type=&n=
inline constexpr std::string_view kEnv = "/env";               // GET, POST
inline constexpr std::string_view kVersions = "/versions";     // GET
inline constexpr std::string_view kRollback = "/rollback";     // POST
inline constexpr std::string_view kPromote = "/promote";       // POST
inline constexpr std::string_view kSettings = "/settings";     // POST
inline constexpr std::string_view kDataRules = "/data-rules";  // GET, PUT

inline std::string appPath(std::string_view id, std::string_view suffix = "") {
  return std::string(kAppsPrefix) + pathSegmentEscape(id) + std::string(suffix);
}

// "/data/" + collection, and "/data/" + collection + "/" + row, each one segment.
inline std::string dataSuffix(std::string_view collection) {
  return "/data/" + pathSegmentEscape(collection);
}
inline std::string dataRowSuffix(std::string_view collection, std::string_view row) {
  return dataSuffix(collection) + "/" + pathSegmentEscape(row);
}

}  // namespace ozcli::ozmapi
