// Agent-client commands that manage this computer's agents: login, logout, zors, use,
// with open (the agent's page) and skill (the agent skill text).

#include <algorithm>
#include <string>
#include <vector>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/texts.h"
#include "store/config.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// The made-up agent of the examples: NAME in https://NAME.<service domain>.
constexpr std::string_view kExampleName = "ada";

std::string exampleHost() { return std::string(kExampleName) + "." + serviceDomain(); }

// The sign-in is tried before it is saved: address, name and password are settled first, one
// status request proves them, and the registry is written last. A refused password therefore
// leaves zors.json as it was.
Err zorLogin(const Args& a) {
  std::string address = a.Arg(0);
  if (address.empty()) {
    return usageErr("give the Zorbu's address, e.g. https://" + exampleHost());
  }
  // From here on base replaces what was typed. A path after a well-formed host is gone, and the
  // saved URL has the same form that zorResolve gives to $ZORBU_URL.
  std::string base = zorNormURL(address);
  std::string name = a.Str("name");
  // Different addresses can give one name: two IPv4 hosts without a port both become "local". The
  // later sign-in then replaces the earlier entry unless --name sets them apart.
  if (name.empty()) name = zorNameFor(base);

  std::string pw;
  // Standard input wins over $ZORBU_PASSWORD. The else-if fills pw before testing it, so a
  // variable that is set skips the prompt.
  if (a.Bool("password-stdin")) {
    if (Err e = zorStdinSecret(pw)) return e;
  } else if (pw = env({"ZORBU_PASSWORD"}); pw.empty()) {
    Err e = zorSecret("Password for " + base + ": ",
                      "pipe it in: echo \"$PW\" | zorbu login " + base +
                          " --password-stdin (or set $ZORBU_PASSWORD)",
                      pw);
    if (e) return e;
  }
  if (pw.empty()) return usageErr("no password given");

  note(a, fmt("checking %s\u2026", {base}));
  zorbu z{name, base, pw};
  json status;
  if (Err e = z.do_("GET", zorapi::kStatus, Body::none(), Into::value(status))) {
    // The hint from do_ would be to run zorbu login, which the user has just done, so the message
    // is replaced and the exit code kept.
    if (e->code == kExitAuth) {
      return errHint("wrong password for " + base,
                     "the password is in the email OZM sent when the Zorbu was made, or in its "
                     "settings",
                     kExitAuth);
    }
    return e;
  }
  // A null answer passes, and name and version are then reported as null. An array, string or
  // number stops the login before anything is saved.
  if (!status.is_null() && !status.is_object()) {
    return plainErr("the answer of " + base + std::string(zorapi::kStatus) +
                    " is not a JSON object");
  }

  {
    // The block releases the lock before the result is printed. The load belongs inside it: saving
    // a registry read earlier could undo what another command wrote in between.
    StoreLock lock(kZorsFile);
    zorsFile f = zorLoad();
    // An entry of the same name is overwritten, a null one included. Current is left alone, so a
    // chat remembered for this URL survives signing in again.
    f.Zors[name] = zorEntry{base, pw};
    f.Default = name;
    if (Err e = zorSave(f)) return e;
  }

  const json& agentName = jsonMemberOrNull(status, "name");
  const json& version = jsonMemberOrNull(status, "version");
  json result = {{"name", agentName}, {"url", base}, {"version", version}, {"zor", name}};
  return emit(a, result, [&] {
    out(fmt("Signed in to %v (saved as %s, version %v). It is the default now.\n",
            {agentName, name, version}));
    out(base + "\n");
  });
}

Err zorLogout(const Args& a) {
  StoreLock lock(kZorsFile);
  zorsFile f = zorLoad();
  std::string name = zorFirst({a.Arg(0), a.Str("zor"), f.Default});
  const zorEntry* entry = f.find(name);
  if (!entry) {
    return errHint("no Zorbu called " + name + " on this computer", "run `zorbu zors`",
                   kExitNotFound);
  }
  // Has to come before the next line, since entry points into Zors and dies with the erased
  // element. Current is keyed by URL, so a second name saved for the same address loses its
  // remembered chat too.
  f.Current.erase(entry->URL);
  f.Zors.erase(name);
  // Removing another name leaves the default alone. With ada, bob and cleo saved and ada the
  // default, logging ada out makes bob the default, or cleo if bob is stored as null. When none is
  // left, Default becomes empty, which zorResolve treats as no default.
  if (f.Default == name) {
    // The first remaining name that is signed in, in name order.
    auto next = std::find_if(f.Zors.begin(), f.Zors.end(),
                             [](const auto& z) { return z.second.has_value(); });
    f.Default = next != f.Zors.end() ? next->first : "";
  }
  if (Err e = zorSave(f)) return e;
  return emit(a, json{{"default", f.Default}, {"removed", name}}, [&] {
    out("Forgot " + name + ".\n");
    if (!f.Default.empty()) out("Default is now " + f.Default + ".\n");
  });
}

Err zorZors(const Args& a) {
  zorsFile f = zorLoad();
  // Names are listed in byte order (the map's); an entry stored as null is not signed
  // in, so it is not listed.
  record rows = record::array();
  for (const auto& [name, entry] : f.Zors) {
    if (!entry) continue;
    rows.push_back(
        Fields().add("name", name).add("url", entry->URL).add("default", name == f.Default).done());
  }
  record result = record::object();
  result["zors"] = rows;
  return emit(a, result, [&] {
    if (rows.empty()) {
      out("No Zorbus yet. Sign in with: zorbu login https://NAME." + serviceDomain() + "\n");
      return;
    }
    for (const auto& r : rows) {
      std::string name = r["name"].get<std::string>();
      out(fmt("%s %-16s %s\n",
              {r["default"].get<bool>() ? "*" : " ", name, r["url"].get<std::string>()}));
    }
  });
}

Err zorUse(const Args& a) {
  std::string name = a.Arg(0);
  if (name.empty()) return usageErr("give a name from `zorbu zors`");
  StoreLock lock(kZorsFile);
  zorsFile f = zorLoad();
  const zorEntry* entry = f.find(name);
  if (!entry) {
    return errHint("no Zorbu called " + name + " on this computer",
                   "run `zorbu zors`, or `zorbu login URL`", kExitNotFound);
  }
  std::string url = entry->URL;
  f.Default = name;
  if (Err e = zorSave(f)) return e;
  return emit(a, json{{"default", name}, {"url", url}},
              [&] { out("Default is now " + name + " (" + url + ").\n"); });
}

Err zorOpen(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string address = z.url + "/";
  // With chat c1 the address ends in "/#c/c1". The part after # stays in the browser and is not
  // sent with the page request.
  if (std::string chat = a.Arg(0); !chat.empty()) address += "#c/" + chat;
  return emit(a, json{{"url", address}}, [&] {
    out(address + "\n");
    // Descriptor 1 is standard output: when it is piped or redirected, the address is printed and
    // no browser is started.
    if (zorIsTTY(1)) zorOpenBrowser(address);
  });
}

Err zorSkill(const Args& a) {
  // No agent is resolved here, so the command works before any sign-in.
  std::string text = filledText("zorbu/skill.md");
  return emit(a, json{{"skill", text}}, [&] { out(text); });
}

}  // namespace

// The handlers above are local to this file and are reached through these rows. The help texts are
// put together at registration because their host comes from serviceDomain().
void registerZorAccount(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  const std::string host = exampleHost();
  const std::string name(kExampleName);
  table.push_back({"login", "URL [--password-stdin]",
                   "Sign in to a Zorbu and make it the default (--name N names it).\n\n"
                   "The password comes from --password-stdin, $ZORBU_PASSWORD, or a prompt.\n\n"
                   "Example:\n"
                   "  zorbu login https://" +
                       host +
                       "\n"
                       "  echo \"$PW\" | zorbu login " +
                       host + " --password-stdin",
                   zorLogin});
  table.push_back({"zors", "",
                   "List the Zorbus you signed in to (* marks the default).\n\n"
                   "Example:\n"
                   "  zorbu zors",
                   zorZors});
  table.push_back({"use", "NAME",
                   "Make a signed-in Zorbu the default.\n\n"
                   "Example:\n"
                   "  zorbu use " +
                       name,
                   zorUse});
  table.push_back({"logout", "[NAME]",
                   "Forget a Zorbu's password on this computer (default: the default one).\n\n"
                   "Example:\n"
                   "  zorbu logout " +
                       name,
                   zorLogout});
  table.push_back(
      {"open", "[ID]",
       "Print the Zorbu's address (or a chat's) and open it in the browser on a terminal.\n\n"
       "Example:\n"
       "  zorbu open",
       zorOpen});
  table.push_back({"skill", "",
                   "Print the agent skill for zorbu (markdown).\n\n"
                   "Example:\n"
                   "  zorbu skill > ~/.claude/skills/zorbu/SKILL.md",
                   zorSkill});
}

}  // namespace ozcli
