/*
 * Settles which app, token and API address a command works with, sends its requests and keeps the
 * local app records. ozmNeedApp fills an ozmCtx first; its do_ then sends through ozmCall, and its
 * save merges the difference between Loaded and Apps into apps.json. ozmCall leaves transport and
 * error texts to call() and only fits the hints to the service. The remaining functions are small
 * helpers for limits, terminal input and display.
 */
#include "ozm/apps.h"

#include <chrono>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/input.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "net/url.h"
#include "ozm/api.h"
#include "platform/browser.h"
#include "platform/fs.h"
#include "store/config.h"

namespace ozcli {

namespace {
constexpr std::string_view kAppsFile = "apps.json";

std::string envOrEmpty(const char* name) { return getEnv(name).value_or(""); }
}  // namespace

// The keys must match those in fromJSON: saving a change passes every stored app through both, so
// a key known to only one of them would be lost from apps.json.
record ozmApp::toJSON() const {
  return Fields()
      .omitEmpty("token", Token)
      .omitEmpty("url", URL)
      .omitEmpty("claim_url", ClaimURL)
      .omitEmpty("created", Created)
      .omitEmpty("api", API)
      .omitEmpty("dir", Dir)
      .omitEmpty("runtime", Runtime)
      .omitEmpty("claimed", Claimed)
      .done();
}

ozmApp ozmApp::fromJSON(const json& v) {
  ozmApp a;
  a.Token = jsonString(v, "token");
  a.URL = jsonString(v, "url");
  a.ClaimURL = jsonString(v, "claim_url");
  a.Created = jsonString(v, "created");
  a.API = jsonString(v, "api");
  a.Dir = jsonString(v, "dir");
  a.Runtime = jsonString(v, "runtime");
  a.Claimed = jsonBool(v, "claimed");
  return a;
}

std::string ozmDefaultAPI() { return defaultAPIAddress(); }

namespace {
ozmAppMap appsFromJSON(const json& doc) {
  ozmAppMap apps;
  if (!doc.is_object()) return apps;
  // Entries are read one by one: a damaged entry must not cost the others their tokens.
  for (auto it = doc.begin(); it != doc.end(); ++it) apps[it.key()] = ozmApp::fromJSON(it.value());
  return apps;
}

// Since empty fields are left out, a field that was cleared shows up in a comparison as a removed
// key.
json appsJSON(const ozmAppMap& apps) {
  json doc = json::object();
  for (const auto& [id, app] : apps) doc[id] = json(app.toJSON());
  return doc;
}
}  // namespace

ozmAppMap ozmLoadApps() {
  json doc;
  if (loadJSON(kAppsFile, doc)) return {};
  return appsFromJSON(doc);
}

Err ozmSaveApps(const ozmAppMap& apps) {
  record doc = record::object();  // ids in sorted order, records in field order
  for (const auto& [id, app] : apps) doc[id] = app.toJSON();
  return saveJSON(kAppsFile, doc);
}

Err ozmSaveAppsChange(const ozmAppMap& before, const ozmAppMap& after) {
  json was = appsJSON(before), is = appsJSON(after);
  // A command that changed nothing neither takes the lock nor rewrites the file.
  if (was == is) return std::nullopt;
  // Held until the function returns. The read below must come after it, or a save by another run
  // in between would be overwritten. With before {a}, after {a, b} and {a, c} now on disk, the
  // result is {a, b, c}.
  StoreLock lock(kAppsFile);
  json now = appsJSON(ozmLoadApps());
  applyChange(now, was, is);
  return ozmSaveApps(appsFromJSON(now));
}

// Looks in the current directory only, not in its parents.
std::string ozmLinked() {
  std::string data;
  if (readFile(std::filesystem::path(".ozm") / "app", data)) return "";
  return std::string(trim(data));
}

// The folder has to exist before the file can be written; ozmLinked trims the line feed added
// here.
Err ozmWriteLink(const std::string& id) {
  if (auto e = makeDirs(".ozm", 0755)) return e;
  return writeFileSynced(std::filesystem::path(".ozm") / "app", id + "\n", 0644);
}

// An empty flag or variable counts as not given and falls through to the next source.
ozmTargetResult ozmTarget(const Args& a) {
  if (std::string v = a.Str("app"); !v.empty()) return {v, "--app"};
  if (std::string v = envOrEmpty("OZM_APP"); !v.empty()) return {v, "$OZM_APP"};
  if (std::string v = ozmLinked(); !v.empty()) return {v, ".ozm/app"};
  return {};
}

// Slashes are trimmed because request paths begin with "/" and are appended directly. The address
// in rec is returned as stored, and rec may be null.
std::string ozmAPI(const Args& a, const ozmApp* rec) {
  if (std::string v = a.Str("api"); !v.empty()) return std::string(withoutTrailingSlashes(v));
  if (std::string v = envOrEmpty("OZM_API"); !v.empty()) {
    return std::string(withoutTrailingSlashes(v));
  }
  if (rec && !rec->API.empty()) return rec->API;
  return ozmDefaultAPI();
}

Err ozmNeedApp(const Args& a, ozmCtx& ctx) {
  ozmTargetResult t = ozmTarget(a);
  if (t.id.empty()) {
    return errHint("no app: this folder is not linked to a OZM instance",
                   "run `ozm deploy` here to make one, `ozm link APP` to link an existing one, or "
                   "pass --app APP",
                   kExitUsage);
  }
  // Only the pointer is kept, so the arguments must outlive ctx.
  ctx.a = &a;
  ctx.App = t.id;
  ctx.Apps = ozmLoadApps();
  // Copied before the command can edit Apps, as save() compares the two.
  ctx.Loaded = ctx.Apps;
  auto it = ctx.Apps.find(t.id);
  ctx.fresh = ozmApp{};
  // Rec is taken once Apps has its final contents. Adding other apps to the map leaves it valid;
  // erasing this entry or assigning Apps anew does not.
  ctx.Rec = it != ctx.Apps.end() ? &it->second : &ctx.fresh;
  // The variable wins over the stored token and is not copied into Rec, so save() does not write
  // it to apps.json.
  ctx.Token = envOrEmpty("OZM_TOKEN");
  if (ctx.Token.empty()) ctx.Token = ctx.Rec->Token;
  if (ctx.Token.empty()) {
    return errHint("no token for " + t.id,
                   "import it with `ozm link " + t.id + " --token-stdin` (or set $OZM_TOKEN)",
                   kExitAuth);
  }
  ctx.API = ozmAPI(a, ctx.Rec);
  return std::nullopt;
}

Err ozmCtx::do_(std::string_view method, std::string_view path, const Body& body,
                Into result) const {
  return ozmCall(API, method, ozmapi::appPath(App, path), Token, body, result);
}

Err ozmCall(std::string_view api, std::string_view method, std::string_view path,
            std::string_view token, const Body& body, Into result) {
  Headers headers;
  if (!token.empty()) headers["Authorization"] = "Bearer " + std::string(token);
  Err e = call(method, std::string(api) + std::string(path), headers, body, result);
  if (!e) return e;

  // Names the app in hints: "/v0.1/apps/ab1/logs" gives "ab1", in its escaped form. Paths outside
  // the app prefix, such as the deploy path, keep the placeholder "APP".
  std::string label = "APP";
  if (path.substr(0, ozmapi::kAppsPrefix.size()) == ozmapi::kAppsPrefix &&
      path.size() > ozmapi::kAppsPrefix.size()) {
    std::string_view rest = path.substr(ozmapi::kAppsPrefix.size());
    label = std::string(rest.substr(0, rest.find('/')));
  }
  // Tested before the check for an existing hint, because call() already gives transport failures
  // one and this more specific text has to replace it. Other errors that carry a hint, such as an
  // unreachable proxy, keep theirs.
  if (e->msg.rfind("cannot reach", 0) == 0) {
    e->hint = "check your connection and the API address (" + std::string(api) +
              ", set with --api or $OZM_API), or run `ozm doctor`";
    return e;
  }
  if (!e->hint.empty()) return e;
  std::string lower = asciiLower(e->msg);
  if (e->code == kExitAuth) {
    e->hint =
        "the token was not accepted (a claim retires the deploy token): ask the person for an "
        "agent link from their manage page, then `ozm link 'LINK'` (or `ozm link " +
        label + " --token-stdin` with the owner token)";
  } else if (e->code == kExitNotFound && lower.find("version") != std::string::npos) {
    e->hint = "see the saved versions with `ozm versions`";
  } else if (e->code == kExitNotFound) {
    e->hint = "check the app id with `ozm apps` or `ozm status --app " + label + "`";
  } else if (e->serviceSaid("name_unavailable")) {
    e->hint = "pick another --name, or leave it out for a random one";
  } else if (e->httpStatus == 429 || e->serviceSaid("busy")) {
    e->hint =
        "OZM is limiting this right now: wait a while and try again (20 changes per app per hour)";
  }
  return e;
}

// The empty token keeps the Authorization header off this request.
Err ozmDiscover(std::string_view api, json& doc) {
  return ozmCall(api, "GET", ozmapi::kWellKnown, "", Body::none(), Into::value(doc));
}

// Each limit falls back on its own: an answer without "files_per_app" still supplies bytesPerApp,
// while both file counts keep their defaults.
HostingLimits ozmGetLimits(std::string_view api) {
  HostingLimits lim;
  json doc;
  if (ozmDiscover(api, doc)) return lim;
  const json* limits = jsonMember(doc, "limits");
  if (!limits) return lim;
  // A positive number, fraction dropped; anything else keeps the default.
  auto whole = [](const json& obj, std::string_view key, int64_t fallback) {
    auto n = jsonNumber(obj, key);
    return n && *n > 0 ? clampToInt64(*n) : fallback;
  };
  lim.bytesPerApp = whole(*limits, "bytes_per_app", lim.bytesPerApp);
  const json* files = jsonMember(*limits, "files_per_app");
  if (!files || !files->is_object()) return lim;
  lim.filesStatic = whole(*files, "static", lim.filesStatic);
  lim.filesDynamic = whole(*files, "dynamic", lim.filesDynamic);
  return lim;
}

std::string ozmReadLine() { return std::string(trim(readLine(4096))); }

void ozmGitignoreHint(const Args& a) {
  std::string text;
  // readFile returns an error on failure, hence the negation.
  bool readable = !readFile(".gitignore", text);
  std::error_code ec;
  // The error_code form reports a failed lookup as false instead of throwing. A ".git" that is a
  // file counts as well as a folder.
  bool git = std::filesystem::exists(".git", ec);
  if ((readable || git) && text.find(".ozm") == std::string::npos) {
    note(a, "hint: add .ozm/ to .gitignore (it only holds the app id, no secret)");
  }
}

void ozmOpenURL(const std::string& url) {
  // With output redirected to a file or pipe, nothing is opened.
  if (url.empty() || !ozmIsTTY(1)) return;
  // The address comes from the service: hand only web addresses to the system's opener.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  openBrowser(url);
}

// Anything but an array gives "", the same as an empty array.
std::string joinAny(const json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!out.empty()) out += ", ";
    out += plainValue(v);
  }
  return out;
}

bool ozmIsTTY(int fd) { return isTTY(fd); }

// Text that does not parse is passed through, so an unexpected time format still reaches the user.
std::string ozmWhen(std::string_view text) {
  auto secs = parseRFC3339(text);
  if (!secs) return std::string(text);
  return minutesUTC(*secs);
}

std::string ozmNow() {
  auto now = std::chrono::system_clock::now();
  // The cast drops the fraction of a second.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return rfc3339UTC(secs);
}

std::string ozmStr(const json& obj, std::string_view key) { return jsonString(obj, key); }

}  // namespace ozcli
