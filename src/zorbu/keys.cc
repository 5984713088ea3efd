// The agent's model and service keys: keys (ls, set, rm), and the key name a provider
// or service name stands for. A key goes to the agent only: it is never printed, logged
// or kept on this computer.

#include <re2/re2.h>

#include <string>
#include <utility>

#include "cli/format.h"
#include "cli/output.h"
#include "cli/text.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/settings.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// Services whose keys no provider row names.
constexpr std::pair<std::string_view, std::string_view> kServiceKeys[] = {
    {"telegram", "TELEGRAM_BOT_TOKEN"}, {"brave", "BRAVE_API_KEY"},
    {"llm_base_url", "LLM_BASE_URL"},   {"base_url", "LLM_BASE_URL"},
    {"llm_model", "LLM_MODEL"},
};

// Compiled once, on first use, and shared by later calls. The pattern takes 2 to 64 characters,
// the first a capital letter: "MY_API_KEY" fits, "A" and "my_key" do not.
const RE2& keyNameRe() {
  static const RE2 re("^[A-Z][A-Z0-9_]{1,63}$");
  return re;
}

}  // namespace

// Three sources are tried in order and the first match wins: the provider rows, the service table,
// then the text itself when it already has the form of a key name. An empty result makes
// keysChange refuse the name.
std::string zorSettingsView::keyEnv(std::string_view name) const {
  for (const auto& p : Providers) {
    if (equalFold(p.Name, name)) return p.KeyEnv;
  }
  // The table is in lower case, so "Telegram" has to be folded before it can match.
  std::string lower = asciiLower(name);
  for (const auto& [service, key] : kServiceKeys) {
    if (service == lower) return std::string(key);
  }
  // Tests the text as typed, not the folded copy: "my_api_key" is refused rather than raised to
  // capitals.
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), keyNameRe())) {
    return std::string(name);
  }
  return "";
}

namespace {

Err keysList(const Args& a, const zorSettingsView& view) {
  record providers = record::array();
  for (const auto& p : view.Providers) providers.push_back(p.toJSON());
  json keys = json::object();
  for (const auto& [name, set] : view.Keys) keys[name] = set;
  record result =
      mapOf({{"active", record(view.Active)}, {"keys", record(keys)}, {"providers", providers}});
  return emit(a, result, [&] {
    for (const auto& p : view.Providers) {
      // The order of the tests matters: an enabled provider reads "on" whatever HasKey says, and
      // HasKey only tells the disabled ones apart.
      std::string state = p.Enabled ? "on" : p.HasKey ? "key set, off" : "no key";
      out(fmt("%-11s %-13s %s\n", {p.Name, state, p.Model}));
    }
    std::string also;
    // The text listing adds just these two. The JSON result carries each entry of view.Keys, with
    // its flag.
    for (const char* name : {"TELEGRAM_BOT_TOKEN", "BRAVE_API_KEY"}) {
      if (auto it = view.Keys.find(name); it != view.Keys.end() && it->second) {
        also += (also.empty() ? "" : ", ") + std::string(name);
      }
    }
    if (!also.empty()) out("also set: " + also + "\n");
  });
}

// Serves both set and rm. sub is the word the user typed, needed only for the usage example; the
// set flag decides what is done.
Err keysChange(const Args& a, const zorbu& z, const zorSettingsView& view, const std::string& sub,
               bool set) {
  std::string provider = a.Arg(1);
  if (provider.empty()) return usageErr("give a provider, e.g. zorbu keys " + sub + " openrouter");
  // The name is settled before a key is read, so a misspelt provider fails before the user is
  // prompted for a secret.
  std::string name = view.keyEnv(provider);
  if (name.empty()) {
    return errHint("unknown provider " + provider,
                   "use openrouter, gemini, groq, anthropic, openai, custom, telegram, brave, or "
                   "an env name like MY_API_KEY",
                   kExitUsage);
  }

  json body = json::object();
  std::string key;
  if (set) {
    key = a.Arg(2);
    if (key.empty() || key == "-") {
      Err e = zorSecret("Key for " + provider + " (" + name + "): ",
                        "pipe it in: echo \"$KEY\" | zorbu keys set " + provider + " -", key);
      if (e) return e;
    }
    // A second check for empty, because zorSecret may succeed and still leave key empty.
    if (key.empty()) return usageErr("no key given");
    // The two requests differ in shape: set maps the name to its key, unset is a list of names.
    body["set"] = json{{name, key}};
  } else {
    body["unset"] = json::array({name});
  }
  // An agent that quotes the request in its refusal must not have the key printed.
  if (Err e = z.do_("POST", zorapi::kKeys, Body::of(body), Into::nothing())) {
    return withoutSecret(e, key);
  }
  // The result holds the key's name and the flag, not its value, so --json output shows no secret
  // either.
  return emit(a, json{{"key", name}, {"set", set}}, [&] {
    out(set ? "Saved " + name + " (stored encrypted by OZM).\n" : "Removed " + name + ".\n");
  });
}

Err zorKeys(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  zorSettingsView view;
  std::string raw;
  // Settings are fetched even for set and rm, since keyEnv looks through the agent's provider
  // rows.
  if (Err e = z.settings(view, raw)) return e;
  std::string sub = a.Pos.empty() ? "ls" : a.Pos[0];
  if (sub == "ls" || sub == "list") return keysList(a, view);
  if (sub == "set" || sub == "add") return keysChange(a, z, view, sub, true);
  if (sub == "rm" || sub == "unset") return keysChange(a, z, view, sub, false);
  return usageErr("use: zorbu keys [ls | set PROVIDER [KEY|-] | rm PROVIDER]");
}

}  // namespace

void registerZorKeys(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"keys", "[ls | set PROVIDER [KEY|-] | rm P]",
                   "List or set model and service keys (stored encrypted by OZM).\n\n"
                   "PROVIDER is openrouter, gemini, groq, anthropic, openai, custom, telegram, "
                   "brave, or an env name. With no KEY,\n"
                   "the key is read from stdin or a prompt, so it stays out of your shell "
                   "history.\n\n"
                   "Example:\n"
                   "  zorbu keys set openrouter - < key.txt\n"
                   "  zorbu keys ls",
                   zorKeys});
}

}  // namespace ozcli
