// Deploy-tool commands that read and change one deployed app: status, open, logs, env,
// versions, rollback, promote, claim, brain, data, rules and delete.

#include "ozm/manage.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/format.h"
#include "cli/input.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "cli/urls.h"
#include "ozm/api.h"
#include "ozm/apps.h"
#include "ozm/commands.h"
#include "platform/fs.h"
#include "platform/interrupt.h"

namespace ozcli {

namespace {

// Each handler turns its arguments into requests on one app and hands the parsed answer to emit,
// together with a callback that writes the readable text. ozmNeedApp fills an ozmCtx with the
// app's id, its registry record and the registry map, and ctx.do_ then sends the requests; open
// tries the saved URL before taking that path. Arguments are checked before a request that changes
// the app goes out, so a usage error leaves it as it was. Status, claim and delete also write what
// they learned back to the local registry through ctx.save. Following logs is the one loop: it
// polls a window, prints what ozmNewLines finds in it and keeps it for the next comparison.
constexpr int64_t kLogCount = 50;
constexpr int64_t kLogWindow = 500;  // the most the service keeps in one answer
// A longer pause lets more lines arrive between two windows, which makes it likelier that they no
// longer overlap. The help text of logs names this interval too, so change both together.
constexpr auto kLogPoll = std::chrono::seconds(2);
constexpr size_t kEnvStdinMax = 64u << 10;
// Limits both a row for `data add` and a rules document when they come from stdin: 1048576 bytes,
// against 65536 for an env value.
constexpr size_t kDataStdinMax = 1u << 20;

// Unix seconds as "2025-01-02T03:04:05Z"; "" outside the years 1 to 9999.
std::string unixUTC(double secs) {
  // The test is written as a negated range so that NaN, which fails every comparison, also gives
  // "". It has to come before the cast, because converting a double outside the range of int64_t
  // is undefined. The cast drops the fraction toward zero: -0.5 becomes 1970-01-01T00:00:00Z.
  if (!(secs >= -62135596800.0 && secs < 253402300800.0)) return "";
  return rfc3339UTC(static_cast<int64_t>(secs));
}

// ---- status, open -------------------------------------------------------------------

std::string statusText(const std::string& id, const json& doc) {
  // Kept as a pointer because the version may be absent: the text then shows a JSON null, and the
  // comparison with latest_version is skipped.
  const json* version = jsonNumberMember(doc, "version");
  std::string text =
      fmt("%s: %s, %s, version %v",
          {id, jsonString(doc, "state"), jsonString(doc, "runtime"), version ? *version : json()});
  const json* latest = jsonNumberMember(doc, "latest_version");
  // Compared as doubles, so 3 and 3.0 are the same version. With version 3 live and latest_version
  // 4, the hint names 4 and `ozm promote 4`. The clamp keeps a number too large for int64_t from
  // reaching the integer conversion.
  if (version && latest && latest->get<double>() != version->get<double>()) {
    int64_t n = clampToInt64(latest->get<double>());
    text += fmt(" (newer version %d is not live: `ozm promote %d` makes it live)", {n, n});
  }
  text += "\n" + jsonString(doc, "url") + "\n";
  if (jsonBool(doc, "claimed")) {
    text += "Claimed: yes\n";
  } else {
    text += "Claimed: no, give the person the claim link (ozm claim)";
    if (std::string due = jsonString(doc, "expires_at"); !due.empty()) {
      text += ", pauses at " + ozmWhen(due);
    }
    text += "\n";
  }
  // The blocks from here on depend on what the answer holds: without a resources object there is
  // no storage line, while a missing byte count inside one is shown as 0.
  if (const json* res = jsonObjectMember(doc, "resources")) {
    text +=
        fmt("Storage: %s of %s\n", {sizeText(jsonInt64(*res, "storage_bytes").value_or(0)),
                                    sizeText(jsonInt64(*res, "storage_limit_bytes").value_or(0))});
  }
  if (const json* proc = jsonObjectMember(doc, "process")) {
    text += jsonBool(*proc, "awake") ? "Process: awake\n"
                                     : "Process: asleep (wakes on the next request)\n";
  }
  if (const json* env = jsonMember(doc, "env"); env && env->is_array() && !env->empty()) {
    text += "Env: " + joinAny(*env) + "\n";
  }
  // Both conditions are needed: an app whose kind is not "harness" gets no brain line, even when
  // the answer carries a brain object.
  if (const json* brain = jsonObjectMember(doc, "brain");
      brain && jsonString(doc, "kind") == "harness") {
    text += jsonBool(*brain, "enabled") ? "Brain: on\n" : "Brain: off\n";
  }
  return text;
}

// Fetches the app's document, merges it into the registry record and only then prints it. The
// printed text comes from the answer alone, so a failed save does not change it.
Err ozmStatus(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  json doc = json::object();
  if (auto e = ctx.do_("GET", "", Body::none(), Into::value(doc))) return e;

  // Starts from the stored record and overwrites a field only when the answer has a usable value
  // for it, so a partial answer cannot blank a known URL or runtime.
  ozmApp rec = *ctx.Rec;
  if (std::string url = jsonString(doc, "url"); !url.empty()) rec.URL = url;
  if (std::string runtime = jsonString(doc, "runtime"); !runtime.empty()) rec.Runtime = runtime;
  // The type is checked so that a missing or malformed "claimed" keeps the stored state instead of
  // reading as false. Once the app is claimed, the saved claim link is dropped, and ozmClaim no
  // longer finds it in the record.
  if (const json* claimed = jsonMember(doc, "claimed"); claimed && claimed->is_boolean()) {
    rec.Claimed = claimed->get<bool>();
    if (rec.Claimed) rec.ClaimURL.clear();
  }
  ctx.Apps[ctx.App] = rec;
  (void)ctx.save();  // the status is worth showing even when the registry cannot be written

  return emit(a, doc, [&] { out(statusText(ctx.App, doc)); });
}

// Uses the URL in the registry when there is one and asks the service only when it is empty. The
// fetched URL is printed but not stored here; ozmStatus is the command that saves it.
Err ozmOpen(const Args& a) {
  ozmTargetResult t = ozmTarget(a);
  if (t.id.empty()) {
    return errHint("no app linked here", "pass --app APP or run `ozm deploy`", kExitUsage);
  }
  std::string url;
  ozmAppMap apps = ozmLoadApps();
  if (auto it = apps.find(t.id); it != apps.end()) url = it->second.URL;
  if (url.empty()) {
    ozmCtx ctx;
    if (auto e = ozmNeedApp(a, ctx)) return e;
    json doc = json::object();
    if (auto e = ctx.do_("GET", "", Body::none(), Into::value(doc))) return e;
    url = jsonString(doc, "url");
  }
  return emit(a, json{{"app_id", t.id}, {"url", url}}, [&] {
    out(url + "\n");
    ozmOpenURL(url);
  });
}

// ---- logs ---------------------------------------------------------------------------

Err fetchLogWindow(const ozmCtx& ctx, const std::string& type, int64_t size, json& lines) {
  json answer = json::object();
  std::string path =
      std::string(ozmapi::kLogs) + "?type=" + queryEscape(type) + "&tail=" + std::to_string(size);
  if (auto e = ctx.do_("GET", path, Body::none(), Into::value(answer))) return e;
  // An answer without a "lines" array becomes an empty array, so callers can take its size and
  // index it without checks. On a failed request lines is left as it was.
  const json* got = jsonMember(answer, "lines");
  lines = got && got->is_array() ? *got : json::array();
  return std::nullopt;
}

// Prints the last count lines of one log type. With -f it then keeps polling and prints only what
// each new window adds to the one before.
Err ozmLogs(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  std::string type = a.Str("type", "t");
  if (type.empty()) {
    // The runtime comes from the local record, not from a request. Any value other than node or
    // python, including an empty one, selects the deploy events.
    type = ctx.Rec->Runtime == "node" || ctx.Rec->Runtime == "python" ? "runtime" : "deploy";
  }
  if (type != "runtime" && type != "request" && type != "build" && type != "deploy") {
    return usageErr("--type must be runtime, request, build or deploy");
  }
  int64_t count = kLogCount;
  if (std::string n = a.Str("n", "tail"); !n.empty()) {
    // A plus sign is accepted, so "+20" means 20. Both 0 and 501 are refused before the log
    // request is sent.
    auto v = parseInt64(n, PlusSign::Allowed);
    if (!v || *v < 1 || *v > kLogWindow) return usageErr("-n takes 1 to 500");
    count = *v;
  }
  bool follow = a.Bool("f", "follow");

  json window;
  if (auto e = fetchLogWindow(ctx, type, follow ? kLogWindow : count, window)) return e;
  json shown = json::array();
  // Only the display is cut, not the window. With 500 lines and a count of 50, skip is 450 and
  // entries 450 to 499 are shown; with 20 lines skip is 0 and all are shown. The size test also
  // prevents an unsigned subtraction below zero.
  size_t skip = window.size() > static_cast<size_t>(count) ? window.size() - count : 0;
  for (size_t i = skip; i < window.size(); ++i) shown.push_back(window[i]);

  // A finished listing can be one JSON document. A followed log has no end at which an array could
  // be closed, so there --json falls through to ozmPrintLines and its one object per line.
  if (!follow && a.JSON) {
    return emit(a, json{{"app_id", ctx.App}, {"lines", shown}, {"type", type}}, [] {});
  }
  ozmPrintLines(a, shown);
  if (!follow) {
    // Goes to stderr, so a program reading stdout sees no lines rather than a sentence it could
    // take for one.
    if (shown.empty()) errOut("No " + type + " log lines yet.\n");
    return std::nullopt;
  }
  // Buffered lines must be out before the first wait, or a quiet log would hold them back. An
  // error here ends the command before any polling.
  if (auto e = flushOut()) return e;

  // Ends on an interrupt or when nobody reads stdout any more. An interrupt during a
  // request ends the process at once; one during the wait is caught there so that the
  // process ends the same way with everything printed so far flushed.
  json previous = std::move(window);
  for (;;) {
    bool interrupted;
    {
      InterruptCatcher catcher;
      interrupted = waitInterruptible(kLogPoll);
    }
    if (interrupted) {
      flushOut();
      endByInterrupt();
    }
    json current;
    // A failed poll leaves previous untouched. The next successful window is therefore compared
    // with the last one that arrived, and lines written during the outage still appear if the two
    // overlap.
    if (Err e = fetchLogWindow(ctx, type, kLogWindow, current)) {
      note(a, "logs: " + e->msg + " (retrying)");
      continue;
    }
    ozmPrintLines(a, ozmNewLines(previous, current));
    // Must come after the comparison above: replacing previous first would compare the window with
    // itself and find nothing new.
    previous = std::move(current);
    if (auto e = flushOut()) return e;
  }
}

// ---- env, versions, rollback, promote ------------------------------------------------

Err ozmEnv(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  std::string sub = a.Arg(0);
  // Empty means a plain listing. Whether it is set later decides between GET and POST and whether
  // the note about saving is printed.
  std::optional<json> body;
  if (sub.empty() || sub == "ls" || sub == "list") {
    // a plain listing
  } else if (sub == "set") {
    json set = json::object();
    for (size_t i = 1; i < a.Pos.size(); ++i) {
      const std::string& pair = a.Pos[i];
      // Splits at the first '=', so URL=a=b sets URL to "a=b" and NAME= sets an empty value. "=x"
      // has no name and is refused, as is an argument without '='.
      size_t eq = pair.find('=');
      if (eq == std::string::npos || eq == 0) {
        return usageErr("set takes NAME=value (NAME=- reads the value from stdin)");
      }
      std::string value = pair.substr(eq + 1);
      // Only a value of exactly "-" reads stdin; K=-1 is taken literally. Line ends at the end of
      // the input are stripped, so a file holding "abc" and a newline stores "abc", while line
      // breaks inside the value stay.
      if (value == "-") {
        if (auto e = readStdin(kEnvStdinMax, value)) return e;
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      }
      // A name given twice keeps its last value: A=1 A=2 sends only "2" for A.
      set[pair.substr(0, eq)] = std::move(value);
    }
    if (set.empty()) return usageErr("set needs at least one NAME=value");
    body = json{{"set", std::move(set)}};
  } else if (sub == "unset" || sub == "rm") {
    json names = json::array();
    for (size_t i = 1; i < a.Pos.size(); ++i) names.push_back(a.Pos[i]);
    if (names.empty()) return usageErr("unset needs at least one NAME");
    body = json{{"unset", std::move(names)}};
  } else {
    return usageErr("unknown env command " + sub + " (ls, set, unset)");
  }

  json answer = json::object();
  Err e = body ? ctx.do_("POST", ozmapi::kEnv, Body::of(*body), Into::value(answer))
               : ctx.do_("GET", ozmapi::kEnv, Body::none(), Into::value(answer));
  if (e) return e;
  bool changed = body.has_value();
  bool isStatic = ctx.Rec->Runtime == "static";
  return emit(a, answer, [&] {
    // The answer to a change is read in the same way as that of a listing, so the names it reports
    // are printed after set and unset too.
    const json* env = jsonMember(answer, "env");
    if (env && env->is_array() && !env->empty()) {
      std::string text;
      for (const auto& name : *env) text += plainValue(name) + "\n";
      out(text);
    } else {
      out("No env set.\n");
    }
    if (!changed) return;
    // The notes go to stderr, which leaves one name per line on stdout for scripts.
    errOut("Saved (values are write-only). The app restarts on its next request.\n");
    if (isStatic) {
      errOut(
          "Note: this is a static site, so no server reads env. It matters once you deploy a "
          "node or python app here.\n");
    }
  });
}

// Prints one row per saved version in the order of the answer, with a star on the row whose
// version equals "active".
Err ozmVersions(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  json answer = json::object();
  if (auto e = ctx.do_("GET", ozmapi::kVersions, Body::none(), Into::value(answer))) return e;
  return emit(a, answer, [&] {
    const json* list = jsonMember(answer, "versions");
    if (!list || !list->is_array() || list->empty()) {
      out("No versions.\n");
      return;
    }
    // Both sides of the later comparison go through plainValue, so they are compared as printed
    // text rather than by JSON type.
    std::string active = plainValue(jsonMemberOrNull(answer, "active"));
    const json none = json::object();
    std::string text;
    for (const auto& item : *list) {
      // An entry that is not an object still gives a row, with its fields read from the empty
      // object. That object is declared outside the loop so that this reference has something
      // lasting to bind to.
      const json& v = item.is_object() ? item : none;
      json version = jsonMemberOrNull(v, "version");
      text += fmt("%s %-3v %-7s %9s  %s  %s\n",
                  {plainValue(version) == active ? "*" : " ", version, jsonString(v, "runtime"),
                   sizeText(jsonInt64(v, "bytes").value_or(0)), ozmWhen(jsonString(v, "created")),
                   jsonString(v, "preview_url")});
    }
    out(text);
  });
}

// rollback and promote are one operation under two names.
CmdFn ozmActivate(std::string op) {
  // The name is moved into the closure because the handler sits in the command table long after
  // this call has returned. It selects the request path and opens the usage error.
  return [op = std::move(op)](const Args& a) -> Err {
    std::string_view arg = a.Pos.empty() ? std::string_view() : std::string_view(a.Pos[0]);
    // Removes a single leading v, so "v3" and "3" both give version 3. "vv3" keeps a letter and
    // fails to parse, and "0" parses but is refused as below 1.
    if (!arg.empty() && arg.front() == 'v') arg.remove_prefix(1);
    auto version = parseInt64(arg, PlusSign::Allowed);
    if (!version || *version < 1)
      return usageErr(op + " needs a version number (see `ozm versions`)");
    ozmCtx ctx;
    if (auto e = ozmNeedApp(a, ctx)) return e;
    json answer = json::object();
    std::string_view path = op == "rollback" ? ozmapi::kRollback : ozmapi::kPromote;
    if (auto e =
            ctx.do_("POST", path, Body::of(json{{"version", *version}}), Into::value(answer))) {
      return e;
    }
    return emit(a, answer, [&] {
      out(fmt("Version %d is live.\n", {*version}) + jsonString(answer, "url") + "\n");
    });
  };
}

// ---- claim, brain, delete -----------------------------------------------------------

Err ozmClaim(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  json doc = json::object();
  if (auto e = ctx.do_("GET", "", Body::none(), Into::value(doc))) return e;
  // Printed for a person to open: the id stays one path segment whatever .ozm/app holds.
  std::string qr = ctx.API + "/qr/" + pathSegmentEscape(ctx.App) + ".svg";
  std::string url = jsonString(doc, "url");

  // The service's answer decides, not the record, which may date from before the app was claimed.
  // The record is then updated as in ozmStatus, and the result carries no claim link.
  if (jsonBool(doc, "claimed")) {
    ozmApp rec = *ctx.Rec;
    rec.Claimed = true;
    rec.ClaimURL.clear();
    ctx.Apps[ctx.App] = rec;
    (void)ctx.save();
    json result = {{"app_id", ctx.App}, {"claimed", true}, {"share_qr", qr}, {"url", url}};
    return emit(a, result, [&] {
      out("Already claimed: the owner manages it from their private manage link.\n" + url + "\n");
    });
  }
  // The link is taken from the registry only. An app reached by its id without a saved link
  // therefore ends in the not-found error, even though the request above succeeded.
  std::string link = ctx.Rec->ClaimURL;
  if (link.empty()) {
    return errHint("no claim link saved for " + ctx.App,
                   "run `ozm deploy` (or `ozm push`) once: every update returns the same claim "
                   "link until it is used",
                   kExitNotFound);
  }
  json result = {{"app_id", ctx.App}, {"claim_url", link},
                 {"claimed", false},  {"expires_at", jsonMemberOrNull(doc, "expires_at")},
                 {"share_qr", qr},    {"url", url}};
  return emit(a, result, [&] {
    out("Claim: " + link + "\nQR (live site): " + qr + "\n");
    std::string due = jsonString(doc, "expires_at");
    // The link itself is on stdout and this explanation on stderr, so the output can be piped. The
    // date in brackets is left out when the answer has no expires_at.
    errOut(
        "Give the claim link to the person: opening it makes the app theirs and stops the "
        "pause" +
        (due.empty() ? std::string() : " (due " + ozmWhen(due) + ")") + ".\n");
  });
}

// With an argument it posts the new setting; without one it reads the app's document and shows its
// brain object.
Err ozmBrain(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  if (!a.Pos.empty()) {
    std::string arg = a.Arg(0);
    // The service's word for "on" is "community". Anything but on and off gives an empty setting,
    // which the next line refuses; the final message repeats the user's own word.
    std::string setting = arg == "on" ? "community" : arg == "off" ? "off" : "";
    if (setting.empty()) return usageErr("brain takes on or off");
    json answer = json::object();
    if (auto e = ctx.do_("POST", ozmapi::kSettings, Body::of(json{{"brain", setting}}),
                         Into::value(answer))) {
      return e;
    }
    return emit(a, answer, [&] {
      out(fmt("Brain setting: %s. Running processes restart on the next request.\n", {arg}));
    });
  }
  json doc = json::object();
  if (auto e = ctx.do_("GET", "", Body::none(), Into::value(doc))) return e;
  const json* got = jsonObjectMember(doc, "brain");
  // An answer without a brain object is replaced by one of the same shape, so text and JSON output
  // go through the same code and still report the brain as off.
  json brain = got ? *got : json{{"enabled", false}, {"note", "Static sites have no brain."}};
  return emit(a, brain, [&] {
    std::string text = jsonBool(brain, "enabled") ? "Brain: on\n" : "Brain: off\n";
    if (std::string remark = jsonString(brain, "note"); !remark.empty()) text += remark + "\n";
    out(text);
  });
}

// Deletes on the service first and cleans up locally only after that succeeded, so a failed
// request keeps the registry entry and the directory link for another try.
Err ozmDelete(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  const std::string id = ctx.App;
  // Without the flag the command stops here, before any delete request, and names the app it
  // resolved so that the user can check it.
  if (!a.Bool("yes", "y")) {
    return errHint("this deletes " + id + " for good: files, versions, data and links",
                   "run `ozm delete --yes` to confirm", kExitUsage);
  }
  json answer = json::object();
  if (auto e = ctx.do_("DELETE", "", Body::of(json{{"confirm", true}}), Into::value(answer))) {
    return e;
  }
  // The app is gone on the service: what is left here is best effort.
  if (ctx.Apps.erase(id) > 0) (void)ctx.save();
  // The link is removed only when it points to the deleted app. Running with --app B in a
  // directory linked to A leaves A's link in place. The file has to go before the directory, since
  // remove does not delete a directory with content.
  if (ozmLinked() == id) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(".ozm") / "app", ec);
    std::filesystem::remove(".ozm", ec);  // stays when it holds other files
  }
  return emit(a, answer, [&] { out(fmt("Deleted %s.\n", {id})); });
}

// ---- data, rules --------------------------------------------------------------------

std::string rowLine(const json& row) {
  // A row that is not an object still takes one line, with null for both id and data, so the
  // number of lines matches the number of rows.
  if (!row.is_object()) return fmt("%v  %s  %s\n", {json(), "", "null"});
  std::string created;
  // A missing "created" leaves the column empty, as does a time that unixUTC rejects.
  if (auto secs = jsonNumber(row, "created")) created = unixUTC(*secs);
  return fmt("%v  %s  %s\n", {jsonMemberOrNull(row, "id"), created,
                              encodeJSON(jsonMemberOrNull(row, "data"), JsonStyle::Compact)});
}

// The first argument is the collection, the second the action (a listing when absent) and the
// third the JSON or row id. Each action builds its own path and returns, so the last line is
// reached only by an unknown action.
Err ozmData(const Args& a) {
  std::string collection = a.Arg(0);
  if (collection.empty()) {
    return errHint("which collection?",
                   "usage: ozm data COLLECTION [ls | add JSON | rm ROW]; `ozm rules` lists "
                   "collections with rules",
                   kExitUsage);
  }
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  std::string sub = a.Arg(1);
  json answer = json::object();

  if (sub.empty() || sub == "ls" || sub == "list") {
    // Only flags that were given enter the query, and their text is passed on as typed: limit and
    // order are not checked here. formEncode keeps characters such as & from splitting a value.
    std::vector<std::pair<std::string, std::string>> query;
    if (std::string v = a.Str("after"); !v.empty()) query.emplace_back("after", v);
    if (std::string v = a.Str("n", "limit"); !v.empty()) query.emplace_back("limit", v);
    if (std::string v = a.Str("order"); !v.empty()) query.emplace_back("order", v);
    std::string path = ozmapi::dataSuffix(collection);
    if (!query.empty()) path += "?" + formEncode(query);
    if (auto e = ctx.do_("GET", path, Body::none(), Into::value(answer))) return e;
    return emit(a, answer, [&] {
      const json* rows = jsonMember(answer, "rows");
      if (!rows || !rows->is_array() || rows->empty()) {
        out("No rows.\n");
        return;
      }
      std::string text;
      for (const auto& row : *rows) text += rowLine(row);
      out(text);
    });
  }

  if (sub == "add") {
    std::string text = a.Arg(2);
    if (text.empty() || text == "-") {
      // Nobody types JSON at a prompt that does not ask for it: refuse instead of waiting.
      if (text.empty() && ozmIsTTY(0)) return usageErr("add takes a JSON object (or - for stdin)");
      if (auto e = readStdin(kDataStdinMax, text)) return e;
    }
    auto row = parseJSON(text);
    // Valid JSON is not enough: an array such as [1] or a bare string is refused here and not
    // sent.
    if (!row || !row->is_object()) {
      return usageErr(R"(add takes one JSON object, like '{"name": "Ada"}')");
    }
    if (auto e =
            ctx.do_("POST", ozmapi::dataSuffix(collection), Body::of(*row), Into::value(answer))) {
      return e;
    }
    return emit(a, answer, [&] { out(fmt("Added row %v.\n", {jsonMemberOrNull(answer, "id")})); });
  }

  if (sub == "rm" || sub == "delete") {
    std::string row = a.Arg(2);
    // The parsed number serves only as a check; the path and the message use the text as typed. A
    // word such as "abc" stops here instead of becoming part of a DELETE path.
    if (!parseInt64(row, PlusSign::Allowed))
      return usageErr("rm takes a row id (see `ozm data " + collection + "`)");
    if (auto e = ctx.do_("DELETE", ozmapi::dataRowSuffix(collection, row), Body::none(),
                         Into::value(answer))) {
      return e;
    }
    return emit(a, answer, [&] { out(fmt("Deleted row %s.\n", {row})); });
  }

  return usageErr("unknown data command " + sub + " (ls, add, rm)");
}

// The format must fit the name: three placeholders when name is empty, four with the name first
// otherwise. A right missing from the object is printed as null, and so are all three when rights
// is no object.
std::string rightsLine(std::string_view format, std::string_view name, const json& rights) {
  const json none = json::object();
  const json& r = rights.is_object() ? rights : none;
  json read = jsonMemberOrNull(r, "read"), create = jsonMemberOrNull(r, "create"),
       del = jsonMemberOrNull(r, "delete");
  if (name.empty()) return fmt(format, {read, create, del});
  return fmt(format, {name, read, create, del});
}

// Showing and setting share the output code below: each fills answer, so after a set the printed
// rules are those the service returned, not the ones read from the file.
Err ozmRules(const Args& a) {
  ozmCtx ctx;
  if (auto e = ozmNeedApp(a, ctx)) return e;
  std::string sub = a.Arg(0);
  json answer = json::object();
  if (sub.empty() || sub == "ls" || sub == "show") {
    if (auto e = ctx.do_("GET", ozmapi::kDataRules, Body::none(), Into::value(answer))) return e;
  } else if (sub == "set") {
    std::string source = a.Arg(1), text;
    // No source and "-" both mean stdin; anything else is a file path. The two readers share one
    // error variable, so either failure gets the same hint and the usage exit code.
    Err read =
        source.empty() || source == "-" ? readStdin(kDataStdinMax, text) : readFile(source, text);
    if (read) {
      return errHint("cannot read rules: " + read->msg, "give a JSON file or - for stdin",
                     kExitUsage);
    }
    auto rules = parseJSON(text);
    if (!rules || !rules->is_object()) {
      return usageErr(
          R"(rules must be JSON like {"guestbook": {"read": "public", "create": "public", "delete": "owner"}})");
    }
    if (auto e = ctx.do_("PUT", ozmapi::kDataRules, Body::of(*rules), Into::value(answer))) {
      return e;
    }
  } else {
    return usageErr("rules takes show or set FILE");
  }

  return emit(a, answer, [&] {
    std::string text;
    // "default" and its three spaces take ten columns, as do "%-9s" and its space below, so the
    // rights line up for names of up to nine characters, such as "guestbook".
    if (const json* defaults = jsonObjectMember(answer, "defaults")) {
      text += rightsLine("default   read=%v create=%v delete=%v\n", "", *defaults);
    }
    // Collections in name order: the service's object has none of its own.
    if (const json* rules = jsonObjectMember(answer, "rules")) {
      for (const auto& [name, rights] : rules->items()) {
        text += rightsLine("%-9s read=%v create=%v delete=%v\n", name, rights);
      }
    }
    out(text);
  });
}

}  // namespace

// Collects the whole batch and writes it with one call. A value that is not an array prints
// nothing.
void ozmPrintLines(const Args& a, const json& lines) {
  if (!lines.is_array()) return;
  std::string text;
  for (const auto& line : lines) {
    if (a.JSON) {
      text += encodeJSON(line, JsonStyle::Compact) + "\n";
      continue;
    }
    std::string timestamp = jsonString(line, "timestamp");
    // A non-empty "operation" marks an event; everything else is treated as an output line. An
    // event with version 4 ends in " v4", and a missing or null version adds no suffix.
    if (std::string op = jsonString(line, "operation"); !op.empty()) {
      const json* version = jsonMember(line, "version");
      std::string suffix = version && !version->is_null() ? " v" + plainValue(*version) : "";
      text += fmt("%s  %s%s\n", {timestamp, op, suffix});
    } else {
      text += fmt("%s  %s\n", {timestamp, jsonString(line, "line")});
    }
  }
  out(text);
}

// Compares encoded lines, trying the longest possible overlap first. For A B C D followed by C D E
// it tries B C D against C D E, then C D against C D, and returns E. Equal windows give an empty
// array.
json ozmNewLines(const json& previous, const json& current) {
  auto encodeAll = [](const json& window) {
    std::vector<std::string> lines;
    if (window.is_array()) {
      for (const auto& line : window) lines.push_back(encodeJSON(line, JsonStyle::Compact));
    }
    return lines;
  };
  std::vector<std::string> prev = encodeAll(previous), cur = encodeAll(current);
  // The shorter window bounds the overlap, which keeps both iterator ranges in the comparison
  // inside their vectors.
  size_t overlap = std::min(prev.size(), cur.size());
  // Going downward matters when lines repeat. For X X followed by X X X, an overlap of 2 leaves
  // one new line; starting from 1 would match at once and print an old X again. Reaching 0 means
  // no overlap, and the whole current window is returned.
  for (; overlap > 0; --overlap) {
    if (std::equal(prev.end() - static_cast<std::ptrdiff_t>(overlap), prev.end(), cur.begin())) {
      break;
    }
  }
  json fresh = json::array();
  // The encodings were made in array order, so index i names the same line in current; the
  // original object is copied, not its text.
  for (size_t i = overlap; i < cur.size(); ++i) fresh.push_back(current[i]);
  return fresh;
}

// Adds one table entry per command: name, argument summary, help text and handler. Limits and
// defaults in the help are plain text, so a change to a handler's defaults or accepted words has
// to be repeated here.
void registerOzmManage(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"status", "",
                   "Show the linked app: URL, state, version, claim, storage, process, env names.\n"
                   "Example:\n"
                   "  ozm status --json",
                   ozmStatus});
  table.push_back({"logs", "[-f] [--type T] [-n N]",
                   "Show logs. Types: runtime (server output), request, build, deploy (events).\n"
                   "Default type: runtime for node/python apps, deploy for static sites. -f keeps "
                   "following (polls every 2s).\n"
                   "Examples:\n"
                   "  ozm logs -n 100\n"
                   "  ozm logs -f --type request",
                   ozmLogs});
  table.push_back({"open", "",
                   "Print the live URL (and open it in a browser when run in a terminal).\n"
                   "Example:\n"
                   "  ozm open",
                   ozmOpen});
  table.push_back({"env", "[ls | set K=V... | unset K...]",
                   "List, set or remove secrets and settings of a node/python app (values are "
                   "write-only).\n"
                   "set K=- reads the value from stdin, so it stays out of your shell history. The "
                   "app restarts on the next request.\n"
                   "Examples:\n"
                   "  ozm env\n"
                   "  ozm env set OPENAI_API_KEY=- < key.txt\n"
                   "  ozm env unset OLD_KEY",
                   ozmEnv});
  table.push_back({"versions", "",
                   "List the saved versions (OZM keeps the last 5) with preview links. * marks the "
                   "live one.\n"
                   "Example:\n"
                   "  ozm versions",
                   ozmVersions});
  // rollback and promote each get their own closure from ozmActivate, so they differ only in the
  // request path and the name in the usage error.
  table.push_back({"rollback", "V",
                   "Make an earlier version live again (same links).\n"
                   "Example:\n"
                   "  ozm rollback 3",
                   ozmActivate("rollback")});
  table.push_back({"promote", "V",
                   "Make a preview version (from deploy --no-promote) live.\n"
                   "Example:\n"
                   "  ozm promote 4",
                   ozmActivate("promote")});
  table.push_back({"claim", "",
                   "Show the claim link for the person who should own the app (unclaimed apps "
                   "pause after 72 hours).\n"
                   "Example:\n"
                   "  ozm claim",
                   ozmClaim});
  table.push_back({"brain", "[on|off]",
                   "Show or switch the free community brain (LLM) of a Zorbu harness app.\n"
                   "Example:\n"
                   "  ozm brain off",
                   ozmBrain});
  table.push_back({"data", "COLLECTION [ls | add JSON | rm ROW]",
                   "Read and change the static-site database (/_ozm/db/COLLECTION) as the owner.\n"
                   "add takes a JSON object (or - for stdin). ls flags: -n N, --after ID, --order "
                   "asc|desc.\n"
                   "Examples:\n"
                   "  ozm data guestbook\n"
                   "  ozm data guestbook add '{\"name\":\"Ada\",\"text\":\"hi\"}'\n"
                   "  ozm data guestbook rm 12",
                   ozmData});
  table.push_back({"rules", "[show | set FILE]",
                   "Show or set who may read, create and delete rows per collection (\"public\" or "
                   "\"owner\").\n"
                   "FILE (or -) holds {\"collection\": {\"read\": \"public\", \"create\": "
                   "\"public\", \"delete\": \"owner\"}}.\n"
                   "Example:\n"
                   "  echo '{\"guestbook\":{\"read\":\"public\",\"create\":\"public\"}}' | ozm "
                   "rules set -",
                   ozmRules});
  table.push_back({"delete", "--yes",
                   "Delete the app for good: files, versions, data and links. Needs --yes.\n"
                   "Example:\n"
                   "  ozm delete --yes",
                   ozmDelete});
}

}  // namespace ozcli
