#pragma once
// An agent's configuration: the settings document, its model and service keys, and its
// skills. Keys are sealed with AES-256-GCM under a key kept in a file of the data folder
// (owner-only), so the database alone gives none away; no answer ever carries a key, only
// whether one is stored.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "storage/db.h"
#include "storage/secrets.h"

namespace ozmd::agent {

struct SkillRow {
  std::string name, summary, source, content;
  bool editable = true;
};

// What the settings document shows that the agent core knows.
struct ConfigContext {
  std::string version;
  std::vector<std::string> tools;       // names of the tools the agent has
  std::vector<SkillRow> builtinSkills;  // shown, not editable, not removable
};

// The model a reply uses: a provider the owner enabled, with its stored key.
struct ModelChoice {
  std::string provider, baseURL, model, key;
  std::string api;  // the LLM_API key: "chat", "responses", or "" to find out
};

// A provider row of the settings document.
struct ProviderState {
  std::string name, model, keyEnv, base;
  bool hasKey = false, enabled = false;
};

struct ConnectorTool {
  std::string name, description;
  json schema;  // the tool's inputSchema
};

// An MCP connector as stored: its address without the query, and its tools (or why it
// did not connect) as of its last connection. The query is sealed at rest like the token
// (it may carry a credential); both are filled only by connector(), and shown (the
// address with its query masked) is what answers and messages show instead.
struct ConnectorRow {
  std::string name, url, approve;
  bool oauth = false, hasKey = false;
  bool signedIn = false;  // an OAuth connector whose tokens are held
  std::string grant;      // those tokens (oauth::Grant as JSON); filled by connector() only
  std::vector<ConnectorTool> tools;
  std::string error, token;
  std::string query;  // "?QUERY#FRAGMENT" as given, or ""
  std::string shown;
  std::string address() const { return url + query; }  // where its requests go
};

inline constexpr size_t kMaxSkillChars = 16000;  // longer skills are cut
inline constexpr size_t kMaxSkills = 100;
inline constexpr size_t kMaxKeyBytes = 8192;

class Settings {
 public:
  Settings(Db& db, const KeyVault& vault) : db_(db), vault_(vault) {}
  Db& db() { return db_; }

  // What the routes change. A refusal says why; nothing is changed then.
  Fail saveSettings(const std::string& agent, const json& body);
  // out: the names saved and removed, and the names now kept (never a key).
  Fail keys(const std::string& agent, const json& body, json& out);
  Fail skill(const std::string& agent, const std::string& name, const ConfigContext& ctx,
             SkillRow& out);
  Fail addSkill(const std::string& agent, const json& body, const ConfigContext& ctx);
  Fail removeSkill(const std::string& agent, const std::string& name, const ConfigContext& ctx);

  // For the agent core.
  bool config(const std::string& agent, json& out);  // the defaults under what was saved
  bool key(const std::string& agent, const std::string& name, std::string& value, bool& found);
  bool keyNames(const std::string& agent, std::vector<std::string>& names);
  bool skills(const std::string& agent, std::vector<SkillRow>& out);  // without content
  // The first enabled provider (in the order of the provider rows) whose key and address
  // are there; found false when there is none.
  bool model(const std::string& agent, ModelChoice& out, bool& found);

  // Connectors, by name.
  bool connectors(const std::string& agent, std::vector<ConnectorRow>& out);
  bool connector(const std::string& agent, const std::string& name, ConnectorRow& out, bool& found);
  bool saveConnector(const std::string& agent, const ConnectorRow& c);  // adds or replaces
  bool removeConnector(const std::string& agent, const std::string& name, bool& found);
  // Keeps an OAuth connector's grant (oauth::Grant as JSON; "" forgets it) and the token
  // its requests send, with error as its state (nullptr: kept); found is false when it is
  // gone.
  bool saveGrant(const std::string& agent, const std::string& name, const std::string& grant,
                 const std::string& token, const std::string* error, bool& found);
  // The client registered with an authorization server for a redirect address (id,
  // secret, auth method as JSON), by agent; found false when there is none.
  bool oauthClient(const std::string& agent, const std::string& issuer,
                   const std::string& redirectURI, std::string& client, bool& found);
  bool saveOauthClient(const std::string& agent, const std::string& issuer,
                       const std::string& redirectURI, const std::string& client);
  // Seals the query of every connector of a database from before queries were sealed and
  // takes it out of the stored address; moved counts them. Run once at open.
  bool sealConnectorQueries(int& moved);

  // What GET /api/settings answers.
  bool document(const std::string& agent, const ConfigContext& ctx, json& out);

 private:
  bool providerStates(const std::string& agent, const json& config,
                      const std::vector<std::string>& keyNames, std::vector<ProviderState>& out);
  Db& db_;
  const KeyVault& vault_;
};

}  // namespace ozmd::agent
