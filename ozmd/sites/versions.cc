// Uploads: making an app, new versions from a deploy or a push, and which version is
// live.

#include <openssl/rand.h>

#include <array>
#include <set>

#include "agent/host.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "cli/timefmt.h"
#include "hosting/accept.h"
#include "http/body.h"
#include "sites/service.h"
#include "storage/secrets.h"

namespace ozmd {

namespace {

// Used both for pruning in storeVersion and in the message activate gives for a version that is
// gone.
constexpr int64_t kKeptVersions = 5;

// Gives adjective-noun-number, or nullopt when no random bytes can be had. Whether the name is
// free is for createApp to check.
std::optional<std::string> randomName() {
  static constexpr std::array<std::string_view, 16> kAdjectives = {
      "brave", "calm",  "clever", "eager", "fancy", "gentle", "happy", "jolly",
      "kind",  "lucky", "merry",  "proud", "quick", "shiny",  "sunny", "witty"};
  static constexpr std::array<std::string_view, 16> kNouns = {
      "otter", "fox", "heron", "lynx",  "panda", "robin", "seal", "tiger",
      "whale", "yak", "koala", "llama", "moose", "newt",  "owl",  "wren"};
  unsigned char r[4];
  if (RAND_bytes(r, sizeof r) != 1) return std::nullopt;
  // Two bytes make a number from 1000 to 9999: 0x12 and 0x34 give 4660, and so 5660. With r[0] and
  // r[1] both 0 the name is brave-otter-5660.
  unsigned number = (static_cast<unsigned>(r[2]) << 8 | r[3]) % 9000 + 1000;
  return std::string(kAdjectives[r[0] % 16]) + "-" + std::string(kNouns[r[1] % 16]) + "-" +
         std::to_string(number);
}

// The runtime an upload that names none gets.
std::string detectRuntime(const json& files) {
  // Works from the file names and the text of ozm.json, so it has to run before readFiles moves
  // the texts out of the body.
  std::set<std::string> names;
  for (auto it = files.begin(); it != files.end(); ++it) names.insert(it.key());
  const json* config = ozcli::jsonExactMember(files, "ozm.json");
  return ozcli::ozmDetect(
      names, config && config->is_string() ? config->get<std::string>() : std::string());
}

}  // namespace

// Turns the request's files into entries with digest, size and bytes, and stops at the first bad
// one. Texts are moved out of the JSON, not copied, so files must not be read for its contents
// afterwards. On an error, out may already hold the files before the bad one.
Fail Service::readFiles(json& files, const std::string& runtime, FileSet& out) {
  for (auto it = files.begin(); it != files.end(); ++it) {
    const std::string& path = it.key();
    json& value = it.value();
    std::optional<std::string> bytes;
    bool asText = value.is_string();
    if (asText) {
      bytes = std::move(value.get_ref<std::string&>());
    } else if (value.is_object() && value.size() == 1 && ozcli::jsonExactMember(value, "base64") &&
               value["base64"].is_string()) {
      bytes = ozcli::base64Decode(value["base64"].get<std::string>());
      if (!bytes) return ApiError{400, "bad_file", path + ": base64 is not valid"};
    } else {
      return ApiError{400, "bad_file",
                      path + ": a file is a string of text or {\"base64\": ...} for an image"};
    }
    // The same rules as the deploy tool: they also keep every path a plain relative name.
    ozcli::ozmVerdict v = ozcli::ozmAccept(path, *bytes, runtime);
    if (!v.why.empty()) return ApiError{400, "bad_file", path + ": " + v.why};
    // The form sent has to match what the verdict says of the file: a text file sent as base64 is
    // refused, as is an image sent as a string.
    if (v.text != asText) {
      return ApiError{400, "bad_file",
                      path + (v.text ? ": text files go as strings" : ": images go as base64")};
    }
    FileEntry entry;
    // Digest and size are taken here because the next step moves the bytes into the entry.
    entry.blob = ozcli::sha256Hex(*bytes);
    entry.size = static_cast<int64_t>(bytes->size());
    entry.bytes = std::move(bytes);
    out[path] = std::move(entry);
  }
  return std::nullopt;
}

// Checks the whole file set against the limits, then writes it as the next version. It opens no
// transaction of its own: both callers hold one, so an error part way through is rolled back with
// everything written before it.
Fail Service::storeVersion(App& app, const FileSet& files, bool promote, int64_t& version) {
  int64_t total = 0;
  // Counts every file of the version, so on a push the files carried over weigh against the limit
  // along with the new ones.
  for (const auto& [path, f] : files) total += f.size;
  int64_t maxFiles = app.runtime == "static" ? cfg_.limits.filesStatic : cfg_.limits.filesDynamic;
  // A harness app may come with no files at all, and below it is also excused from having
  // index.html.
  if (files.empty() && app.kind != "harness") {
    return ApiError{400, "empty", "nothing to upload"};
  }
  if (app.runtime == "static" && app.kind != "harness" && !files.contains("index.html")) {
    return ApiError{400, "no_index", "static sites need index.html at the top of the upload"};
  }
  if (static_cast<int64_t>(files.size()) > maxFiles) {
    return ApiError{400, "too_many_files",
                    "too many files: " + std::to_string(files.size()) + " (a " + app.runtime +
                        " app can have " + std::to_string(maxFiles) + ")"};
  }
  if (total > cfg_.limits.bytesPerApp) {
    return ApiError{400, "too_large",
                    "the upload is " + std::to_string(total) + " bytes, over the " +
                        std::to_string(cfg_.limits.bytesPerApp) + " per app limit"};
  }

  // Numbers go on from the latest version, not the live one: with latest 7 and live 4, the new
  // version is 8.
  version = app.latest + 1;
  bool ok = store_.addVersion(app.name, version, app.runtime, total,
                              static_cast<int64_t>(files.size()), now());
  for (const auto& [path, f] : files) {
    if (!ok) break;
    // An entry without bytes writes no blob, only a row that names its digest under the new
    // version.
    if (f.bytes) ok = store_.addBlob(f.blob, *f.bytes);
    ok = ok && store_.addFile(app.name, version, path, f);
  }
  // The caller's app is changed even when a write above failed; the callers then return the error
  // and drop their copy.
  app.latest = version;
  if (promote) app.live = version;
  // The newest versions are kept, and always the live one.
  ok = ok && store_.setVersions(app) && store_.pruneVersions(app.name, app.live, kKeptVersions);
  if (!ok) return ApiError{500, "internal", "storage error"};
  return std::nullopt;
}

// An empty token means the request carried no deploy token. The claim_url field then stays out
// unless the app is claimed, so a missing field and a null one tell the client different things.
json Service::deployAnswer(const App& app, int64_t version, bool promoted, const std::string& token,
                           bool newApp) {
  json a = {{"app_id", app.name},
            {"url", appURL(app.name)},
            {"runtime", app.runtime},
            {"kind", app.kind},
            {"version", version},
            {"deployed_version", version},
            {"share_qr", cfg_.base + "/qr/" + app.name + ".svg"}};
  if (!promoted) a["preview_url"] = previewURL(app.name, version);
  // The claim link comes back with every update made with the deploy token; once the
  // app is claimed, null tells the deploy tool so.
  if (app.claimed) {
    a["claim_url"] = nullptr;
  } else if (!token.empty()) {
    a["claim_url"] = cfg_.base + "/claim/" + claimCode(token);
  }
  if (newApp) a["deploy_token"] = token;
  // The password is shown by the deploy that made the agent, and never again.
  if (app.kind == "harness") {
    a["harness"] = {{"password", "unchanged: shown once, by the deploy that made this Zorbu"}};
  }
  return a;
}

// Finds the app that the bearer token belongs to and loads it into app. The look-up goes by the
// token's SHA-256 digest.
Service::Early Service::deployTarget(const Request& r, App& app, std::string& token) {
  std::string given = bearer(r.authorization);
  if (given.empty()) {
    return errorAnswer({401, "unauthorized", "send the app's token as Authorization: Bearer"});
  }
  std::string kind, owner;
  if (!store_.tokenOwner(ozcli::sha256Hex(given), owner, kind)) return internalError(*db_);
  bool found = false;
  // A token without an owner skips the load and ends in the same 403 as one whose app is not
  // found.
  if (!owner.empty()) {
    if (auto e = loadApp(owner, app, found)) return errorAnswer(*e);
  }
  if (!found) return errorAnswer({403, "forbidden", "token not accepted"});
  // Only a deploy token comes back in the claim link; an owner's or agent's does not.
  if (kind == "deploy") token = given;
  return std::nullopt;
}

// Leaves ask.files pointing into body, so body has to outlive ask and must not be changed before
// readFiles has run. A field that is absent keeps the default ask came with.
Fail Service::readDeployAsk(json& body, DeployAsk& ask) {
  // Found as jsonExactMember would, but writable: the contents are moved out later.
  auto source = body.find("source");
  if (source != body.end() && source->is_object()) {
    auto files = source->find("files");
    if (files != source->end()) ask.files = &*files;
  }
  if (!ask.files || !ask.files->is_object()) {
    return ApiError{400, "bad_request", "source.files must be an object of files"};
  }
  if (auto e = stringField(body, "name", ask.name)) return e;
  if (auto e = stringField(body, "runtime", ask.runtime)) return e;
  if (auto e = stringField(body, "kind", ask.kind)) return e;
  const std::string& runtime = ask.runtime;
  if (!runtime.empty() && runtime != "static" && runtime != "node" && runtime != "python") {
    return ApiError{400, "bad_request", "runtime must be static, node or python"};
  }
  if (!ask.kind.empty() && ask.kind != "app" && ask.kind != "harness") {
    return ApiError{400, "bad_request", "kind must be app or harness"};
  }
  if (auto e = boolField(body, "promote", ask.promote)) return e;
  if (const json* e = bodyField(body, "env")) return readEnvSet(*e, ask.env);
  return std::nullopt;
}

// Picks or checks the name, then adds the app, its deploy token and its claim digest. It runs
// inside the transaction of deploy, so a failure after addApp leaves no app without a token.
Service::Early Service::createApp(App& app, std::string name, std::string& token) {
  if (!name.empty()) {
    // "vN--NAME" addresses a kept version, so no app may be called that.
    if (!ozcli::ozmValidAppID(name) || previewLabel(name)) {
      return errorAnswer(
          {400, "bad_name", "name must be 1 to 40 lowercase letters, digits or single hyphens"});
    }
    App other;
    bool taken = false;
    if (auto e = loadApp(name, other, taken)) return errorAnswer(*e);
    if (taken) {
      return errorAnswer({409, "name_unavailable", "name_unavailable: " + name + " is taken"});
    }
  } else {
    // There are 16 * 16 * 9000 = 2304000 possible names, so 50 tries are enough unless nearly all
    // are taken. A failure of the random source ends the loop at once.
    for (int tries = 0; tries < 50 && name.empty(); ++tries) {
      auto candidate = randomName();
      if (!candidate) return errorAnswer({500, "internal", "no randomness for a name"});
      App other;
      bool taken = false;
      if (auto e = loadApp(*candidate, other, taken)) return errorAnswer(*e);
      if (!taken) name = *candidate;
    }
    if (name.empty()) return errorAnswer({503, "busy", "busy: no free name found, pick one"});
  }
  app.name = name;
  app.created = now();
  if (!store_.addApp(app)) return internalError(*db_);
  if (auto e = addToken(app.name, "deploy", "ozd_", token)) return errorAnswer(*e);
  // Only a digest of the claim code is handed to the store. The code itself is worked out from the
  // token, which is how deployAnswer can build the link again on a later update.
  if (!store_.setClaimDigest(app.name, ozcli::sha256Hex(claimCode(token)))) {
    return internalError(*db_);
  }
  return std::nullopt;
}

// Writes the same note to the build and the runtime log, so that whoever looks in either learns
// why no server started. False when either write fails, which makes deploy roll back.
bool Service::noteStoredOnly(const App& app, int64_t version) {
  json note = {{"timestamp", ozcli::rfc3339UTC(now())},
               {"line", "stored version " + std::to_string(version) +
                            "; ozmd runs no servers, it serves the files under public/, "
                            "static/ or dist/"}};
  return logLine(app.name, "build", note) && logLine(app.name, "runtime", note);
}

Response Service::deploy(const Request& r) {
  // A token names the app to update; without one the upload makes a new app.
  bool update = !r.authorization.empty();
  App app;
  std::string token;
  if (update) {
    if (auto early = deployTarget(r, app, token)) return std::move(*early);
  }
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  DeployAsk ask;
  if (auto e = readDeployAsk(body, ask)) return errorAnswer(*e);

  // On an update that names no kind the app keeps the one it has; only a new app falls back to
  // "app".
  if (!ask.kind.empty()) app.kind = ask.kind;
  if (app.kind.empty()) app.kind = "app";
  std::string runtime = ask.runtime.empty() ? detectRuntime(*ask.files) : ask.runtime;
  // A harness app runs as python whatever runtime was asked for or detected, and its files are
  // checked by the python rules.
  app.runtime = app.kind == "harness" ? "python" : runtime;
  FileSet set;
  if (auto e = readFiles(*ask.files, app.runtime, set)) return errorAnswer(*e);

  // Parsing, decoding and hashing are done by now, so the write lock that BEGIN IMMEDIATE takes is
  // not held during them. From here to the commit, each early return rolls back through the
  // destructor of Tx.
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  // The name in the request counts only for a new app; an update goes by its token and ignores it.
  if (update) {
    if (auto e = countChange(app.name)) return errorAnswer(*e);
  } else if (auto early = createApp(app, ask.name, token)) {
    return std::move(*early);
  }
  int64_t version = 0;
  if (auto e = storeVersion(app, set, ask.promote, version)) return errorAnswer(*e);
  if (!setEnv(app.name, ask.env) || !event(app.name, "deploy", version)) {
    return internalError(*db_);
  }
  if (app.runtime != "static" && !runner_ && !noteStoredOnly(app, version)) {
    return internalError(*db_);
  }
  // A harness app is an agent: the deploy that makes it (or turns an app into one) makes
  // its password, with the built-in brain on.
  std::string password;
  // A password left empty by provision means that no new one was made: the brain setting is then
  // not touched and the answer says "unchanged".
  if (app.kind == "harness") {
    if (!agent::provision(*db_, app.name, now(), password) ||
        (!password.empty() && !store_.setBrain(app.name, "community"))) {
      return internalError(*db_);
    }
  }
  // The calls that tell the rest of the service come after the commit, so a deploy that fails to
  // commit sets nothing in motion.
  if (!tx.commit()) return internalError(*db_);
  if (!password.empty()) agents_->agentsChanged();
  // New env values count even without promote, since setEnv stores them for the app and not for
  // one version.
  if (ask.promote || !ask.env.empty()) runChanged(app);
  collectGarbage();
  json answer = deployAnswer(app, version, ask.promote, token, !update);
  if (!password.empty()) answer["harness"] = {{"password", password}};
  return jsonAnswer(200, answer);
}

// Makes a new version out of an existing one plus the changes in the request. The runtime stays
// that of the app, and the new files are checked against it.
Response Service::pushFiles(const Request& r, const App& current) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  auto found = body.find("files");  // writable: the contents are moved out
  json* files = found == body.end() ? nullptr : &*found;
  if (!files || !files->is_object()) {
    return errorAnswer({400, "bad_request", "files must be an object of files"});
  }
  std::vector<std::string> removes;
  if (auto e = stringListField(body, "remove", removes, "remove must be a list of paths")) {
    return errorAnswer(*e);
  }
  bool promote = true;
  if (auto e = boolField(body, "promote", promote)) return errorAnswer(*e);
  if (files->empty() && removes.empty()) {
    return errorAnswer({400, "empty", "nothing to change: give files or paths to remove"});
  }
  FileSet incoming;
  if (auto e = readFiles(*files, current.runtime, incoming)) return errorAnswer(*e);

  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  // A copy, because storeVersion moves latest and live forward while the caller's app is const.
  App app = current;
  if (auto e = countChange(app.name)) return errorAnswer(*e);
  // A push changes the live version (the newest one before anything is live).
  int64_t base = app.live > 0 ? app.live : app.latest;
  FileSet set;
  if (!store_.versionFiles(app.name, base, set)) return internalError(*db_);
  // Removals come before the new files, so a path given in both ends up with its new content. A
  // path listed twice fails the second time, and the whole push is rolled back.
  for (const auto& path : removes) {
    if (set.erase(path) == 0) {
      return errorAnswer({400, "not_in_app", path + " is not in the app, nothing to remove"});
    }
  }
  for (auto& [path, f] : incoming) set[path] = std::move(f);
  int64_t version = 0;
  if (auto e = storeVersion(app, set, promote, version)) return errorAnswer(*e);
  if (!event(app.name, "push", version)) return internalError(*db_);
  if (!tx.commit()) return internalError(*db_);
  if (promote) runChanged(app);
  collectGarbage();
  // The claim link needs the deploy token, which only the request carries.
  std::string given = bearer(r.authorization);
  // With an owner's or agent's token this stays empty, and the answer carries no claim link.
  std::string token = store_.isDeployToken(ozcli::sha256Hex(given)) ? given : "";
  return jsonAnswer(200, deployAnswer(app, version, promote, token, false));
}

// Makes a kept version live without storing anything new. latest stays as it is, so with latest 7,
// activating 4 and then pushing gives version 8, built from the files of 4.
Response Service::activate(const Request& r, App& app, std::string_view op) {
  json body;
  if (auto e = jsonObjectBody(r, body)) return errorAnswer(*e);
  const json* v = bodyField(body, "version");
  std::optional<int64_t> version = v ? ozcli::exactInt64(*v) : std::nullopt;
  if (!version || *version < 1) {
    return errorAnswer({400, "bad_request", "version must be a whole number from 1"});
  }
  // Opened before the check, so no other writer can prune the version between versionKept and
  // setLive.
  Tx tx(*db_);
  if (!tx.ok()) return internalError(*db_);
  bool kept = false;
  if (!store_.versionKept(app.name, *version, kept)) return internalError(*db_);
  if (!kept) {
    return errorAnswer({404, "not_found",
                        "version " + std::to_string(*version) + " is not kept (the last " +
                            std::to_string(kKeptVersions) + " are)"});
  }
  if (auto e = countChange(app.name)) return errorAnswer(*e);
  app.live = *version;
  if (!store_.setLive(app.name, app.live) || !event(app.name, op, app.live) || !tx.commit()) {
    return internalError(*db_);
  }
  runChanged(app);
  return jsonAnswer(
      200, {{"ok", true}, {"app_id", app.name}, {"version", app.live}, {"url", appURL(app.name)}});
}

Response Service::versions(const App& app) {
  std::vector<VersionRow> rows;
  if (!store_.versionList(app.name, rows)) return internalError(*db_);
  json list = json::array();
  for (const VersionRow& v : rows) {
    list.push_back({{"version", v.version},
                    {"runtime", v.runtime},
                    {"bytes", v.bytes},
                    {"files", v.files},
                    {"created", ozcli::rfc3339UTC(v.created)},
                    {"preview_url", previewURL(app.name, v.version)},
                    {"live", v.version == app.live}});
  }
  json answer = {{"versions", list}, {"latest", app.latest}};
  // Null while nothing is live, as after a first deploy with promote off; no row is then marked
  // live.
  answer["active"] = app.live > 0 ? json(app.live) : json();
  return jsonAnswer(200, answer);
}

}  // namespace ozmd
