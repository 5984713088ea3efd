// Uploading: deploy (a whole folder, making or updating an app) and push (single files
// of a deployed app), with the result printer they share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "hosting/rules.h"
#include "net/http.h"
#include "net/url.h"
#include "ozm/api.h"
#include "ozm/apps.h"
#include "ozm/commands.h"
#include "ozm/files.h"
#include "platform/fs.h"
#include "store/config.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

// One line on a terminal's standard error while an upload that takes more than a second
// goes out: bytes sent of the total and the rate, rewritten in place and erased when the
// upload ends. Nothing at all when standard error is no terminal, or with --json or -q.
class UploadLine {
 public:
  // Whether the line may appear is settled here once. The watch hands each report to update() on
  // the thread that makes the request, so the fields need no lock. An UploadLine must therefore
  // live around the request it reports on.
  explicit UploadLine(const Args& a)
      : on_(streams().errTerminal && !a.JSON && !a.Bool("q") && !a.Bool("quiet")),
        start_(std::chrono::steady_clock::now()),
        watch_([this](uint64_t sent, uint64_t total) { update(sent, total); }) {}
  // Runs before watch_ is destroyed. It goes back to the start of the line and erases it, so the
  // next message begins on an empty line; an upload that showed nothing writes nothing.
  ~UploadLine() {
    if (shown_) *streams().err << "\r\x1b[K" << std::flush;
  }
  // The callback inside watch_ holds this object's address, so a copy would go on reporting to the
  // original.
  UploadLine(const UploadLine&) = delete;
  UploadLine& operator=(const UploadLine&) = delete;

 private:
  // Draws at most about five times a second, and not at all during the first second. An upload
  // that finishes within that second leaves the terminal untouched.
  void update(uint64_t sent, uint64_t total) {
    auto now = std::chrono::steady_clock::now();
    if (!on_ || now - start_ < std::chrono::seconds(1)) return;
    // Once all is sent the line stays as it is while the answer is awaited.
    if (shown_ && (now - last_ < std::chrono::milliseconds(200) || sent == lastSent_)) return;
    last_ = now;
    lastSent_ = sent;
    shown_ = true;
    // At least 1, because the test above returns during the first second; the division cannot be
    // by zero. For example 3,000,000 bytes after 2 s give a rate of 1,500,000 bytes per second.
    double secs = std::chrono::duration<double>(now - start_).count();
    auto rate = static_cast<int64_t>(static_cast<double>(sent) / secs);
    *streams().err << "\r\x1b[K"
                   << fmt("Uploading %s of %s (%s/s)",
                          {sizeText(static_cast<int64_t>(sent)),
                           sizeText(static_cast<int64_t>(total)), sizeText(rate)})
                   << std::flush;
  }

  bool on_;
  bool shown_ = false;
  uint64_t lastSent_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
  // Declared last so that it is built after the fields update() reads and destroyed before them.
  UploadWatch watch_;
};

// Copies into rec what an answer says about the app, for deploy and push alike. Members the answer
// leaves out keep their recorded value. Call it only after ozmCheckAnswerApp has passed, since rec
// is then saved under the target's id.
void ozmRemember(ozmApp& rec, const json& answer, const std::string& api) {
  if (std::string url = jsonString(answer, "url"); !url.empty()) rec.URL = url;
  // Three cases: a claim link with text means the app is unclaimed, and the link is kept; a
  // claim_url member without text means it is claimed, and the old link is dropped; no such member
  // changes nothing.
  if (std::string claim = jsonString(answer, "claim_url"); !claim.empty()) {
    rec.ClaimURL = claim;
    rec.Claimed = false;
  } else if (jsonMember(answer, "claim_url")) {
    rec.ClaimURL.clear();
    rec.Claimed = true;
  }
  if (std::string runtime = jsonString(answer, "runtime"); !runtime.empty()) rec.Runtime = runtime;
  // The default address is stored as empty, so the record follows the default of whichever build
  // reads it; another address is kept so that later commands reach the same service.
  rec.API = api == ozmDefaultAPI() ? "" : api;
}

// Whether an upload's answer is about the app it was sent for: what it holds is stored
// under that app's name. A redirect that drops the token makes the service create a
// new app; storing its token over the linked one's would lose the app. A first deploy
// needs the new app's id; an update's answer may leave the id out (the target is the
// app), but one that names another app is refused.
Err ozmCheckAnswerApp(const json& answer, const std::string& target) {
  constexpr std::string_view kNothingSaved = "nothing was saved here";
  std::string got = jsonString(answer, "app_id");
  // With target "shop", an answer naming no app or "Shop" passes, since case is ignored, while
  // "other" goes on to the errors below. Without a target this test is skipped and an id is
  // required.
  if (!target.empty() && (got.empty() || equalFold(got, target))) return std::nullopt;
  if (got.empty()) {
    return errHint("OZM's answer has no app_id, so the deploy cannot be recorded",
                   std::string(kNothingSaved) +
                       "; check the API address (--api or $OZM_API) with `ozm doctor`, then "
                       "deploy again",
                   kExitError);
  }
  // The id is about to become a key in apps.json and the content of .ozm/app, so its form is
  // checked first. This also comes before the mismatch error, which prints the id without quoting.
  if (!ozmValidAppID(got)) {
    return errHint("OZM's answer names an invalid app id " + quote(got),
                   std::string(kNothingSaved) + "; check the API address with `ozm doctor`",
                   kExitError);
  }
  if (!target.empty()) {
    return errHint("OZM answered for app " + got + ", not " + target,
                   std::string(kNothingSaved) + " and the token of " + target +
                       " is kept; the request may have lost its token on the way (a redirect "
                       "to another host), so check the API address with `ozm doctor`",
                   kExitError);
  }
  return std::nullopt;
}

// Goes to standard error, apart from the result. With --json it stays quiet, because the JSON
// results of a deploy and a dry run carry the same lists as skipped and missing_links.
void ozmLocalWarnings(const Args& a, const ozmBundle& b) {
  if (a.JSON) return;
  std::string text;
  for (size_t i = 0; i < b.Skipped.size() && i < 8; ++i) {
    text += fmt("skipped: %s: %s\n", {b.Skipped[i].Path, b.Skipped[i].Why});
  }
  // Long skip lists are cut: 11 skipped files give eight lines and "skipped 3 more". Missing links
  // are listed in full, as each may be a broken page.
  if (b.Skipped.size() > 8) {
    text += fmt("skipped %d more (see --dry-run --json)\n", {b.Skipped.size() - 8});
  }
  for (const auto& m : b.Missing) {
    text += fmt("warning: %s links %s, which is not in the upload (%s)\n", {m.File, m.Link, m.Why});
  }
  if (!text.empty()) errOut(text);
}

// Works from the bundle's sizes and totals and does not touch the file contents. An empty app id
// is shown as "(new app)" in both forms of the result.
Err ozmDryRun(const Args& a, const ozmBundle& b, const std::string& app) {
  record files = record::array();
  std::string lines;
  for (const auto& [path, size] : b.Sizes) {  // std::map: ascending byte order
    files.push_back(Fields().add("path", path).add("bytes", size).done());
    lines += fmt("%8s  %s\n", {sizeText(size), path});
  }
  std::string appText = app.empty() ? "(new app)" : app;
  record result = mapOf({{"app", appText},
                         {"count", b.Sizes.size()},
                         {"dry_run", true},
                         {"files", files},
                         {"missing_links", listJSON(b.Missing)},
                         {"ok", true},
                         {"runtime", b.Runtime},
                         {"skipped", listJSON(b.Skipped)},
                         {"total_bytes", b.Total}});
  return emit(a, result, [&] {
    out(lines);
    out(fmt("%d files, %s, %s, to %s\n", {b.Sizes.size(), sizeText(b.Total), b.Runtime, appText}));
    ozmLocalWarnings(a, b);
    errOut("Dry run: nothing uploaded.\n");
  });
}

// Prints the result of a deploy or a push. bundle is null for a push, which leaves out the local
// file figures and warnings. created means this run made the app, and linked that .ozm/app was
// written for it; both choose which advice is given.
Err ozmDeployOut(const Args& a, const json& answer, const ozmBundle* bundle, bool created,
                 bool linked) {
  // Collected in a sorted map so that the service's members and the local ones come out in one
  // ascending order. The local ones are set later and win over an answer member of the same name.
  std::map<std::string, record> members;
  if (answer.is_object()) {
    for (auto it = answer.begin(); it != answer.end(); ++it) {
      // The deploy token must not reach the output: it belongs in apps.json only.
      if (it.key() == "deploy_token" || it.key() == "feedback") continue;
      members[it.key()] = it.value();
    }
  }
  members["ok"] = true;
  members["created"] = created;
  if (created) {
    members["linked"] = linked;
    members["token_saved"] = (configDir() / "apps.json").string();
  }
  if (bundle) {
    members["local"] = mapOf({{"bytes", bundle->Total},
                              {"files", bundle->Sizes.size()},
                              {"missing_links", listJSON(bundle->Missing)},
                              {"skipped", listJSON(bundle->Skipped)}});
  }
  record result = record::object();
  for (auto& [k, v] : members) result[k] = std::move(v);

  return emit(a, result, [&] {
    if (bundle) ozmLocalWarnings(a, *bundle);
    std::string url = jsonString(answer, "url");
    // A preview_url means the upload is not live, so url is then the address of the version still
    // being served. Without it, url is where this upload can be seen.
    if (std::string preview = jsonString(answer, "preview_url"); !preview.empty()) {
      out("Preview: " + preview + "\n");
      out(fmt("Not live yet: `ozm promote %v` makes it live.\n",
              {jsonMemberOrNull(answer, "deployed_version")}));
      if (!url.empty()) out("Live (unchanged): " + url + "\n");
    } else if (!url.empty()) {
      out("Live: " + url + "\n");
    }
    // For a new app the claim link is part of the result and goes to standard output; on an update
    // a reminder on standard error is enough.
    if (std::string claim = jsonString(answer, "claim_url"); !claim.empty()) {
      if (created) {
        out("Claim: " + claim + "\n");
        out("Give the claim link to the person now: unclaimed apps pause after 72 hours (files "
            "are kept).\n");
      } else {
        errOut("Not claimed yet: `ozm claim` shows the claim link.\n");
      }
    }
    if (std::string qr = jsonString(answer, "share_qr"); !qr.empty()) out("QR: " + qr + "\n");

    std::string summary = fmt("Version %v", {jsonMemberOrNull(answer, "version")});
    if (std::string runtime = jsonString(answer, "runtime"); !runtime.empty()) {
      summary += ", " + runtime;
    }
    if (bundle) summary += fmt(", %d files, %s", {bundle->Sizes.size(), sizeText(bundle->Total)});
    if (std::string id = jsonString(answer, "app_id"); !id.empty()) summary += ", app " + id;
    out(summary + "\n");

    const json* harness = jsonMember(answer, "harness");
    if (harness && harness->is_object()) {
      std::string password = jsonString(*harness, "password");
      // Shown once, on purpose: a new Zorbu's password exists nowhere else.
      if (!password.empty() && password.rfind("unchanged", 0) != 0) {
        out("Zorbu password (shown once, keep it): " + password + "\n");
      }
    }

    const json* warnings = jsonMember(answer, "warnings");
    if (warnings && warnings->is_array()) {
      for (const auto& w : *warnings) {
        if (!w.is_object()) continue;
        std::string location = jsonString(w, "file");
        if (auto line = jsonNumber(w, "line")) {
          location += ":" + std::to_string(static_cast<long long>(*line));
        }
        std::string advice = jsonString(w, "advice");
        const json* apps = jsonMember(w, "apps");
        // The service's own advice is replaced here by one that names the earlier apps and the
        // commands of this tool that put things right.
        if (apps && apps->is_array() && jsonString(w, "code") == "new_app_again") {
          advice = "a new app was made, but " + joinAny(*apps) +
                   " came from here in the last hour. If this is a change to one of those, update "
                   "it (`ozm deploy --app ID`) and remove this one (`ozm delete --yes`): each new "
                   "app gives the person new links.";
        }
        errOut("warning: " + (location.empty() ? advice : location + ": " + advice) + "\n");
      }
    }

    if (harness && harness->is_object() && created) {
      errOut("Next: `zorbu login " + std::string(withoutTrailingSlashes(url)) +
             "` (asks for the password; or pipe it with --password-stdin), then `zorbu ask "
             "\"hi\"`.\n");
    }
    if (created && linked) {
      errOut(
          "Linked this folder (.ozm/app). Next: edit, then `ozm deploy` again to update the same "
          "app.\n");
    }
    if (a.Bool("open")) ozmOpenURL(url);
  });
}

// Checks the flags, collects the files, settles which app is meant and with which token, then
// uploads, checks the answer, records the app and prints. What can be refused locally is refused
// before the upload, and nothing is stored before the answer has been checked.
Err ozmDeploy(const Args& a) {
  std::string runtime = a.Str("runtime");
  if (!runtime.empty() && runtime != "static" && runtime != "node" && runtime != "python") {
    return usageErr("--runtime must be static, node or python");
  }
  std::string kind = a.Str("kind");
  if (!kind.empty() && kind != "app" && kind != "harness") {
    return usageErr("--kind must be app or harness");
  }
  // Lower-cased before the check and before the comparison with the linked id, so "My-Shop" is
  // taken as "my-shop".
  std::string name = asciiLower(a.Str("name"));
  if (!name.empty() && !ozmValidAppID(name)) {
    return usageErr("--name must be 1 to 40 lowercase letters, digits or single hyphens");
  }
  json env = json::object();
  for (const auto& kv : a.Multi("env")) {
    // Split at the first "=": "A=b=c" sets A to "b=c" and "A=" sets it to the empty text, while
    // "A" and "=b" are refused. A name given twice keeps its last value.
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) return usageErr("--env takes NAME=value");
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }

  ozmBundle bundle;
  // Content beyond what one request can carry is never read: the size on disk is
  // enough to refuse it.
  if (auto e = ozmCollect(a.Pos, runtime, bundle, kMaxRequestBytes)) return e;
  // Set before the --env test below, so that a harness whose files look like a static site may
  // still take --env. The request's runtime member comes from the flag, not from this.
  bool harness = kind == "harness";
  if (harness) bundle.Runtime = "python";
  if (!env.empty() && bundle.Runtime == "static") {
    return errHint("--env is for node and python apps: a static site has no server to read it",
                   "leave out --env, or add a server (ozm init --node)", kExitUsage);
  }

  ozmTargetResult target = ozmTarget(a);
  ozmAppMap apps = ozmLoadApps();
  ozmApp rec;
  // A copy, empty when the target is not in apps.json; ozmAPI then falls through to the flag, the
  // environment or the default.
  if (auto it = apps.find(target.id); !target.id.empty() && it != apps.end()) rec = it->second;
  std::string api = ozmAPI(a, &rec);
  // Naming the app the folder already deploys to is allowed and simply updates it; the name is
  // then left out of the request.
  if (!name.empty() && !target.id.empty() && name != target.id) {
    return errHint(
        fmt("this folder deploys to %s (from %s), not %s", {target.id, target.source, name}),
        "to make a separate app run `ozm unlink` first; an existing app cannot be "
        "renamed",
        kExitUsage);
  }
  // Stays empty for a new app, even when OZM_TOKEN is set, so the service gets no credential for
  // some other app. For an update OZM_TOKEN goes before the recorded token.
  std::string token;
  if (!target.id.empty()) {
    token = getEnv("OZM_TOKEN").value_or("");
    if (token.empty()) token = rec.Token;
    if (token.empty()) {
      return errHint("no token for " + target.id + ", so it cannot be updated",
                     "import it with `ozm link " + target.id +
                         " --token-stdin`, or `ozm unlink` to deploy a new app",
                     kExitAuth);
    }
  }
  // Asks the service for its limits, so even a dry run makes this one request; a harness skips it.
  if (!harness) {
    if (auto e = ozmCheckLimits(bundle, ozmGetLimits(api))) return e;
  }
  // Comes before the size checks below, so a folder too big for one request can still be listed.
  if (a.Bool("dry-run")) return ozmDryRun(a, bundle, target.id);
  if (bundle.Unread) {
    // Its encoding is at least as long as its content.
    return errHint(fmt("the upload is %s once encoded, over OZM's 12 MB request limit",
                       {sizeText(bundle.Total)}),
                   "deploy part of the files, then add the rest with `ozm push`", kExitUsage);
  }

  // The file contents move into the body: the upload is held in memory once, then once
  // more as the encoded request.
  json body = json::object();
  if (!env.empty()) body["env"] = std::move(env);
  if (!kind.empty()) body["kind"] = kind;
  if (!name.empty() && target.id.empty()) body["name"] = name;
  if (a.Bool("no-promote")) body["promote"] = false;
  if (!runtime.empty()) body["runtime"] = runtime;
  // From here on bundle.Files is moved from; later messages use only Sizes, Total and Runtime.
  body["source"] = json{{"files", std::move(bundle.Files)}};
  std::string encoded = encodeJSON(body, JsonStyle::Compact);
  // Frees the JSON tree, so that only the encoded text is held while it is sent.
  body = json();
  // Content under the limit can pass it once encoded: in JSON a line feed or a quote takes two
  // bytes, so 1,000 line feeds become 2,000 bytes.
  if (encoded.size() > kMaxRequestBytes) {
    return errHint(fmt("the upload is %s once encoded, over OZM's 12 MB request limit",
                       {sizeText(static_cast<int64_t>(encoded.size()))}),
                   "deploy part of the files, then add the rest with `ozm push`", kExitUsage);
  }

  std::string label = harness ? "Zorbu" : bundle.Runtime;
  if (!target.id.empty()) {
    note(a, fmt("Deploying %d files (%s, %s) to %s...",
                {bundle.Sizes.size(), sizeText(bundle.Total), label, target.id}));
  } else {
    note(a, fmt("Deploying %d files (%s, %s) as a new app...",
                {bundle.Sizes.size(), sizeText(bundle.Total), label}));
  }
  json answer;
  Err sent;
  {
    // The block ends the progress line before an error or the result is printed; otherwise they
    // would land on the same terminal line.
    UploadLine progress(a);
    sent = ozmCall(api, "POST", ozmapi::kDeploy, token, Body::raw(std::move(encoded)),
                   Into::value(answer));
  }
  if (sent) return sent;
  // Must stay ahead of every change to rec, the store and the link, since it is what keeps another
  // app's token from replacing this one's.
  if (auto e = ozmCheckAnswerApp(answer, target.id)) return e;

  std::string appID = target.id;
  if (appID.empty()) {
    appID = jsonString(answer, "app_id");
    rec = ozmApp{};
    rec.Created = ozmNow();
  }
  // A token the answer does not repeat stays as recorded. One that came from OZM_TOKEN is used for
  // the request but not written to the record here.
  if (std::string t = jsonString(answer, "deploy_token"); !t.empty()) rec.Token = t;
  ozmRemember(rec, answer, api);
  std::error_code ec;
  fs::path root = fs::absolute(bundle.Root, ec);
  if (!ec) rec.Dir = root.lexically_normal().string();
  // pushBase compares paths as text with one separator added, so Dir must not end in one.
  // Deploying "." from /srv/site gives "/srv/site/" after normalising and "/srv/site" here; a lone
  // "/" is kept.
  while (rec.Dir.size() > 1 && (rec.Dir.back() == '/' || rec.Dir.back() == '\\'))
    rec.Dir.pop_back();
  // apps stays as it was loaded, so the difference handed to the store is this one app.
  ozmAppMap changed = apps;
  changed[appID] = rec;
  // The app is already deployed at this point, so a failed save is a warning and the result is
  // still printed.
  if (auto e = ozmSaveAppsChange(apps, changed)) {
    note(a, fmt("warning: could not save the token in %s: %v", {configDir().string(), e->msg}));
  }
  bool linked = false;
  // Only a new app is linked; updating one through --app leaves the folder's link alone. An empty
  // Err means success, so linked stays false when the link could not be written.
  if (target.id.empty() && !ozmWriteLink(appID)) {
    linked = true;
    ozmGitignoreHint(a);
  }
  return ozmDeployOut(a, answer, &bundle, target.id.empty(), linked);
}

// The folder an argument's app path is relative to: the app's deploy folder when the
// argument lies inside it, else the current folder.
fs::path pushBase(const fs::path& abs, const std::string& dir) {
  if (!dir.empty()) {
    std::string p = abs.string();
    // The added separator keeps neighbours apart: with dir "/srv/shop", "/srv/shop/a.css" lies
    // inside and "/srv/shop2/a.css" does not. Only the text is compared; links in the file system
    // are not resolved.
    if (p == dir || p.rfind(dir + std::string(1, fs::path::preferred_separator), 0) == 0)
      return dir;
  }
  return workingDir().value_or(fs::path("."));
}

// An encoding of n bytes, or of content n bytes long (its encoding is no shorter).
Err pushTooMuch(int64_t n) {
  return errHint("too much for one push (" + sizeText(n) + " encoded, limit 12 MB)",
                 "push the files in smaller groups", kExitUsage);
}

// Gathers the named files and folders under their paths in the app, then sends them with the
// removals in one request. One refused file ends the command before anything is uploaded.
Err ozmPush(const Args& a) {
  constexpr auto kMaxBytes = static_cast<int64_t>(kMaxRequestBytes);
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  std::vector<std::string> removes = a.Multi("rm");
  if (a.Pos.empty() && removes.empty()) return usageErr("give files to upload or --rm PATH");
  std::string as = a.Str("as");
  if (!as.empty() && a.Pos.size() != 1) return usageErr("--as works with exactly one FILE");
  // An app whose runtime was never recorded is treated as node, which accepts more kinds of file
  // than static.
  std::string runtime = ctx.Rec->Runtime.empty() ? "node" : ctx.Rec->Runtime;

  json files = json::object();
  // The content bytes of the distinct paths gathered so far; what is left of kMaxBytes is the
  // budget for the next argument.
  int64_t sum = 0;
  std::map<std::string, int64_t> sizes;
  for (const auto& arg : a.Pos) {
    std::error_code ec;
    fs::file_status st = fs::status(arg, ec);
    if (ec || !fs::exists(st))
      return errHint("cannot read " + arg, "check the path", kExitNotFound);
    fs::path abs = fs::absolute(arg, ec).lexically_normal();
    std::string absText = abs.string();
    while (absText.size() > 1 && absText.back() == fs::path::preferred_separator)
      absText.pop_back();
    abs = absText;
    fs::path base = pushBase(abs, ctx.Rec->Dir);
    // The path in the app. With Dir "/srv/shop", "site.css" pushed from /srv/shop/css becomes
    // "css/site.css"; a file outside Dir is named relative to the current folder instead.
    std::string rel = abs.lexically_relative(base).generic_string();
    if (rel.empty()) rel = ".";
    bool isDir = fs::is_directory(st);
    // Only a file with --as may lie outside, since its path does not come from rel. Testing for
    // "../" rather than ".." lets a file called "..notes" through.
    if (!(!isDir && !as.empty()) && (rel == ".." || rel.rfind("../", 0) == 0)) {
      return usageErr(arg +
                      " is outside the app folder: run push from the folder you deployed, or use "
                      "--as PATH");
    }
    if (isDir) {
      ozmBundle b;
      if (auto e = ozmCollect({arg}, runtime, b, kMaxBytes - sum)) return e;
      if (b.Unread) return pushTooMuch(sum + b.Total);
      for (auto it = b.Files.begin(); it != b.Files.end(); ++it) {
        // Pushing the app folder itself gives rel "." and the names stay as collected; pushing
        // "css" puts "css/" in front of each.
        std::string key = rel == "." ? it.key() : rel + "/" + it.key();
        int64_t size = b.Sizes[it.key()];
        // A path reached twice, as in "push css css/site.css", is sent once with its later
        // content, so its earlier size is taken off the sum first.
        if (auto old = sizes.find(key); old != sizes.end()) sum -= old->second;
        sizes[key] = size;
        sum += size;
        files[key] = std::move(it.value());
      }
      continue;
    }
    std::string appPath = rel;
    // The path is brought to the form used in the app: "\css\site.css" becomes "/css/site.css" and
    // then "css/site.css".
    if (!as.empty()) {
      appPath = as;
      for (auto& c : appPath) {
        if (c == '\\') c = '/';
      }
      if (!appPath.empty() && appPath[0] == '/') appPath.erase(0, 1);
    }
    // Measured before it is read: what cannot go in one request is not read at all.
    if (auto size = fs::file_size(arg, ec); !ec && static_cast<int64_t>(size) > kMaxBytes - sum) {
      return pushTooMuch(sum + static_cast<int64_t>(size));
    }
    std::string content;
    if (auto e = readFile(arg, content)) return e;
    // Judged by its path in the app, not the local one, so with --as the new name counts. A
    // refusal is an error here, because the file was asked for by name.
    ozmVerdict v = ozmAccept(appPath, content, runtime);
    if (!v.why.empty()) {
      return errHint(appPath + ": " + v.why, "OZM would refuse this file", kExitUsage);
    }
    int64_t size = static_cast<int64_t>(content.size());
    if (auto old = sizes.find(appPath); old != sizes.end()) sum -= old->second;
    sizes[appPath] = size;
    sum += size;
    files[appPath] = ozmUploadValue(std::move(content), v.text);
  }

  // Taken before files is moved into the body on the next line.
  size_t count = files.size();
  json body = {{"files", std::move(files)}};
  if (a.Bool("no-promote")) body["promote"] = false;
  if (!removes.empty()) body["remove"] = removes;
  std::string encoded = encodeJSON(body, JsonStyle::Compact);
  body = json();
  // The sum only covers content, so the limit is tested again on the real request, with its paths
  // and escapes.
  if (encoded.size() > kMaxRequestBytes) return pushTooMuch(static_cast<int64_t>(encoded.size()));
  note(a, fmt("Pushing %d files (%s), removing %d, on %s...",
              {count, sizeText(sum), removes.size(), ctx.App}));
  json answer;
  Err sent;
  {
    UploadLine progress(a);
    sent = ctx.do_("POST", ozmapi::kFiles, Body::raw(std::move(encoded)), Into::value(answer));
  }
  if (sent) return sent;
  if (auto e = ozmCheckAnswerApp(answer, ctx.App)) return e;
  ozmRemember(*ctx.Rec, answer, ctx.API);
  // When Rec points at fresh, this copy is what puts the app into the map that save() compares
  // with Loaded. The result of save() is dropped: the push itself has succeeded by then.
  ctx.Apps[ctx.App] = *ctx.Rec;
  (void)ctx.save();
  return ozmDeployOut(a, answer, nullptr, false, false);
}

}  // namespace

// Adds one row per command: name, arguments, help text and handler. The handlers look flags up by
// name, so a flag renamed in the help must be renamed there too.
void registerOzmDeploy(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back(
      {"deploy", "[DIR|FILES...]",
       "Deploy a folder (default .) as a OZM instance, or update the linked one.\n"
       "The first deploy makes a new app, links this folder to it (.ozm/app) and keeps its token "
       "in the config dir.\n"
       "Later deploys replace the files of the linked app (same links, new version).\n"
       "\n"
       "Flags:\n"
       "  --name NAME       name for a new app (NAME." +
           serviceDomain() +
           ")\n"
           "  --app ID          deploy to this app instead of the linked one\n"
           "  --env K=V         secret or setting for node/python apps (repeat)\n"
           "  --runtime R       static, node or python (default: detected)\n"
           "  --kind K          app (default) or harness (a Zorbu)\n"
           "  --no-promote      upload as a preview version, keep the live one (then: ozm promote "
           "V)\n"
           "  --open            open the live URL when done\n"
           "  --dry-run         list what would be uploaded, upload nothing\n"
           "\n"
           "Skipped: .git, node_modules, .ozm, .env*, hidden files, and patterns in "
           ".ozmignore/.gitignore.\n"
           "Static sites take html, css, js, json, txt, svg, webmanifest, png, jpg, webp and ico "
           "files;\n"
           "node/python apps also take code and text (py, ts, md, yaml, sql, csv...). Other files "
           "are skipped with a note.\n"
           "\n"
           "Examples:\n"
           "  ozm deploy\n"
           "  ozm deploy dist --name my-shop\n"
           "  ozm deploy --env API_KEY=your-key --no-promote",
       ozmDeploy});
  table.push_back({"push", "FILE... [--rm PATH]",
                   "Add, replace or remove single files on the linked app (a new version, same "
                   "links).\n"
                   "Paths are taken relative to the folder you deployed from.\n"
                   "\n"
                   "Flags:\n"
                   "  --rm PATH         remove this file from the app (repeat)\n"
                   "  --as PATH         upload the one FILE under this path in the app\n"
                   "  --no-promote      make a preview version only\n"
                   "\n"
                   "Examples:\n"
                   "  ozm push index.html css/site.css\n"
                   "  ozm push --rm old.html",
                   ozmPush});
}

}  // namespace ozcli
