#pragma once
// The agent's configuration as the client reads and changes it: the settings document
// (which every configuration command reads), the settings body built from KEY=VALUE
// pairs, boolean words, key names, skill names, and keeping a key or token out of what
// the agent may echo back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

struct zorProviderRow {
  std::string Name;
  std::string Model;
  std::string KeyEnv;  // the environment-style name of its key
  bool HasKey = false;
  bool Enabled = false;

  record toJSON() const;
};

struct zorConnectorRow {
  std::string Name;
  std::string URL;
  std::string Approve;  // "auto" or "ask"
  bool HasKey = false;
  bool OAuth = false;
  bool SignedIn = false;
  int64_t Tools = 0;  // how many tools it offers
  std::string Error;  // empty when connected
  // Written as null when the agent sent none.
  std::optional<std::vector<std::string>> ToolNames;
  // "connecting" while the agent connects in the background; read only, never shown.
  std::string State;

  record toJSON() const;
};

struct zorSkillRow {
  std::string Name;
  std::string Summary;
  std::string Source;

  record toJSON() const;
};

// The settings document. Keys are matched without regard to letter case; a member of
// the wrong type makes the whole document undecodable.
struct zorSettingsView {
  std::string Version;
  json Config = json::object();  // key by key, as the agent keeps it
  std::vector<zorProviderRow> Providers;
  std::vector<std::string> Active;   // the models in use, in order
  std::map<std::string, bool> Keys;  // key name -> a key is stored
  std::vector<zorConnectorRow> MCP;
  std::vector<zorSkillRow> Skills;
  std::vector<std::string> Tools;
  bool CanStoreKeys = false;

  // The document from the agent's bytes; out is untouched on failure.
  static Err decode(std::string_view raw, zorSettingsView& out);
  // The same, where a document that cannot be decoded counts as an empty one.
  static zorSettingsView decodeOrEmpty(std::string_view raw);

  // The key name meant by a provider or key name as typed: the key_env of the first
  // provider row of that name (letter case ignored, even when empty), else the fixed
  // service names (telegram, brave, llm_base_url, base_url, llm_model), else the name
  // itself when it is a key name (a capital, then 1 to 63 capitals, digits or "_"),
  // else "".
  std::string keyEnv(std::string_view name) const;
};

// "true", "yes", "on", "1" and "false", "no", "off", "0", letter case ignored; anything
// else is the error "%q is not true or false".
Err zorBool(std::string_view text, bool& out);

// The body of a settings change from KEY=VALUE pairs, every pair checked against the
// schema before anything is sent; a later pair for a key replaces an earlier one.
// VALUE @FILE is the file's trimmed content. The first bad pair is the error (exit 2, or
// 1 when a file cannot be read).
Err zorSettingsBody(const std::vector<std::string>& pairs, json& body);

// The name a skill file is added under: flagName when given, else the first
// "name:" line of the content, else the file's name without extension (the folder's
// name for SKILL.md); lower-cased.
std::string zorSkillName(std::string_view file, std::string_view content,
                         std::string_view flagName);

// Text with every occurrence of secret replaced, so that a key or token the agent
// echoes back in an error or a listing is not printed.
std::string withoutSecret(std::string text, std::string_view secret);
Err withoutSecret(Err e, std::string_view secret);

}  // namespace ozcli
