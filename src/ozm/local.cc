// Deploy-tool commands that work mostly on this computer: the app registry and the
// folder's link, the doctor, starters, the skill text and the version.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/text.h"
#include "cli/texts.h"
#include "ozm/api.h"
#include "ozm/apps.h"
#include "ozm/commands.h"
#include "platform/fs.h"
#include "store/config.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

struct StarterFile {
  std::string name;
  std::string_view data;
};

// The files of a starter flavour, in ascending name order (texts are sorted by path).
std::vector<StarterFile> starterFiles(std::string_view flavour) {
  // For "node" the prefix is "starters/node/", 14 characters, so "starters/node/server.js" is
  // returned as "server.js". The closing slash keeps a flavour from also taking in one whose name
  // merely begins with it.
  std::string prefix = "starters/" + std::string(flavour) + "/";
  std::vector<StarterFile> files;
  for (const auto& t : embeddedTexts()) {
    if (t.name.substr(0, prefix.size()) == prefix) {
      files.push_back({std::string(t.name.substr(prefix.size())), t.data});
    }
  }
  return files;
}

// Writes a starter into the named folder, or the current one. Existing files are looked for before
// the folder is made or anything is written, so a refusal leaves the disk as it was.
Err ozmInit(const Args& a) {
  std::string dir = a.Pos.empty() ? "." : a.Arg(0);
  // --node wins when both flags are given. --static needs no test of its own, since it is also the
  // fallback.
  std::string flavour = a.Bool("node") ? "node" : a.Bool("python") ? "python" : "static";
  auto files = starterFiles(flavour);
  if (!a.Bool("force")) {
    for (const auto& f : files) {
      std::string p = joinPath(dir, f.name);
      std::error_code ec;
      // symlink_status does not follow links, so a link whose target is gone still counts as an
      // existing file. One existing name is enough to refuse the whole starter.
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) {
        return errHint(p + " already exists", "use an empty folder, or --force to overwrite",
                       kExitError);
      }
    }
  }
  if (auto e = makeDirs(dir, 0755)) return e;
  json names = json::array();
  std::string listed;
  for (const auto& f : files) {
    // A failed write returns at once; files written earlier in the loop stay in place.
    if (auto e = writeFileSynced(joinPath(dir, f.name), f.data, 0644)) return e;
    names.push_back(f.name);
    listed += (listed.empty() ? "" : ", ") + f.name;
  }
  json result = {{"ok", true}, {"runtime", flavour}, {"dir", dir}, {"files", names}};
  return emit(a, result, [&] {
    out(fmt("Wrote a %s starter: %s\n", {flavour, listed}));
    note(a, dir == "." ? "Next: ozm deploy" : "Next: cd " + dir + " && ozm deploy");
  });
}

// The skill text names the service domain and download base of this build.
std::string ozmSkillText() { return filledText("ozm/skill.md"); }

Err ozmSkillCmd(const Args& a) {
  std::string text = ozmSkillText();
  return emit(a, json{{"name", "ozm"}, {"skill", text}}, [&] { out(text); });
}

// Answered by dispatch before the table is consulted; the row serves listing and help.
Err ozmVersionCmd(const Args& a) {
  return emit(a, json{{"name", "ozm"}, {"version", kVersion}},
              [] { out("ozm " + std::string(kVersion) + "\n"); });
}

// Lists the records of the app registry. The row whose id equals ozmTarget's answer is marked as
// linked; when that id has no record, no row is marked.
Err ozmApps(const Args& a) {
  ozmAppMap apps = ozmLoadApps();
  std::string linked = ozmTarget(a).id;
  record rows = record::array();
  std::string text;
  for (const auto& [id, app] : apps) {  // std::map: ascending byte order
    rows.push_back(Fields()
                       .add("app_id", id)
                       .omitEmpty("url", app.URL)
                       .omitEmpty("runtime", app.Runtime)
                       .omitEmpty("created", app.Created)
                       .omitEmpty("api", app.API)
                       .omitEmpty("dir", app.Dir)
                       .add("token", !app.Token.empty())
                       .add("claimed", app.Claimed)
                       .add("linked", id == linked)
                       .omitEmpty("claim_url", app.ClaimURL)
                       .done());
    // A missing token hides the claim state: an unclaimed app without a token shows "(no token)"
    // only. "(not claimed)" needs a token and Claimed false.
    std::string suffix = app.Token.empty() ? "  (no token)" : !app.Claimed ? "  (not claimed)" : "";
    text +=
        fmt("%s %-24s %-7s %s%s\n", {id == linked ? "*" : " ", id, app.Runtime, app.URL, suffix});
  }
  return emit(a, mapOf({{"apps", rows}}),
              [&] { out(apps.empty() ? "No apps yet. `ozm deploy` makes one.\n" : text); });
}

// What ozmAgentLink found. While isLink is false the text is to be read as an app id; the other
// fields are complete only when isLink is true and no error came back.
struct AgentLink {
  bool isLink = false;
  std::string appID, base, token;
};

// Recognises an agent link ("http.../agent#TOKEN") and trades it for an app id and token.
// Nothing is sent for text that is no agent link, and the exchange carries no credential.
Err ozmAgentLink(std::string_view text, AgentLink& out) {
  std::string link(trim(text));
  size_t at = link.find("/agent#");
  if (at == std::string::npos) return std::nullopt;
  std::string base = link.substr(0, at), linkToken = link.substr(at + 7);
  // rfind from position 0 tests only the start of the string. Text that fails here returns no
  // error and leaves isLink false, so ozmLink goes on to judge it as an app id.
  if (base.rfind("http", 0) != 0 || linkToken.empty()) return std::nullopt;
  out.isLink = true;
  out.base = base;
  json answer;
  if (auto e = call("POST", base + std::string(ozmapi::kAgentLinkExchange), Headers{},
                    Body::of(json{{"link_token", linkToken}}), Into::value(answer))) {
    return e;
  }
  out.appID = jsonString(answer, "app_id");
  out.token = jsonString(answer, "agent_token");
  // Without both there is nothing to link to or nothing to manage it with.
  if (out.appID.empty() || out.token.empty()) {
    return plainErr("the agent link's answer has no app_id and agent_token: nothing was saved");
  }
  return std::nullopt;
}

// Links the folder in a fixed order: settle id and token, check the token with the service, save
// the record, then write the folder's link. Each failure returns before the later steps, so a
// refused token changes neither the registry nor the folder.
Err ozmLink(const Args& given) {
  Args a = given;
  std::string arg = a.Arg(0);
  if (arg.empty()) {
    return usageErr("link needs the app id (the NAME in NAME." + serviceDomain() +
                    "), or an agent link");
  }
  AgentLink agent;
  if (Err e = ozmAgentLink(arg, agent)) {
    // A hint that came with the error is kept; this general one only fills a gap.
    if (e->hint.empty()) {
      e->hint =
          "agent links work once and expire after 10 minutes: ask the person for a fresh one "
          "from their manage page";
    }
    return e;
  }
  std::string id;
  if (agent.isLink) {
    // An agent link is turned into the flags a user could have typed, on the local copy of the
    // arguments. The code below then needs no second path for it.
    a.Flags["api"] = {agent.base};
    a.Flags["token"] = {agent.token};
    id = agent.appID;
  } else {
    // Typed ids are folded first, so "My-Shop" is checked and stored as "my-shop".
    id = asciiLower(arg);
  }
  // This covers an id from the agent link's answer as well as a typed one, before it becomes a
  // request path, a registry key and the folder's link.
  if (!ozmValidAppID(id)) {
    return usageErr(id + " is not an app id: use the NAME part of NAME." + serviceDomain());
  }
  std::string token = a.Str("token");
  if (a.Bool("token-stdin")) {
    token = ozmReadLine();
    // An empty line is an error because an empty token means "link without a token" further down.
    if (token.empty()) return usageErr("--token-stdin read an empty line");
  }

  ozmAppMap apps = ozmLoadApps();
  ozmApp rec;
  // A known app starts from its stored record, so linking again without a token keeps the saved
  // token, URL and creation time.
  if (auto it = apps.find(id); it != apps.end()) {
    rec = it->second;
  } else {
    rec.Created = ozmNow();
  }
  std::string api = ozmAPI(a, &rec);
  // Without a new token no request is made here, and the folder is linked on the form of the id
  // alone.
  if (!token.empty()) {
    json app;
    if (auto e = ozmCall(api, "GET", ozmapi::appPath(id), token, Body::none(), Into::value(app))) {
      return e;
    }
    rec.Token = token;
    rec.URL = jsonString(app, "url");
    rec.Runtime = jsonString(app, "runtime");
    rec.Claimed = jsonBool(app, "claimed");
    // Once the app is claimed its claim link is dropped, and ozmApps then leaves claim_url out of
    // the row.
    if (rec.Claimed) rec.ClaimURL.clear();
  }
  if (api != ozmDefaultAPI()) rec.API = api;
  // The first folder recorded for an app stays; linking a second folder does not replace it. If
  // the working folder cannot be found, Dir stays empty and the link still goes ahead.
  if (rec.Dir.empty()) {
    if (auto wd = workingDir()) rec.Dir = wd->string();
  }
  // The save takes the registry as loaded and as changed, so the edit is made on a copy and apps
  // must stay untouched.
  ozmAppMap changed = apps;
  changed[id] = rec;
  // The registry is saved before the link is written: if the save fails, the folder does not point
  // at an app whose token was never stored.
  if (auto e = ozmSaveAppsChange(apps, changed)) return e;
  if (auto e = ozmWriteLink(id)) return e;
  ozmGitignoreHint(a);

  json result = {{"ok", true},
                 {"app_id", id},
                 {"linked", true},
                 {"token", !rec.Token.empty()},
                 {"url", rec.URL}};
  return emit(a, result, [&] {
    out("Linked this folder to " + id + ".\n");
    if (!rec.URL.empty()) out(rec.URL + "\n");
    // The hint appears only when neither the record nor the environment supplies a token; an empty
    // OZM_TOKEN counts as unset.
    if (rec.Token.empty() && getEnv("OZM_TOKEN").value_or("").empty()) {
      errOut("hint: no token saved for " + id + ": add one with `ozm link " + id +
             " --token-stdin` to manage it\n");
    }
  });
}

// Works from the folder's own link and takes no app name. Running it on an unlinked folder is a
// success, so it can be repeated.
Err ozmUnlink(const Args& a) {
  std::string id = ozmLinked();
  if (id.empty()) {
    return emit(a, json{{"ok", true}, {"linked", false}},
                [] { out("This folder is not linked. Nothing to do.\n"); });
  }
  std::error_code ec;
  // The file has to go before the folder, because fs::remove deletes a directory only when it is
  // empty.
  fs::remove(fs::path(".ozm") / "app", ec);
  fs::remove(".ozm", ec);  // stays when it holds other files

  ozmAppMap apps = ozmLoadApps();
  auto it = apps.find(id);
  // A record with a token is kept so that the app can still be managed. One without a token is
  // dropped from the registry along with the link.
  bool keptToken = it != apps.end() && !it->second.Token.empty();
  if (it != apps.end() && !keptToken) {
    ozmAppMap changed = apps;
    changed.erase(id);
    (void)ozmSaveAppsChange(apps, changed);
  }
  return emit(a, json{{"ok", true}, {"app_id", id}, {"linked", false}}, [&] {
    if (keptToken) {
      out("Unlinked " + id + " from this folder (its token is still in " + configDir().string() +
          ").\n");
    } else {
      out("Unlinked " + id + " from this folder.\n");
    }
  });
}

// The app a command names and its record in apps.json, when there is one.
struct NamedApp {
  ozmTargetResult t;
  ozmAppMap apps;
  // Points into apps above, so it is valid only while this object lives and apps is not reloaded.
  // A copied NamedApp would still point into the first one's map, which is why findNamedApp fills
  // the caller's object.
  const ozmApp* rec = nullptr;
};

// Expects a fresh NamedApp: rec is set only on a match and is never reset. With no app named the
// registry is not loaded at all.
void findNamedApp(const Args& a, NamedApp& n) {
  n.t = ozmTarget(a);
  if (n.t.id.empty()) return;
  n.apps = ozmLoadApps();
  if (auto it = n.apps.find(n.t.id); it != n.apps.end()) n.rec = &it->second;
}

Err ozmWhoami(const Args& a) {
  NamedApp named;
  findNamedApp(a, named);
  const ozmTargetResult& t = named.t;
  const ozmApp* rec = named.rec;
  std::string tokenFrom;
  // The environment is looked at before the registry, so a set OZM_TOKEN is reported even when the
  // app has a saved token. Only the name of the source is kept for printing.
  if (!getEnv("OZM_TOKEN").value_or("").empty()) {
    tokenFrom = "$OZM_TOKEN";
  } else if (rec && !rec->Token.empty()) {
    tokenFrom = "apps.json";
  }
  std::string api = ozmAPI(a, rec);
  std::string dir = configDir().string();
  json result = {{"api", api},           {"config_dir", dir},           {"app", t.id},
                 {"app_from", t.source}, {"token", !tokenFrom.empty()}, {"token_from", tokenFrom},
                 {"version", kVersion}};
  return emit(a, result, [&] {
    std::string text = "API:    " + api + "\nConfig: " + dir + "\n";
    text += t.id.empty() ? "App:    none linked here\n"
                         : "App:    " + t.id + " (from " + t.source + ")\n";
    text += tokenFrom.empty() ? "Token:  no\n" : "Token:  yes (" + tokenFrom + ")\n";
    out(text);
  });
}

// One line of the doctor's report; printed as text and as a record from the same values.
struct DoctorCheck {
  std::string check;
  bool ok = false;
  std::string detail;

  record toJSON() const {
    return Fields().add("check", check).add("ok", ok).add("detail", detail).done();
  }
};

// Checks the config folder in two passes, file modes and then damaged stores, and folds the
// findings into one line. A loose mode therefore does not hide a damaged file.
DoctorCheck doctorConfig() {
  fs::path dir = configDir();
  auto dirMode = permissionBits(dir);
  if (!dirMode) {
    // No readable mode is taken as a folder not made yet. That passes, so a new install does not
    // fail the doctor.
    return DoctorCheck{"config", true, dir.string() + " not created yet (made on first deploy)"};
  }
  bool modes = permissionBitsControlAccess();
  std::string detail = modes ? fmt("%s mode %o", {dir.string(), *dirMode}) : dir.string();
  bool loose = false;
  std::vector<std::string> problems;
  for (const char* name : {"apps.json", "zors.json"}) {
    // Where permission bits do not control access, modes are neither shown nor judged; the damage
    // check below still runs.
    if (!modes) break;
    auto mode = permissionBits(dir / name);
    if (!mode) continue;
    detail += fmt(", %s mode %o", {name, *mode});
    // 077 covers the group and other bits: 0600 & 077 is 0 and passes, while 0644 & 077 is 044 and
    // marks the files as loose.
    if (*mode & 077) loose = true;
  }
  if (loose) {
    problems.push_back("others can read your tokens, run chmod 600 " + dir.string() + "/*.json");
  }
  for (const char* name : {"apps.json", "zors.json"}) {
    std::string why;
    if (storeState(name, &why) != StoreState::Damaged) continue;
    problems.push_back(
        fmt("%s is damaged (%s) and reads as empty: repair it, or the next save "
            "moves it aside as %s.damaged-TIME",
            {name, why, name}));
  }
  // The first problem follows a colon and later ones a semicolon, as in "DIR mode 700, apps.json
  // mode 644: first; second".
  for (size_t i = 0; i < problems.size(); ++i) detail += (i == 0 ? ": " : "; ") + problems[i];
  return DoctorCheck{"config", problems.empty(), detail};
}

// Runs the checks in turn and gathers the results; a failed check does not stop the next. The app
// check is left out when no app is named, so an unlinked folder can still pass.
Err ozmDoctor(const Args& a) {
  NamedApp named;
  findNamedApp(a, named);
  const ozmTargetResult& t = named.t;
  std::string api = ozmAPI(a, named.rec);
  std::vector<DoctorCheck> checks;

  // A steady clock keeps the measured time right if the system time is changed during the request.
  auto started = std::chrono::steady_clock::now();
  json doc;
  if (Err e = ozmDiscover(api, doc)) {
    checks.push_back(DoctorCheck{"api", false, api + ": " + e->msg});
  } else {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // A missing version is shown as a JSON null and does not fail the check.
    const json* version = jsonMember(doc, "version");
    checks.push_back(DoctorCheck{
        "api", true,
        fmt("%s answers (protocol %v, %d ms)", {api, version ? *version : json(), ms})});
  }

  checks.push_back(doctorConfig());

  if (!t.id.empty()) {
    ozmCtx ctx;
    json app;
    // Two separate failures end up in the same "app" row: the context for the app could not be
    // built, or the request for the app failed.
    if (Err e = ozmNeedApp(a, ctx)) {
      checks.push_back(DoctorCheck{"app", false, t.id + ": " + e->msg});
    } else if (Err r = ctx.do_("GET", "", Body::none(), Into::value(app))) {
      checks.push_back(DoctorCheck{"app", false, t.id + ": " + r->msg});
    } else {
      const json* version = jsonMember(app, "version");
      checks.push_back(DoctorCheck{"app", true,
                                   fmt("%s is %s, version %v", {t.id, jsonString(app, "state"),
                                                                version ? *version : json()})});
    }
  }

  int failed = 0;
  std::string text;
  record rows = record::array();
  for (const auto& c : checks) {
    failed += c.ok ? 0 : 1;
    text += fmt("%s %-7s %s\n", {c.ok ? "ok  " : "FAIL", c.check, c.detail});
    rows.push_back(c.toJSON());
  }
  // The whole report goes out before the exit code is decided, so failed checks are still shown in
  // full. An error while printing is returned in place of the check result.
  if (auto e = emit(a, mapOf({{"ok", failed == 0}, {"checks", rows}, {"version", kVersion}}),
                    [&] { out(text); })) {
    return e;
  }
  if (failed > 0) {
    return errHint(fmt("%d check(s) failed", {failed}), "fix the FAIL lines above", kExitError);
  }
  return std::nullopt;
}

}  // namespace

// Adds one row per command: name, argument summary, help text and handler.
void registerOzmLocal(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  // The link help quotes this address twice, so its text is put together when the table is built
  // and shows this build's default.
  const std::string api = ozmDefaultAPI();
  table.push_back({"apps", "",
                   "List the apps this computer has tokens for. * marks the one linked to this "
                   "folder.\n"
                   "Example:\n"
                   "  ozm apps --json",
                   ozmApps});
  table.push_back(
      {"link", "APP [--token T | --token-stdin] | AGENT_LINK",
       "Link this folder to an app, and optionally import its token (deploy or owner token).\n"
       "The token is checked against OZM, then kept in the config dir (mode 600). .ozm/app holds "
       "only the app id.\n"
       "An agent link from the owner's manage page (" +
           api +
           "/agent#...) works too: it is traded for a token.\n"
           "Examples:\n"
           "  ozm link my-shop\n"
           "  echo \"$TOKEN\" | ozm link my-shop --token-stdin\n"
           "  ozm link '" +
           api + "/agent#Xq3v...'",
       ozmLink});
  table.push_back({"unlink", "",
                   "Unlink this folder (removes .ozm/app; the token stays in the config dir).\n"
                   "Example:\n"
                   "  ozm unlink",
                   ozmUnlink});
  table.push_back({"init", "[DIR] [--static|--node|--python]",
                   "Write a tiny starter app that runs on OZM (default: static).\n"
                   "--node: server.js + package.json, listens on PORT, SQLite at DATABASE_PATH. "
                   "--python: main.py + requirements.txt.\n"
                   "Example:\n"
                   "  ozm init --node && ozm deploy",
                   ozmInit});
  table.push_back({"whoami", "",
                   "Show the API address, config dir, linked app and whether a token is present "
                   "(never the token).\n"
                   "Example:\n"
                   "  ozm whoami",
                   ozmWhoami});
  table.push_back({"doctor", "",
                   "Check the API can be reached, the config dir is private, and the linked app "
                   "answers.\n"
                   "Example:\n"
                   "  ozm doctor",
                   ozmDoctor});
  table.push_back({"skill", "",
                   "Print the agent skill for ozm (save it where your agent reads skills).\n"
                   "Example:\n"
                   "  ozm skill > ~/.claude/skills/ozm/SKILL.md",
                   ozmSkillCmd});
  table.push_back({"version", "", "Print the version.\nExample:\n  ozm version", ozmVersionCmd});
}

}  // namespace ozcli
