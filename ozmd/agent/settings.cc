/*
 * Keeps each agent's settings, keys, skills and connectors in the database, with secrets sealed by
 * the vault. A sealed value goes with a context text made of its purpose and owner, and seal and
 * unseal must be given the same one. config() lays the saved document over defaults();
 * providerStates() joins it with the stored key names, model() picks a provider from that, and
 * document() gathers the whole for a client. A secret that does not open is treated as absent,
 * while false from a method of Settings means that storage or sealing failed.
 */
#include "agent/settings.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "cli/json_read.h"
#include "cli/text.h"
#include "http/body.h"
#include "net/url.h"
#include "re2/re2.h"

namespace ozmd::agent {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxTextBytes = 16000;

// Each provider is spoken to over its OpenAI-compatible chat-completions endpoint.
struct Provider {
  // name is what the providers and models settings use, keyEnv the name to look for in agent_keys,
  // and model the default when the agent chose none.
  const char* name;
  const char* keyEnv;
  const char* model;
  const char* base;  // "" for custom: LLM_BASE_URL
};
// The order is the order of preference, as model() takes the first row that works. With keys for
// groq and openai stored and no providers chosen, groq is used. custom has no address or model
// here, so both must come from the agent's own values.
constexpr Provider kProviders[] = {
    {"openrouter", "OPENROUTER_API_KEY", "openrouter/auto", "https://openrouter.ai/api/v1"},
    {"gemini", "GEMINI_API_KEY", "gemini-2.5-flash",
     "https://generativelanguage.googleapis.com/v1beta/openai"},
    {"groq", "GROQ_API_KEY", "llama-3.3-70b-versatile", "https://api.groq.com/openai/v1"},
    {"anthropic", "ANTHROPIC_API_KEY", "claude-sonnet-4-5", "https://api.anthropic.com/v1"},
    {"openai", "OPENAI_API_KEY", "gpt-4.1-mini", "https://api.openai.com/v1"},
    {"custom", "LLM_API_KEY", "", ""},
};
// These are kept in agent_keys like keys, sealed and set through keys(), though they hold an
// address and a model name.
constexpr std::string_view kBaseURLKey = "LLM_BASE_URL", kModelKey = "LLM_MODEL";
// Which protocol the model server speaks, when it should not be found out.
constexpr std::string_view kApiKey = "LLM_API";

// The first line names the purpose. It keeps a connector's token, grant and query apart, which
// have the same agent and name and would otherwise share one context.
std::string connectorContext(std::string_view agent, std::string_view name) {
  return "ozmd agent connector\n" + std::string(agent) + "\n" + std::string(name);
}

std::string grantContext(std::string_view agent, std::string_view name) {
  return "ozmd agent connector oauth\n" + std::string(agent) + "\n" + std::string(name);
}

std::string clientContext(std::string_view agent, std::string_view issuer,
                          std::string_view redirectURI) {
  return "ozmd agent oauth client\n" + std::string(agent) + "\n" + std::string(issuer) + "\n" +
         std::string(redirectURI);
}

std::string queryContext(std::string_view agent, std::string_view name) {
  return "ozmd agent connector query\n" + std::string(agent) + "\n" + std::string(name);
}

// What an agent has before anything is saved. config() adds these on reading and saveSettings()
// does not store them, so a value changed here reaches the agents that never set it.
json defaults() {
  return {{"owner", ""},
          {"persona", "a personal agent that runs on this machine"},
          {"greeting", "Hi! What can I do for you?"},
          {"location", ""},
          {"suggestions", {"what can you do?", "task: tidy the work folder", "count to 5"}},
          {"max_steps", 8},
          {"browser_approve", "ask"},
          {"desk", false},
          {"providers", json::array()},
          {"models", json::object()},
          {"tools", json::object()}};
}

ApiError refuse(std::string message) { return {400, "bad_request", std::move(message)}; }

// 2 to 64 characters, a capital first. No line break gets through, so a name stays on its own line
// in keyContext().
bool validKeyName(std::string_view name) {
  static const RE2 kPattern("^[A-Z][A-Z0-9_]{1,63}$");
  return RE2::FullMatch(name, kPattern);
}

bool validSkillName(std::string_view name) {
  static const RE2 kPattern("^[a-z0-9][a-z0-9-]{0,63}$");
  return RE2::FullMatch(name, kPattern);
}

std::string keyContext(std::string_view agent, std::string_view name) {
  return "ozmd agent key\n" + std::string(agent) + "\n" + std::string(name);
}

// The first n characters (code points) of UTF-8 text.
std::string firstChars(std::string_view s, size_t n) {
  // The lead byte gives the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3; 0xF0 >> 3
  // is 30, so 4. Another byte, such as a stray continuation byte, counts as a character of one
  // byte, so the loop always moves on. The min() keeps i inside the text when its last character
  // is cut short.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++chars;
  }
  return std::string(s.substr(0, i));
}

// A skill's summary: its front matter's description, else its first line of prose.
std::string summaryOf(std::string_view content) {
  // A description line wins wherever it stands, so the first prose line is only remembered and the
  // scan goes on.
  std::string_view fallback;
  size_t i = 0;
  while (i < content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view line = ozcli::trim(content.substr(i, j - i));
    i = j + 1;
    if (line.starts_with("description:")) {
      line = ozcli::trim(line.substr(12));
      // Strips one pair of matching quotes, so "Sort mail" gives Sort mail. The size test keeps a
      // lone quote mark from counting as both ends.
      if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
          line.back() == line.front()) {
        line = line.substr(1, line.size() - 2);
      }
      return firstChars(line, 120);
    }
    // Headings, --- lines and lines with a colon are passed over, so front matter such as name:
    // mail does not become the summary. A prose line with a colon is passed over too.
    if (fallback.empty() && !line.empty() && !line.starts_with('#') && !line.starts_with("---") &&
        line.find(':') == std::string_view::npos) {
      fallback = line;
    }
  }
  return firstChars(fallback, 120);
}

// A list of strings, or a refusal.
bool stringList(const json& v, size_t most, json& out) {
  if (!v.is_array() || v.size() > most) return false;
  for (const json& e : v) {
    if (!e.is_string() || e.get_ref<const std::string&>().size() > 200) return false;
  }
  out = v;
  return true;
}

// Checks one setting and puts it into config; "" or the reason it is refused.
std::string applySetting(const std::string& key, const json& v, json& config) {
  // When a reason is returned, config may already hold earlier pairs or part of this one, so the
  // caller must drop it then, as saveSettings() does.
  static const std::set<std::string> kTexts = {"owner", "persona", "greeting", "location"};
  if (kTexts.contains(key)) {
    if (!v.is_string()) return key + " must be a text";
    if (v.get_ref<const std::string&>().size() > kMaxTextBytes) return key + " is too long";
    config[key] = v;
  } else if (key == "suggestions" || key == "providers") {
    json list;
    if (!stringList(v, 20, list)) return key + " must be a list of short texts";
    if (key == "providers") {
      for (const json& p : list) {
        bool known = std::any_of(std::begin(kProviders), std::end(kProviders),
                                 [&](const Provider& k) { return p == k.name; });
        if (!known) return "unknown provider " + p.get<std::string>();
      }
    }
    config[key] = list;
  } else if (key == "max_steps") {
    auto n = ozcli::exactInt64(v);
    if (!n || *n < 1 || *n > 20) return "max_steps must be a number from 1 to 20";
    config[key] = *n;
  } else if (key == "browser_approve") {
    if (v != "auto" && v != "ask") return "browser_approve must be auto or ask";
    config[key] = v;
  } else if (key == "desk") {
    if (!v.is_boolean()) return "desk must be true or false";
    config[key] = v;
  } else if (key == "models" || key == "tools") {
    if (!v.is_object() || v.size() > 50) return key + " must be an object";
    for (const auto& [name, value] : v.items()) {
      if (name.empty() || name.size() > 64) return key + " names are 1 to 64 characters";
      if (key == "models" &&
          (!value.is_string() || value.get_ref<const std::string&>().size() > 200)) {
        return "models." + name + " must be a model name";
      }
      if (key == "tools" && !value.is_boolean()) return "tools." + name + " must be true or false";
      // Merged name by name: sending {"openai": "x"} changes that model and keeps those saved for
      // other names.
      config[key][name] = value;
    }
  } else {
    return "unknown setting " + key;
  }
  return "";
}

}  // namespace

// ---- the settings document ----------------------------------------------------------

bool Settings::config(const std::string& agent, json& out) {
  // The saved members replace the defaults one top-level member at a time, so a saved models
  // object takes the place of the default one whole. With no row, or text that is not a JSON
  // object, the defaults stand.
  out = defaults();
  std::string saved;
  if (!db_.query("SELECT config FROM agent_settings WHERE agent = ?", {agent},
                 [&](const Row& r) { saved = r.text(0); })) {
    return false;
  }
  if (auto parsed = ozcli::parseJSON(saved); parsed && parsed->is_object()) {
    for (const auto& [k, v] : parsed->items()) out[k] = v;
  }
  return true;
}

bool Settings::keyNames(const std::string& agent, std::vector<std::string>& names) {
  names.clear();
  return db_.query("SELECT name FROM agent_keys WHERE agent = ? ORDER BY name", {agent},
                   [&](const Row& r) { names.push_back(r.text(0)); });
}

// A missing key returns true with found false, and false is kept for a storage failure, so callers
// must look at both.
bool Settings::key(const std::string& agent, const std::string& name, std::string& value,
                   bool& found) {
  found = false;
  std::string sealed;
  if (!db_.query("SELECT sealed FROM agent_keys WHERE agent = ? AND name = ?", {agent, name},
                 [&](const Row& r) {
                   sealed = r.text(0);
                   found = true;
                 })) {
    return false;
  }
  // A key that does not open (another data folder's key file) counts as none.
  if (found && !vault_.unseal(keyContext(agent, name), sealed, value)) found = false;
  return true;
}

bool Settings::skills(const std::string& agent, std::vector<SkillRow>& out) {
  out.clear();
  return db_.query("SELECT name, summary FROM agent_skills WHERE agent = ? ORDER BY name", {agent},
                   [&](const Row& r) {
                     out.push_back({r.text(0), r.text(1), "user", "", true});
                   });
}

// Gives one row for each entry of kProviders, in that order, whatever the order of the agent's own
// list. A key counts here when its name is stored; whether it opens is found out in model().
bool Settings::providerStates(const std::string& agent, const json& config,
                              const std::vector<std::string>& keyNames,
                              std::vector<ProviderState>& out) {
  std::set<std::string> stored(keyNames.begin(), keyNames.end());
  json chosen = config.value("providers", json::array());
  const json& models = ozcli::jsonMemberOrNull(config, "models");
  out.clear();
  for (const Provider& p : kProviders) {
    ProviderState row{p.name, p.model, p.keyEnv, p.base};
    if (const json* m = ozcli::jsonExactMember(models, p.name); m && m->is_string()) {
      row.model = m->get<std::string>();
    }
    bool usable = stored.contains(p.keyEnv);
    row.hasKey = usable;
    if (row.name == "custom") {
      // A self-hosted server may need no key: its address makes it usable.
      usable = stored.contains(std::string(kBaseURLKey));
      row.hasKey = usable || row.hasKey;
      bool found = false;
      std::string value;
      // The models setting comes before LLM_MODEL, which is unsealed only when that setting left
      // the model empty.
      if (row.model.empty() && stored.contains(std::string(kModelKey))) {
        if (!key(agent, std::string(kModelKey), value, found)) return false;
        if (found) row.model = std::string(ozcli::trim(value));
      }
    }
    // An empty list means that no choice was made and all are wanted. A key for gemini with the
    // list ["groq"] gives hasKey true and enabled false.
    bool wanted = chosen.empty() || std::find(chosen.begin(), chosen.end(), p.name) != chosen.end();
    row.enabled = usable && wanted;
    out.push_back(std::move(row));
  }
  return true;
}

// Goes down the rows until one has all it needs. Here the key is really opened, so a provider that
// looked usable by name is passed over when its key does not unseal, and the next is tried. With
// found false, out may hold parts of a row that was passed over and must not be used.
bool Settings::model(const std::string& agent, ModelChoice& out, bool& found) {
  found = false;
  json config;
  std::vector<std::string> names;
  std::vector<ProviderState> rows;
  if (!this->config(agent, config) || !keyNames(agent, names) ||
      !providerStates(agent, config, names, rows)) {
    return false;
  }
  for (const auto& p : rows) {
    if (!p.enabled) continue;
    out = ModelChoice{p.name, p.base, p.model, ""};
    bool has = false;
    if (!key(agent, p.keyEnv, out.key, has)) return false;
    // custom may go without a key: has is overwritten by the lookup of the address, which it
    // cannot do without.
    if (p.name == "custom") {
      std::string base;
      if (!key(agent, std::string(kBaseURLKey), base, has)) return false;
      out.baseURL = std::string(ozcli::trim(base));
      if (!has || out.baseURL.empty()) continue;
    } else if (!has) {
      continue;
    }
    if (out.model.empty()) continue;
    std::string api;
    // Read for whichever provider was picked. Case and outer blanks do not matter; a value other
    // than chat or responses is ignored, and api keeps its initial value.
    if (!key(agent, std::string(kApiKey), api, has)) return false;
    api = ozcli::asciiLower(ozcli::trim(api));
    if (has && (api == "chat" || api == "responses")) out.api = api;
    found = true;
    return true;
  }
  return true;
}

// Key values do not go out: keys maps each stored name to true, and a connector's address is given
// in its shown form, with the query masked. Built-in skills come before the agent's own.
bool Settings::document(const std::string& agent, const ConfigContext& ctx, json& out) {
  json config;
  std::vector<std::string> names;
  std::vector<SkillRow> rows;
  if (!this->config(agent, config) || !keyNames(agent, names) || !skills(agent, rows)) {
    return false;
  }
  json keys = json::object();
  for (const auto& n : names) keys[n] = true;
  std::vector<ProviderState> states;
  if (!providerStates(agent, config, names, states)) return false;
  json providers = json::array(), active = json::array();
  for (const auto& p : states) {
    providers.push_back({{"name", p.name},
                         {"model", p.model},
                         {"key_env", p.keyEnv},
                         {"has_key", p.hasKey},
                         {"enabled", p.enabled}});
    if (p.enabled) active.push_back(p.name + "/" + p.model);
  }
  std::vector<ConnectorRow> connectorRows;
  if (!connectors(agent, connectorRows)) return false;
  json mcp = json::array();
  for (const auto& c : connectorRows) {
    json toolNames = json::array();
    for (const auto& t : c.tools) toolNames.push_back(t.name);
    // saveGrant() puts a signed-in connector's token in the same column as a key, so has_key is
    // false while signed in. The state is the first that fits: an error, then OAuth with neither
    // grant nor token, else connected.
    mcp.push_back({{"name", c.name},
                   {"url", c.shown},
                   {"approve", c.approve},
                   {"has_key", c.hasKey && !c.signedIn},
                   {"oauth", c.oauth},
                   {"signed_in", c.signedIn},
                   {"tools", c.tools.size()},
                   {"error", c.error},
                   {"state", !c.error.empty()                      ? "error"
                             : c.oauth && !c.signedIn && !c.hasKey ? "not_signed_in"
                                                                   : "connected"},
                   {"tool_names", toolNames}});
  }
  json skillList = json::array();
  for (const auto& s : ctx.builtinSkills) {
    skillList.push_back({{"name", s.name}, {"summary", s.summary}, {"source", s.source}});
  }
  for (const auto& s : rows) {
    skillList.push_back({{"name", s.name}, {"summary", s.summary}, {"source", s.source}});
  }
  json tools = json::array();
  for (const auto& t : ctx.tools) {
    // A tool is on unless its setting says otherwise: absent or true lists it, false leaves it
    // out.
    const json* on = ozcli::jsonExactMember(config["tools"], t);
    if (!on || (on->is_boolean() && on->get<bool>())) tools.push_back(t);
  }
  out = {{"version", ctx.version}, {"config", config}, {"providers", providers},
         {"active", active},       {"keys", keys},     {"mcp", mcp},
         {"skills", skillList},    {"tools", tools},   {"can_store_keys", true}};
  return true;
}

Fail Settings::saveSettings(const std::string& agent, const json& body) {
  // Starts from the saved row, not from config(), so the defaults are not written into it. Saved
  // text that is not a JSON object is replaced by a new document.
  json saved = json::object();
  std::string text;
  if (!db_.query("SELECT config FROM agent_settings WHERE agent = ?", {agent},
                 [&](const Row& r) { text = r.text(0); })) {
    return storageError(db_);
  }
  if (auto parsed = ozcli::parseJSON(text); parsed && parsed->is_object()) saved = *parsed;
  if (body.empty()) return refuse("send the settings to change, e.g. {\"desk\": false}");
  for (const auto& [key, value] : body.items()) {
    // Checked against the whole, so that one bad pair changes nothing.
    if (std::string why = applySetting(key, value, saved); !why.empty()) return refuse(why);
  }
  if (!db_.exec("INSERT INTO agent_settings(agent, config) VALUES(?, ?) "
                "ON CONFLICT(agent) DO UPDATE SET config = excluded.config",
                {agent, ozcli::encodeJSON(saved, ozcli::JsonStyle::Compact)})) {
    return storageError(db_);
  }
  return std::nullopt;
}

// ---- keys ---------------------------------------------------------------------------

Fail Settings::keys(const std::string& agent, const json& body, json& out) {
  const json* set = bodyField(body, "set");
  const json* unset = bodyField(body, "unset");
  if ((set != nullptr) == (unset != nullptr)) return refuse("send set or unset");
  std::vector<std::string> saved, removed;
  if (set) {
    if (!set->is_object() || set->empty() || set->size() > 20) {
      return refuse("set is an object from key names to keys");
    }
    for (const auto& [name, value] : set->items()) {
      // The name may be echoed; the key never is.
      if (!validKeyName(name)) return refuse("key names are like OPENROUTER_API_KEY");
      if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
          value.get_ref<const std::string&>().size() > kMaxKeyBytes) {
        return refuse("the key for " + name + " must be a text of 1 to 8192 bytes");
      }
    }
    // Names and sizes were all checked above, so a refusal leaves nothing written. The commit
    // comes after the last key is sealed and stored, so the set is kept whole or not at all.
    Tx tx(db_);
    if (!tx.ok()) return storageError(db_);
    for (const auto& [name, value] : set->items()) {
      std::string sealed;
      if (!vault_.seal(keyContext(agent, name), value.get_ref<const std::string&>(), sealed)) {
        return ApiError{500, "internal", "cannot seal the key"};
      }
      if (!db_.exec("INSERT INTO agent_keys(agent, name, sealed) VALUES(?, ?, ?) "
                    "ON CONFLICT(agent, name) DO UPDATE SET sealed = excluded.sealed",
                    {agent, name, Blob{sealed}})) {
        return storageError(db_);
      }
      saved.push_back(name);
    }
    if (!tx.commit()) return storageError(db_);
  } else {
    if (!unset->is_array() || unset->empty() || unset->size() > 20) {
      return refuse("unset is a list of key names");
    }
    // A full pass over the names before the first delete, so that one bad name removes nothing.
    for (const json& name : *unset) {
      if (!name.is_string() || !validKeyName(name.get_ref<const std::string&>())) {
        return refuse("key names are like OPENROUTER_API_KEY");
      }
    }
    for (const json& name : *unset) {
      if (!db_.exec("DELETE FROM agent_keys WHERE agent = ? AND name = ?",
                    {agent, name.get_ref<const std::string&>()})) {
        return storageError(db_);
      }
      removed.push_back(name.get<std::string>());
    }
  }
  // Read back after the change, so keys is what is stored now, while removed repeats the names
  // asked for even when no row had them.
  std::vector<std::string> names;
  if (!keyNames(agent, names)) return storageError(db_);
  json present = json::object();
  for (const auto& n : names) present[n] = true;
  out = {{"saved", saved}, {"removed", removed}, {"keys", present}};
  return std::nullopt;
}

// ---- skills -------------------------------------------------------------------------

Fail Settings::skill(const std::string& agent, const std::string& name, const ConfigContext& ctx,
                     SkillRow& out) {
  // Built-in skills are looked at first and returned as not editable. addSkill() refuses their
  // names, so a stored skill does not take their place.
  for (const auto& s : ctx.builtinSkills) {
    if (s.name == name) {
      out = s;
      out.editable = false;
      return std::nullopt;
    }
  }
  std::string content;
  bool found = false;
  if (!db_.query("SELECT content FROM agent_skills WHERE agent = ? AND name = ?", {agent, name},
                 [&](const Row& r) {
                   content = r.text(0);
                   found = true;
                 })) {
    return storageError(db_);
  }
  if (!found) return ApiError{404, "not_found", "no skill " + name};
  out = SkillRow{name, "", "user", std::move(content), true};
  return std::nullopt;
}

Fail Settings::addSkill(const std::string& agent, const json& body, const ConfigContext& ctx) {
  const json* name = bodyField(body, "name");
  const json* content = bodyField(body, "content");
  if (!name || !name->is_string() || !content || !content->is_string()) {
    return refuse("send name and content");
  }
  const std::string& n = name->get_ref<const std::string&>();
  if (!validSkillName(n)) {
    return refuse("skill names are 1 to 64 lower-case letters, digits and dashes");
  }
  for (const auto& s : ctx.builtinSkills) {
    if (s.name == n) return refuse(n + " is a built-in skill: give yours another name");
  }
  // Longer content is cut to kMaxSkillChars characters, not refused. The empty test works on the
  // trimmed text, so blanks alone do not make a skill.
  std::string text = firstChars(content->get_ref<const std::string&>(), kMaxSkillChars);
  if (ozcli::trim(text).empty()) return refuse("the skill is empty");
  int64_t count = 0;
  bool any = false;
  // The skill's own row is not counted, so replacing one still works at the limit: with 100
  // stored, a known name counts 99 and passes, while a new name counts 100 and is refused.
  if (!db_.scalar("SELECT count(*) FROM agent_skills WHERE agent = ? AND name <> ?", {agent, n},
                  count, any)) {
    return storageError(db_);
  }
  if (count >= static_cast<int64_t>(kMaxSkills)) {
    return refuse("an agent keeps at most 100 skills: remove some first");
  }
  if (!db_.exec("INSERT INTO agent_skills(agent, name, summary, content) VALUES(?, ?, ?, ?) "
                "ON CONFLICT(agent, name) DO UPDATE SET summary = excluded.summary, "
                "content = excluded.content",
                {agent, n, summaryOf(text), text})) {
    return storageError(db_);
  }
  return std::nullopt;
}

Fail Settings::removeSkill(const std::string& agent, const std::string& name,
                           const ConfigContext& ctx) {
  for (const auto& s : ctx.builtinSkills) {
    if (s.name == name) return refuse(name + " is built in and cannot be removed");
  }
  if (!db_.exec("DELETE FROM agent_skills WHERE agent = ? AND name = ?", {agent, name})) {
    return storageError(db_);
  }
  if (db_.changes() == 0) return ApiError{404, "not_found", "no skill " + name};
  return std::nullopt;
}

// ---- connectors ---------------------------------------------------------------------

bool Settings::connectors(const std::string& agent, std::vector<ConnectorRow>& out) {
  // Lists connectors without their secrets: for the token and the grant, SQL only says whether
  // they are there. A row from here must not go to saveConnector(), which would store its empty
  // token, grant and query as NULL.
  out.clear();
  return db_.query(
      "SELECT name, url, approve, oauth, sealed IS NOT NULL, tools, error, query_sealed, "
      "oauth_sealed IS NOT NULL FROM agent_connectors WHERE agent = ? ORDER BY name",
      {agent}, [&](const Row& r) {
        ConnectorRow c{r.text(0), r.text(1), r.text(2), r.integer(3) != 0, r.integer(4) != 0};
        auto tools = ozcli::parseJSON(r.text(5));
        if (tools && tools->is_array()) {
          for (const json& t : *tools) {
            c.tools.push_back({ozcli::jsonString(t, "name"), ozcli::jsonString(t, "description"),
                               ozcli::jsonMemberOrNull(t, "inputSchema")});
          }
        }
        c.error = r.text(6);
        c.signedIn = c.oauth && r.integer(8) != 0;
        // The query's names are shown, so it is opened here too; only connector() keeps it.
        std::string query;
        c.shown = c.url;
        // NULL means that no query is sealed, and maskedQuery() gets the address alone. A query
        // that does not open is shown as ?***, and the reason takes the place of the row's error
        // in this result only; the database keeps its own.
        if (!r.isNull(7) && !vault_.unseal(queryContext(agent, c.name), r.text(7), query)) {
          c.shown += "?***";
          c.error =
              "its address's query does not open with this data folder's key: add the "
              "connector again";
        } else {
          c.shown = ozcli::maskedQuery(c.url + query);
        }
        out.push_back(std::move(c));
      });
}

bool Settings::connector(const std::string& agent, const std::string& name, ConnectorRow& out,
                         bool& found) {
  // Takes the row from connectors(), then reads the sealed columns of that one connector and opens
  // them. A name that does not exist returns true with found false.
  std::vector<ConnectorRow> all;
  found = false;
  if (!connectors(agent, all)) return false;
  for (auto& c : all) {
    if (c.name != name) continue;
    out = std::move(c);
    found = true;
  }
  if (!found) return true;
  std::string sealed, sealedQuery, sealedGrant;
  bool hasQuery = false;
  if (!db_.query("SELECT sealed, query_sealed, oauth_sealed FROM agent_connectors WHERE agent = ? "
                 "AND name = ?",
                 {agent, name}, [&](const Row& r) {
                   sealed = r.text(0);
                   sealedQuery = r.text(1);
                   hasQuery = !r.isNull(1);
                   sealedGrant = r.text(2);
                 })) {
    return false;
  }
  if (out.signedIn && !vault_.unseal(grantContext(agent, name), sealedGrant, out.grant)) {
    out.signedIn = false;
  }
  // A token that does not open (another data folder's key file) counts as none.
  if (out.hasKey && !vault_.unseal(connectorContext(agent, name), sealed, out.token)) {
    out.hasKey = false;
  }
  // The error that connectors() set for a query that does not open stays in out, so this empty
  // query can be told from none at all.
  if (hasQuery && !vault_.unseal(queryContext(agent, name), sealedQuery, out.query)) {
    out.query.clear();
  }
  return true;
}

// Stores the row whole: an empty grant, token or query becomes NULL and overwrites what was there.
// To change one field, start from connector(), which fills the secrets in. A seal that fails
// returns before the database is touched.
bool Settings::saveConnector(const std::string& agent, const ConnectorRow& c) {
  json tools = json::array();
  for (const auto& t : c.tools) {
    tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.schema}});
  }
  // Declared out here so that the sealed bytes still exist when exec() runs below.
  std::string s, q, g;
  Param sealed = nullptr, sealedQuery = nullptr, sealedGrant = nullptr;
  if (!c.grant.empty()) {
    if (!vault_.seal(grantContext(agent, c.name), c.grant, g)) return false;
    sealedGrant = Blob{g};
  }
  if (!c.token.empty()) {
    if (!vault_.seal(connectorContext(agent, c.name), c.token, s)) return false;
    sealed = Blob{s};
  }
  if (!c.query.empty()) {
    if (!vault_.seal(queryContext(agent, c.name), c.query, q)) return false;
    sealedQuery = Blob{q};
  }
  return db_.exec(
      "INSERT INTO agent_connectors(agent, name, url, approve, oauth, sealed, tools, error, "
      "query_sealed, oauth_sealed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(agent, name) "
      "DO UPDATE SET url = excluded.url, approve = excluded.approve, oauth = excluded.oauth, "
      "sealed = excluded.sealed, tools = excluded.tools, error = excluded.error, "
      "query_sealed = excluded.query_sealed, oauth_sealed = excluded.oauth_sealed",
      {agent, c.name, c.url, c.approve, int64_t{c.oauth}, sealed,
       ozcli::encodeJSON(tools, ozcli::JsonStyle::Compact), c.error, sealedQuery, sealedGrant});
}

// Changes only what a sign-in changes, and only on a row that exists and is marked oauth: a
// connector removed meanwhile is not brought back, and found is false. Grant and token are both
// replaced, an empty one by NULL, so two empty ones sign the connector out.
bool Settings::saveGrant(const std::string& agent, const std::string& name,
                         const std::string& grant, const std::string& token,
                         const std::string* error, bool& found) {
  std::string g, t;
  Param sealedGrant = nullptr, sealed = nullptr;
  if (!grant.empty()) {
    if (!vault_.seal(grantContext(agent, name), grant, g)) return false;
    sealedGrant = Blob{g};
  }
  if (!token.empty()) {
    if (!vault_.seal(connectorContext(agent, name), token, t)) return false;
    sealed = Blob{t};
  }
  Param why = nullptr;
  // A null error goes in as NULL and coalesce keeps the stored text; a given one replaces it.
  if (error) why = std::string_view(*error);
  if (!db_.exec("UPDATE agent_connectors SET oauth_sealed = ?, sealed = ?, error = "
                "coalesce(?, error) WHERE agent = ? AND name = ? AND oauth = 1",
                {sealedGrant, sealed, why, agent, name})) {
    return false;
  }
  found = db_.changes() > 0;
  return true;
}

// Looked up by agent, issuer and redirect address together. A client that does not open is
// reported as not found, and saveOauthClient() can then store a new one over it.
bool Settings::oauthClient(const std::string& agent, const std::string& issuer,
                           const std::string& redirectURI, std::string& client, bool& found) {
  std::string sealed;
  found = false;
  if (!db_.query("SELECT sealed FROM agent_oauth_clients WHERE agent = ? AND issuer = ? AND "
                 "redirect_uri = ?",
                 {agent, issuer, redirectURI}, [&](const Row& r) {
                   sealed = r.text(0);
                   found = true;
                 })) {
    return false;
  }
  if (found && !vault_.unseal(clientContext(agent, issuer, redirectURI), sealed, client)) {
    found = false;
  }
  return true;
}

bool Settings::saveOauthClient(const std::string& agent, const std::string& issuer,
                               const std::string& redirectURI, const std::string& client) {
  std::string sealed;
  if (!vault_.seal(clientContext(agent, issuer, redirectURI), client, sealed)) return false;
  return db_.exec(
      "INSERT INTO agent_oauth_clients(agent, issuer, redirect_uri, sealed) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(agent, issuer, redirect_uri) DO UPDATE SET sealed = excluded.sealed",
      {agent, issuer, redirectURI, Blob{sealed}});
}

// The token, grant and query go with the row; OAuth clients are in a table of their own and stay.
bool Settings::removeConnector(const std::string& agent, const std::string& name, bool& found) {
  if (!db_.exec("DELETE FROM agent_connectors WHERE agent = ? AND name = ?", {agent, name})) {
    return false;
  }
  found = db_.changes() > 0;
  return true;
}

// Moves the query or fragment of addresses still held in clear into query_sealed. Rows done before
// have that column set and are not selected, so a second run finds nothing to do and returns
// early.
bool Settings::sealConnectorQueries(int& moved) {
  moved = 0;
  struct Clear {
    std::string agent, name, url;
  };
  std::vector<Clear> rows;
  if (!db_.query("SELECT agent, name, url FROM agent_connectors WHERE query_sealed IS NULL AND "
                 "(instr(url, '?') > 0 OR instr(url, '#') > 0)",
                 {}, [&](const Row& r) {
                   rows.push_back({r.text(0), r.text(1), r.text(2)});
                 })) {
    return false;
  }
  if (rows.empty()) return true;
  // The clear text is overwritten, not only let go: in the file and, after the
  // checkpoint, in the write-ahead log.
  if (!db_.script("PRAGMA secure_delete=ON;")) return false;
  // The Tx lives only in this lambda, so it is over before the checkpoint, which SQLite does not
  // run inside a transaction. Leaving the lambda and not the function lets a failure still reach
  // the line that turns secure_delete off.
  bool ok = [&] {
    Tx tx(db_);
    if (!tx.ok()) return false;
    for (const auto& c : rows) {
      // connectors() joins the two again with nothing between them, so query has to carry its own
      // ? or #.
      auto [base, query] = ozcli::splitQuery(c.url);
      std::string sealed;
      if (!vault_.seal(queryContext(c.agent, c.name), query, sealed)) return false;
      if (!db_.exec("UPDATE agent_connectors SET url = ?, query_sealed = ? WHERE agent = ? AND "
                    "name = ?",
                    {base, Blob{sealed}, c.agent, c.name})) {
        return false;
      }
      ++moved;
    }
    return tx.commit();
  }();
  if (ok) db_.script("PRAGMA wal_checkpoint(TRUNCATE);");
  db_.script("PRAGMA secure_delete=OFF;");
  // The rows were counted before the commit, so after a failure the number would stand for changes
  // that were not kept.
  if (!ok) moved = 0;
  return ok;
}

}  // namespace ozmd::agent
