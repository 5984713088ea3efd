#pragma once
// What this computer knows about apps (apps.json, .ozm/app), which app a deploy-tool
// command acts on with which token and API address, and the request function every
// deploy-tool request goes through.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/json_write.h"
#include "hosting/accept.h"
#include "hosting/rules.h"
#include "net/http.h"

namespace ozcli {

// One app as this computer knows it. Stored in apps.json; every field is left out when
// empty. The token is never printed.
struct ozmApp {
  std::string Token;
  std::string URL;
  std::string ClaimURL;
  std::string Created;  // ozmNow() when first recorded
  std::string API;      // empty: the default API address
  std::string Dir;      // absolute folder it was deployed from or linked in
  std::string Runtime;  // "static", "node" or "python"
  bool Claimed = false;

  record toJSON() const;
  static ozmApp fromJSON(const json& v);  // anything but an object reads as empty
};

using ozmAppMap = std::map<std::string, ozmApp>;

// The default API address of this build.
std::string ozmDefaultAPI();

// apps.json; a missing, unreadable or broken file reads as empty (the next save keeps a
// broken one aside, see saveJSON). Never fails.
ozmAppMap ozmLoadApps();
// Writes the whole map: for a map loaded under the same StoreLock("apps.json").
Err ozmSaveApps(const ozmAppMap& apps);
// Saves what a command changed, from before (as it loaded apps.json) to after: under the
// store's lock, apps.json is read afresh and only that change is carried over (see
// applyChange), so that runs saving at the same time, or while this one waited on the
// network, keep theirs.
Err ozmSaveAppsChange(const ozmAppMap& before, const ozmAppMap& after);

// The app id in ./.ozm/app (trimmed), or "" when it cannot be read.
std::string ozmLinked();
// Writes ./.ozm/app (folder 0755, file 0644).
Err ozmWriteLink(const std::string& id);

struct ozmTargetResult {
  std::string id;
  std::string source;  // "--app", "$OZM_APP", ".ozm/app" or ""
};
// --app, else $OZM_APP, else .ozm/app; empty when nothing names an app.
ozmTargetResult ozmTarget(const Args& a);

// --api, else $OZM_API (both without trailing "/"), else rec's API, else the default.
std::string ozmAPI(const Args& a, const ozmApp* rec);

// The resolved context of a command acting on one app. Not copyable: Rec points into
// Apps, or at fresh when the app is not in apps.json (and saving does not add it).
struct ozmCtx {
  const Args* a = nullptr;
  std::string App;
  std::string API;
  std::string Token;
  ozmApp* Rec = nullptr;
  ozmAppMap Apps;
  ozmAppMap Loaded;  // Apps as loaded: save() writes what differs from it
  ozmApp fresh;

  ozmCtx() = default;
  ozmCtx(const ozmCtx&) = delete;
  ozmCtx& operator=(const ozmCtx&) = delete;

  // A request about this app: path is "" or begins with "/".
  Err do_(std::string_view method, std::string_view path, const Body& body, Into result) const;
  Err save() const { return ozmSaveAppsChange(Loaded, Apps); }
};

// Fills ctx, or fails with "no app" (exit 2) or "no token for ID" (exit 3) before any
// request is made.
Err ozmNeedApp(const Args& a, ozmCtx& ctx);

// One request to the hosting API, with "Authorization: Bearer TOKEN" when token is not
// empty, and hints that fit the service.
Err ozmCall(std::string_view api, std::string_view method, std::string_view path,
            std::string_view token, const Body& body, Into result);

// GET the service's self-description (limits and protocol version).
Err ozmDiscover(std::string_view api, json& doc);

// The service's limits; the defaults on any failure.
HostingLimits ozmGetLimits(std::string_view api);

// One line of standard input (at most 4,096 bytes, up to the first line feed), trimmed.
// Read failures end the line quietly.
std::string ozmReadLine();

// Reminds the user to keep .ozm/ out of version control, when the folder is a git
// checkout or has a .gitignore that does not mention it.
void ozmGitignoreHint(const Args& a);

// Opens an http(s) address in the browser when a person is at the terminal (stdout is
// one) and OZM_NO_BROWSER is not set (see openBrowser); never waits.
void ozmOpenURL(const std::string& url);

// The plain text form of each element, joined with ", ".
std::string joinAny(const json& list);

// Whether the file descriptor is a terminal.
bool ozmIsTTY(int fd);

// An RFC 3339 time as "2026-09-28 23:08 UTC"; other text unchanged.
std::string ozmWhen(std::string_view text);
// Now in UTC, "2026-09-28T23:08:05Z".
std::string ozmNow();
// A string member of an object; "" when missing or not a string.
std::string ozmStr(const json& obj, std::string_view key);

}  // namespace ozcli
