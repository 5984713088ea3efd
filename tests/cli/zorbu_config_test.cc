// The agent client's configuration commands (settings, keys, mcp, skills) against a fake
// agent: main paths, JSON forms, failures, nothing sent on a usage error, and keys and
// connector tokens kept out of every output, also when the agent echoes them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli.h"
#include "fake_agent.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Call;
using testing_support::CliTest;
using testing_support::FakeAgent;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::RunResult;
using testing_support::Terminal;

// Distinctive values, so that a leak into output can be found by a plain text search. Tests that
// need a secret use these constants rather than literals of their own.
const std::string kPassword = "pw-canary-Vd83kQz1";
const std::string kKey = "sk-canary-key-Jf72mWq4";
const std::string kToken = "tok-canary-Rn61pLs8";

// The settings document, with the agent's own spacing and key order.
const std::string kDoc = R"({"version": "1.4.2",
  "config": {"persona": "You are\n  a helpful   agent.", "owner": "Ada", "max_steps": 8,
             "desk": true, "suggestions": ["a", "b"], "greeting": "<hi> & welcome",
             "tools": {"browser": true}, "location": ")" +
                         std::string(100, 'L') + R"("},
  "providers": [
    {"name": "OpenRouter", "model": "x/y", "key_env": "OPENROUTER_API_KEY", "has_key": true, "enabled": true},
    {"name": "gemini", "model": "g-2", "key_env": "GEMINI_API_KEY", "has_key": true, "enabled": false},
    {"name": "groq", "model": "l3", "key_env": "GROQ_API_KEY", "has_key": false, "enabled": false}],
  "active": ["x/y", "g-2"],
  "keys": {"OPENROUTER_API_KEY": true, "BRAVE_API_KEY": true, "TELEGRAM_BOT_TOKEN": true, "GEMINI_API_KEY": true},
  "mcp": [], "skills": [], "tools": ["web_search", "browser"], "can_store_keys": true})";

// Fixture for the configuration commands. z() runs the client against agent_, which sits on the
// base class's peer_; tests script agent_ and then read what arrived from peer_. Every test starts
// with kDoc as the settings document and replaces it where another state is needed.
class Config : public CliTest {
 protected:
  // The secrets are registered before a test body can run the client. Members are built before
  // this body, so agent_ is ready to take the document.
  Config() {
    canary(kPassword);
    canary(kKey, Kept::Never);
    canary(kToken, Kept::Never);
    agent_.settings(kDoc);
  }

  // zorbu acting on the fake agent through $ZORBU_URL and $ZORBU_PASSWORD.
  RunResult z(const std::vector<std::string>& args, std::optional<std::string> input = {},
              fs::path cwd = {}) {
    return zorbu(args, call(std::move(input), std::move(cwd)));
  }
  // Kept apart from z() because the terminal test needs the same environment without going through
  // zorbu(). Both arguments are taken by value and moved into the Call.
  Call call(std::optional<std::string> input = {}, fs::path cwd = {}) const {
    return Call{.env = {{"ZORBU_URL", agent_.url()}, {"ZORBU_PASSWORD", kPassword}},
                .input = std::move(input),
                .cwd = std::move(cwd)};
  }
  // The client's name for an agent known only by its URL, built from the port, which is why it
  // cannot be a constant.
  std::string name() const { return "local-" + std::to_string(peer_.port()); }

  // Runs args as text and with --json and checks the failure in both forms.
  void expectFailure(const std::vector<std::string>& args, int code, const std::string& msg,
                     const std::string& hint, std::optional<std::string> input = {}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The input is passed as a copy, so the JSON run below reads the same stdin. The command runs
    // twice, so a scripted failure has to hold for both runs.
    RunResult r = z(args, input);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + msg + "\nhint: " + hint + "\n");
    std::vector<std::string> withJSON = args;
    withJSON.push_back("--json");
    r = z(withJSON, input);
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.err, "");
    // With --json the failure moves to stdout as one compact line with sorted keys, and stderr
    // stays empty. Successful results are indented instead.
    EXPECT_EQ(r.out,
              json({{"ok", false}, {"error", msg}, {"exit", code}, {"hint", hint}}).dump() + "\n");
  }

  // The requests other than the settings document's GET.
  std::vector<PeerRequest> changes() const {
    // Commands such as keys read the settings document before they act. Dropping those reads lets
    // a test claim that nothing was changed without claiming that nothing was sent.
    std::vector<PeerRequest> out;
    for (auto& r : peer_.requests()) {
      if (!(r.method == "GET" && r.path == "/api/settings")) out.push_back(r);
    }
    return out;
  }

  FakeAgent agent_{peer_, kPassword};
};

// Pads the key to 18 columns and adds one space, so values start at column 19: "desk" gets 14 + 1
// spaces. The size check matters because 18 - key.size() is unsigned and would wrap for a longer
// key.
std::string row(const std::string& key, const std::string& value) {
  return key + std::string(key.size() < 18 ? 18 - key.size() : 0, ' ') + " " + value + "\n";
}

// ---- settings ------------------------------------------------------------------------------

TEST_F(Config, SettingsListsTheConfigurationInKeyOrder) {
  // Rows follow the sorted config keys, and the active models, which come from the document's top
  // level, close the list. Values are put on one line: runs of white space in persona shrink to
  // one space, lists and objects become compact JSON, and the 100 L of location are cut to 89 plus
  // the ellipsis, 90 characters.
  const std::string want = row("desk", "true") + row("greeting", "<hi> & welcome") +
                           row("location", std::string(89, 'L') + "\u2026") +
                           row("max_steps", "8") + row("owner", "Ada") +
                           row("persona", "You are a helpful agent.") +
                           row("suggestions", R"(["a","b"])") +
                           row("tools", R"({"browser":true})") + row("active models", "x/y, g-2");
  // Only the first element names its type; the braced lists after it are converted to the same
  // type.
  for (auto args : {std::vector<std::string>{"settings"},
                    {"settings", "get"},
                    {"settings", "ls"},
                    {"settings", "show"}}) {
    RunResult r = z(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, want) << args.back();
    EXPECT_EQ(r.err, "");
  }
  auto got = peer_.requests("GET", "/api/settings");
  // An assertion and not an expectation, because got[0] would read past the end of an empty list.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].header("Authorization"), "Bearer " + kPassword);

  // The agent's document byte for byte, and one line feed.
  RunResult r = z({"settings", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kDoc + "\n");

  // An empty active list still prints its line.
  agent_.settings(R"({"config":{},"active":[]})");
  EXPECT_EQ(z({"settings"}).out, row("active models", ""));
}

TEST_F(Config, SettingsGetOneKey) {
  // "text" is the expected stdout of the plain form and "value" what --json wraps in an object
  // under the key.
  struct Case {
    const char* key;
    std::string text;
    json value;
  } cases[] = {
      {"persona", "You are\n  a helpful   agent.\n", "You are\n  a helpful   agent."},
      {"max_steps", "8\n", 8},
      {"suggestions", "[\n  \"a\",\n  \"b\"\n]\n", json::array({"a", "b"})},
      {"version", "1.4.2\n", "1.4.2"},  // the document's top level
      {"active", "[\n  \"x/y\",\n  \"g-2\"\n]\n", json::array({"x/y", "g-2"})},
      {"tools", "{\n  \"browser\": true\n}\n", {{"browser", true}}},  // config wins
      {"can_store_keys", "true\n", true},
  };
  // A string prints raw with its own line feeds, other values as indented JSON. "tools" exists
  // twice in kDoc, as an object in config and as a list at the top level, and the object is the
  // one printed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    RunResult r = z({"settings", "get", c.key});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.text);
    r = z({"settings", "get", c.key, "--json"});
    EXPECT_EQ(json::parse(r.out), json({{c.key, c.value}}));
  }
  expectFailure({"settings", "get", "nosuch"}, 4, "no setting nosuch",
                "see them all with `zorbu settings`");
  // Lookup is case-sensitive here, unlike in set, which takes Tools.Browser for tools.browser.
  expectFailure({"settings", "get", "Persona"}, 4, "no setting Persona",
                "see them all with `zorbu settings`");
}

TEST_F(Config, SettingsSetSendsTheCheckedBody) {
  // The answer is the same whatever was sent, so the names in "Saved ..." can only match the cases
  // below if they come from the request. "models", for one, is not in this answer.
  agent_.on("POST", "/api/settings", [](const PeerRequest&, PeerAnswer& a) {
    a.body = R"({"version":"1.4.2","config":{"desk":true,"tools":{"browser":false}}})";
  });
  // Pairs become typed JSON before they are sent. YES and off turn into booleans, a dotted key
  // into a nested object, and the key loses its capitals while the value NAME keeps them. "a|
  // b||c" is split at the bars, trimmed and stripped of empty parts, giving a, b, c, and an empty
  // "providers=" gives an empty list.
  struct Case {
    std::vector<std::string> pairs;
    json body;
    std::string saved;
  } cases[] = {
      {{"desk=YES", "tools.browser=off"},
       {{"desk", true}, {"tools", {{"browser", false}}}},
       "Saved desk, tools.\n"},
      {{"Tools.Browser=off", "models.openrouter=NAME"},
       {{"models", {{"openrouter", "NAME"}}}, {"tools", {{"browser", false}}}},
       "Saved models, tools.\n"},
      {{"max_steps=20", "suggestions=a| b||c", "providers="},
       {{"max_steps", 20}, {"suggestions", {"a", "b", "c"}}, {"providers", json::array()}},
       "Saved max_steps, providers, suggestions.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved);
    std::vector<std::string> args{"settings", "set"};
    args.insert(args.end(), c.pairs.begin(), c.pairs.end());
    // Earlier cases have posted too, so each one checks that exactly one request was added.
    size_t before = peer_.requests("POST", "/api/settings").size();
    RunResult r = z(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.saved);
    auto sent = peer_.requests("POST", "/api/settings");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back().body), c.body);
    EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
  }
  RunResult r = z({"settings", "set", "desk=1", "--json"});
  // The JSON form prints the config from the agent's answer, not the pairs that were sent: "tools"
  // appears although only desk was set.
  EXPECT_EQ(r.out, "{\n  \"desk\": true,\n  \"tools\": {\n    \"browser\": false\n  }\n}\n");

  // An answer that is no settings document does not fail what was saved.
  agent_.answer("POST", "/api/settings", 200, "saved");
  r = z({"settings", "set", "desk=0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Saved desk.\n");
  r = z({"settings", "set", "desk=0", "--json"});
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(Config, SettingsValueFromAFile) {
  agent_.answer("POST", "/api/settings", 200, R"({"config":{}})");
  // The white space around the text is there to be trimmed: only "Be brief." may reach the agent.
  testing_support::writeFile(cli_.work() / "persona.txt", "\n  Be brief.\n\n");
  // The path after @ is relative, so the client has to run in the directory that holds the file.
  RunResult r = z({"settings", "set", "persona=@persona.txt"}, {}, cli_.work());
  EXPECT_EQ(r.code, 0) << r.err;
  // at(0) throws when no request arrived, which fails the test instead of reading past the end.
  EXPECT_EQ(json::parse(peer_.requests("POST", "/api/settings").at(0).body),
            json({{"persona", "Be brief."}}));

  r = z({"settings", "set", "persona=@nosuch.txt"}, {}, cli_.work());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(
      r.err,
      "error: open nosuch.txt: no such file or directory\nhint: VALUE @FILE reads that file\n");
  // Still the one request from the first half: the unreadable file stopped the command before it
  // sent anything.
  EXPECT_EQ(peer_.requests("POST", "/api/settings").size(), 1u);
}

// Every refusal before anything is sent, as text and as JSON.
TEST_F(Config, SettingsRefusalsSendNothing) {
  const std::string usage =
      "usage: zorbu settings [get [KEY] | set K=V...] (more: zorbu help settings)";
  const std::string settable =
      "settable: owner, persona, greeting, location, suggestions, max_steps, browser_approve, "
      "desk, providers, models.P, tools.T";
  // Most refusals point to the usage line, while an unknown name gets the list of settable ones.
  // In "desk=true tools=true" the first pair is valid, but the bad second one stops the whole
  // command, so nothing is half saved. 0 and 21 lie just outside the limits of max_steps, and Auto
  // shows that the approve mode is case-sensitive.
  struct Case {
    std::vector<std::string> args;
    std::string msg, hint;
  } cases[] = {
      {{"settings", "set"}, "give KEY=VALUE pairs, e.g. zorbu settings set desk=false", usage},
      {{"settings", "set", "desk"}, "use KEY=VALUE, e.g. desk=false", usage},
      {{"settings", "set", "desk=true", "tools=true"}, "unknown setting tools", settable},
      {{"settings", "set", "max_steps=0"}, "max_steps must be a number from 1 to 20", usage},
      {{"settings", "set", "max_steps=21"}, "max_steps must be a number from 1 to 20", usage},
      {{"settings", "set", "max_steps=x"}, "max_steps must be a number from 1 to 20", usage},
      {{"settings", "set", "browser_approve=Auto"}, "browser_approve must be auto or ask", usage},
      {{"settings", "set", "tools.browser=maybe"},
       "tools.browser: \"maybe\" is not true or false",
       usage},
      {{"settings", "put", "desk=true"},
       "use: zorbu settings [get [KEY] | set KEY=VALUE...]",
       usage},
  };
  for (const auto& c : cases) expectFailure(c.args, 2, c.msg, c.hint);
  // Stricter than changes(): even the settings document must not be fetched for a command that is
  // wrong in itself.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(Config, SettingsAgentFailures) {
  // A document that does not decode into the settings view.
  agent_.settings(R"({"version":"1","providers":"none"})");
  // One field of the wrong type spoils the whole document. Reading the intact "version" fails as
  // well, and so does --json, although it would otherwise print the document as received.
  RunResult r = z({"settings"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("providers"), std::string::npos) << r.err;
  EXPECT_EQ(z({"settings", "get", "version"}).code, 1);
  EXPECT_EQ(z({"settings", "--json"}).code, 1);

  agent_.answer("POST", "/api/settings", 400, R"({"error":"persona too long"})");
  expectFailure({"settings", "set", "persona=x"}, 1, "HTTP 400 persona too long",
                "see `zorbu help settings`");

  // Only the agent's side changes. The client keeps sending kPassword from its environment and is
  // turned away with exit code 3.
  agent_.setPassword("pw-changed");
  expectFailure({"settings"}, 3, name() + " did not accept the password",
                "run `zorbu login " + agent_.url() + "`");
}

// ---- keys ------------------------------------------------------------------------------------

TEST_F(Config, KeysListsProvidersAndOtherKeys) {
  RunResult r = z({"keys"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The state comes from two flags: enabled gives "on", a key without enabled gives "key set,
  // off", and neither gives "no key". The last line leaves out keys that belong to a listed
  // provider, so only the Telegram and Brave ones remain of the four in kDoc.
  EXPECT_EQ(r.out,
            "OpenRouter  on            x/y\n"
            "gemini      key set, off  g-2\n"
            "groq        no key        l3\n"
            "also set: TELEGRAM_BOT_TOKEN, BRAVE_API_KEY\n");
  EXPECT_EQ(z({"keys", "list"}).out, r.out);
  r = z({"keys", "ls", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::parse(r.out), json::parse(R"({
    "active": ["x/y", "g-2"],
    "keys": {"BRAVE_API_KEY": true, "GEMINI_API_KEY": true, "OPENROUTER_API_KEY": true,
             "TELEGRAM_BOT_TOKEN": true},
    "providers": [
      {"name": "OpenRouter", "model": "x/y", "key_env": "OPENROUTER_API_KEY", "has_key": true, "enabled": true},
      {"name": "gemini", "model": "g-2", "key_env": "GEMINI_API_KEY", "has_key": true, "enabled": false},
      {"name": "groq", "model": "l3", "key_env": "GROQ_API_KEY", "has_key": false, "enabled": false}]})"));
  // Comparing parsed JSON ignores the order of fields, so the order is checked on the raw text.
  EXPECT_NE(r.out.find("\"name\": \"OpenRouter\",\n      \"model\""), std::string::npos)
      << "row fields in their order";

  // A name whose value is false counts as not set and is left out of the text, while the JSON form
  // still shows it.
  agent_.settings(R"({"keys":{"BRAVE_API_KEY":true,"TELEGRAM_BOT_TOKEN":false}})");
  EXPECT_EQ(z({"keys"}).out, "also set: BRAVE_API_KEY\n");
  r = z({"keys", "--json"});
  // Lists that the document lacks come out as [] and not as null or missing fields.
  EXPECT_EQ(json::parse(r.out),
            json::parse(R"({"active":[],"keys":{"BRAVE_API_KEY":true,"TELEGRAM_BOT_TOKEN":false},)"
                        R"("providers":[]})"));
  agent_.settings("{}");
  EXPECT_EQ(z({"keys"}).out, "");
}

TEST_F(Config, KeysSetSendsTheKeyAndNeverShowsIt) {
  agent_.answer("POST", "/api/keys", 200, R"({"ok":true})");
  // Four ways to hand over the key, and one variable name that is not a known provider. Provider
  // names ignore case, as OPENROUTER and Base_URL show, and the spaces and "\r\n" around the piped
  // key must not become part of it.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string keyName;
  } cases[] = {
      {"argument", {"keys", "set", "openrouter", kKey}, std::nullopt, "OPENROUTER_API_KEY"},
      {"- reads stdin", {"keys", "set", "OPENROUTER", "-"}, kKey + "\n", "OPENROUTER_API_KEY"},
      {"no key reads stdin",
       {"keys", "add", "telegram"},
       "  " + kKey + "\r\n",
       "TELEGRAM_BOT_TOKEN"},
      {"empty key reads stdin", {"keys", "set", "Base_URL", ""}, kKey, "LLM_BASE_URL"},
      {"an env name", {"keys", "set", "MY_API_KEY", kKey}, std::nullopt, "MY_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case posts twice, as text and with --json, so the count is taken anew every time.
    size_t before = peer_.requests("POST", "/api/keys").size();
    RunResult r = z(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved " + c.keyName + " (stored encrypted by OZM).\n");
    EXPECT_EQ(r.err, "");
    auto sent = peer_.requests("POST", "/api/keys");
    ASSERT_EQ(sent.size(), before + 1);
    // The body holds the resolved variable name, not the provider as typed, and the key without
    // the white space around it.
    EXPECT_EQ(json::parse(sent.back().body), json({{"set", {{c.keyName, kKey}}}}));

    std::vector<std::string> withJSON = c.args;
    withJSON.push_back("--json");
    r = z(withJSON, c.input);
    EXPECT_EQ(r.out, "{\n  \"key\": \"" + c.keyName + "\",\n  \"set\": true\n}\n");
  }

  RunResult r = z({"keys", "rm", "telegram"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed TELEGRAM_BOT_TOKEN.\n");
  // Removal uses the same endpoint, with a list of names under "unset" in place of the "set"
  // object.
  EXPECT_EQ(json::parse(peer_.requests("POST", "/api/keys").back().body),
            json({{"unset", {"TELEGRAM_BOT_TOKEN"}}}));
  r = z({"keys", "unset", "openrouter", "--json"});
  EXPECT_EQ(json::parse(r.out), json({{"key", "OPENROUTER_API_KEY"}, {"set", false}}));
}

TEST_F(Config, KeysRefusalsSendNoKey) {
  const std::string usage =
      "usage: zorbu keys [ls | set PROVIDER [KEY|-] | rm P] (more: zorbu help keys)";
  const std::string unknownHint =
      "use openrouter, gemini, groq, anthropic, openai, custom, telegram, brave, or an env name "
      "like MY_API_KEY";
  // The example in the first three messages repeats the verb that was typed: set, add or rm.
  // my_api_key is refused although MY_API_KEY is accepted, so the capitals are what marks a
  // variable name. A key of white space only counts as no key once it is trimmed.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string msg, hint;
  } cases[] = {
      {{"keys", "set"}, kKey, "give a provider, e.g. zorbu keys set openrouter", usage},
      {{"keys", "add", ""}, kKey, "give a provider, e.g. zorbu keys add openrouter", usage},
      {{"keys", "rm"}, {}, "give a provider, e.g. zorbu keys rm openrouter", usage},
      {{"keys", "set", "my_api_key", kKey}, {}, "unknown provider my_api_key", unknownHint},
      {{"keys", "rm", "X"}, {}, "unknown provider X", unknownHint},
      {{"keys", "set", "openrouter"},
       std::nullopt,
       "nothing on stdin, and no terminal to ask on",
       "pipe it in: echo \"$KEY\" | zorbu keys set openrouter -"},
      {{"keys", "set", "openrouter", "-"}, " \n", "no key given", usage},
      {{"keys", "show"}, {}, "use: zorbu keys [ls | set PROVIDER [KEY|-] | rm PROVIDER]", usage},
  };
  for (const auto& c : cases) expectFailure(c.args, 2, c.msg, c.hint, c.input);
  // Uses changes() because a fetch of the settings document is allowed here; a request that
  // carries or removes a key is not.
  EXPECT_TRUE(changes().empty());

  // Even set needs a readable settings document, and stops before its request.
  agent_.settings("[]");
  // The document is an array where an object is expected, so the command ends before its POST even
  // though the provider and key are fine.
  RunResult r = z({"keys", "set", "openrouter", kKey});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(changes().empty());
}

TEST_F(Config, KeysAnAgentThatQuotesTheKeyInItsRefusal) {
  // Sends the request body back inside the error, so the key returns to the client by way of the
  // agent.
  agent_.on("POST", "/api/keys", [](const PeerRequest& r, PeerAnswer& a) {
    a.status = 400;
    a.body = json({{"error", "rejected " + r.body}}).dump();
  });
  RunResult r = z({"keys", "set", "openrouter", "-"}, kKey);
  EXPECT_EQ(r.code, 1);
  // The key is masked and the rest of the agent's message stays readable, so the user still learns
  // why the request was rejected.
  EXPECT_EQ(r.err,
            "error: HTTP 400 rejected {\"set\":{\"OPENROUTER_API_KEY\":\"***\"}}\nhint: see "
            "`zorbu help keys`\n");
  r = z({"keys", "set", "openrouter", "-", "--json"}, kKey);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json::parse(r.out)["error"],
            "HTTP 400 rejected {\"set\":{\"OPENROUTER_API_KEY\":\"***\"}}");
}

// keys set run by a shell on a pseudo-terminal; the shell prints the terminal's
// settings afterwards, so that the echo setting the program left is on screen.
TEST_F(Config, KeysSetPromptsWithoutEcho) {
  agent_.answer("POST", "/api/keys", 200, "{}");
  // With sh -c the first argument after the script becomes $0, which hands over the binary's path
  // without quoting it into the script. The exit code is printed at once, before stty can replace
  // $?.
  std::string script = "\"$0\" keys set openrouter; echo \"exit=$?\"; stty -a";
  Terminal t({"/bin/sh", "-c", script, testing_support::zorbuBinary().string()}, options(call()));
  const std::string prompt = "Key for openrouter (OPENROUTER_API_KEY): ";
  // The key is typed only once the prompt is on screen; sent earlier, it could be echoed while the
  // terminal still had echo on.
  ASSERT_TRUE(t.waitFor(prompt)) << t.screen();
  t.type(kKey + "\r");
  ASSERT_TRUE(t.waitFor("exit=")) << t.screen();
  // Seeing "exit=" is not enough, since stty prints after it. Waiting for the shell to finish
  // makes the screen complete.
  t.wait();
  std::string screen = t.screen();
  expectClean(screen);  // the typed key is not on the screen
  EXPECT_NE(screen.find(prompt + "\nSaved OPENROUTER_API_KEY (stored encrypted by OZM).\nexit=0"),
            std::string::npos)
      << screen;
  // Starts at "exit=" to read only what followed the client's run. Whole words are compared
  // because stty also prints settings such as echoe and echok, which a substring search would take
  // for echo.
  std::istringstream words(screen.substr(screen.find("exit=")));
  bool echo = false;
  for (std::string w; words >> w;) {
    if (w == "echo") echo = true;
    if (w == "-echo") echo = false;
  }
  EXPECT_TRUE(echo) << "echo is back on: " << screen;
  EXPECT_EQ(json::parse(peer_.requests("POST", "/api/keys").at(0).body),
            json({{"set", {{"OPENROUTER_API_KEY", kKey}}}}));
}

// ---- mcp ---------------------------------------------------------------------------------------

const std::string kConnectors = R"({"mcp": [
  {"name": "github", "url": "https://mcp.example/gh", "approve": "ask", "has_key": true,
   "oauth": false, "signed_in": false, "tools": 3, "error": "", "tool_names": ["a", "b", "c"]},
  {"name": "notes", "url": "https://notes.example/mcp", "approve": "auto", "oauth": true,
   "signed_in": false, "tools": 0},
  {"name": "broken", "url": "http://10.0.0.1/mcp", "approve": "ask", "error": "dial tcp:\n  connection refused after a long wait that goes on and on and on"}]})";

TEST_F(Config, MCPListsConnectorsWithTheirState) {
  RunResult r = z({"mcp"});
  EXPECT_EQ(r.code, 0);
  // kDoc has an empty connector list. The text form answers with advice, while --json gives the
  // empty list to scripts.
  EXPECT_EQ(r.out, "No connectors. Add one: zorbu mcp add NAME https://...\n");
  EXPECT_EQ(z({"mcp", "ls", "--json"}).out, "{\n  \"mcp\": []\n}\n");

  agent_.settings(kConnectors);
  r = z({"mcp", "list"});
  EXPECT_EQ(r.code, 0);
  // Each connector takes two lines, the second being its state. A tool count is shown for one that
  // works, the sign-in note for OAuth without a sign-in, and otherwise the error. The error is put
  // on one line and cut to 59 characters plus the ellipsis.
  EXPECT_EQ(r.out,
            "github           ask   https://mcp.example/gh\n"
            "    3 tools\n"
            "notes            auto  https://notes.example/mcp\n"
            "    needs sign-in in the web page (Settings > Connectors)\n"
            "broken           ask   http://10.0.0.1/mcp\n"
            "    error: dial tcp: connection refused after a long wait that goes on\u2026\n");
  r = z({"mcp", "--json"});
  json rows = json::parse(r.out)["mcp"];
  ASSERT_EQ(rows.size(), 3u);
  // Rows are filled in, not passed through: the agent left out has_key, error and tool_names for
  // this connector, and they appear as false, "" and null.
  EXPECT_EQ(rows[1], json::parse(R"({"name":"notes","url":"https://notes.example/mcp",
    "approve":"auto","has_key":false,"oauth":true,"signed_in":false,"tools":0,"error":"",
    "tool_names":null})"));
  EXPECT_EQ(rows[0]["tool_names"], json({"a", "b", "c"}));

  // A document that does not decode lists nothing.
  agent_.settings(R"({"mcp":"x"})");
  EXPECT_EQ(z({"mcp"}).out, "No connectors. Add one: zorbu mcp add NAME https://...\n");
}

TEST_F(Config, MCPAddSendsTheConnector) {
  // Builds its answer from the request, so the printed row proves what was sent. has_key is true
  // only when a key came along, and the token itself is not sent back.
  agent_.on("POST", "/api/mcp", [](const PeerRequest& r, PeerAnswer& a) {
    json sent = json::parse(r.body);
    a.body = json({{"mcp",
                    {{{"name", sent["name"]},
                      {"url", sent["url"]},
                      {"approve", sent["approve"]},
                      {"has_key", !sent["key"].get<std::string>().empty()},
                      {"oauth", sent["oauth"]},
                      {"signed_in", true},
                      {"tools", 2}}}}})
                 .dump();
  });
  // Approval defaults to "ask" and --auto changes it. In the last case "--token=x" is overridden
  // by the later "--token -", so the key is the line from stdin without its line feed.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    json body;
  } cases[] = {
      {"plain",
       {"mcp", "add", "gh", "https://mcp.example/gh"},
       std::nullopt,
       {{"approve", "ask"},
        {"key", ""},
        {"name", "gh"},
        {"oauth", false},
        {"url", "https://mcp.example/gh"}}},
      {"--auto and a token",
       {"mcp", "add", "gh", "https://mcp.example/gh", "--auto", "--token", kToken},
       std::nullopt,
       {{"approve", "auto"},
        {"key", kToken},
        {"name", "gh"},
        {"oauth", false},
        {"url", "https://mcp.example/gh"}}},
      {"--token - reads stdin, the last --token counts",
       {"mcp", "add", "gh", "https://mcp.example/gh", "--token=x", "--token", "-", "--oauth"},
       kToken + "\n",
       {{"approve", "ask"},
        {"key", kToken},
        {"name", "gh"},
        {"oauth", true},
        {"url", "https://mcp.example/gh"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = peer_.requests("POST", "/api/mcp").size();
    RunResult r = z(c.args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    // The progress line goes to stderr, which leaves stdout to the connector's row.
    EXPECT_EQ(r.err, "connecting to https://mcp.example/gh\u2026\n");
    // The approval column is six wide, so "ask" gets three spaces and "auto" two.
    std::string approve = c.body["approve"];
    EXPECT_EQ(r.out, "gh               " + approve + std::string(6 - approve.size(), ' ') +
                         "https://mcp.example/gh\n    2 tools\n");
    auto sent = peer_.requests("POST", "/api/mcp");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back().body), c.body);
    // Parsed bodies compare equal in whatever order their keys come, so the raw text is checked
    // for its first key.
    EXPECT_EQ(sent.back().body.find("{\"approve\""), 0u) << "keys in sorted order";
  }
  std::vector<std::string> args{"mcp", "add", "gh", "https://mcp.example/gh", "--json"};
  RunResult r = z(args);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["mcp"][0]["tools"], 2);
  // Swaps --json for -q in the same command: both silence the progress line.
  args.back() = "-q";
  EXPECT_EQ(z(args).err, "");
}

TEST_F(Config, MCPAddThatDidNotConnect) {
  // The agent saved it but could not connect; its error quotes the token it was given.
  agent_.on("POST", "/api/mcp", [](const PeerRequest& r, PeerAnswer& a) {
    json sent = json::parse(r.body);
    std::string error = "401 from server: bad token " + sent["key"].get<std::string>() + "\n" +
                        std::string(200, 'x');
    // The first row has an error of its own. The client has to find its connector by name, not
    // take the first row or the first error.
    a.body = json({{"mcp",
                    {{{"name", "other"}, {"error", "unrelated"}},
                     {{"name", sent["name"]},
                      {"url", sent["url"]},
                      {"approve", "ask"},
                      {"oauth", sent["oauth"]},
                      {"error", error}}}}})
                 .dump();
  });
  // The token is taken out before the error is cut to 160 characters.
  const std::string shown = "401 from server: bad token *** " + std::string(128, 'x') + "\u2026";
  RunResult r = z({"mcp", "add", "gh", "https://mcp.example/gh", "--token", kToken});
  // The connector was saved, yet the exit code is 1, so that a script notices it cannot be used.
  // The hint explains that adding it again replaces it.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "connecting to https://mcp.example/gh\u2026\nerror: saved gh, but it did not "
            "connect: " +
                shown +
                "\nhint: check the URL and token, then add it again (same NAME replaces "
                "it), or `zorbu mcp rm gh`\n");
  r = z({"mcp", "add", "gh", "https://mcp.example/gh", "--token", kToken, "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(json::parse(r.out)["error"], "saved gh, but it did not connect: " + shown);

  // An OAuth connector with an error is listed with it instead.
  r = z({"mcp", "add", "gh", "https://mcp.example/gh", "--oauth", "--token", "-"}, kToken);
  // With --oauth the error does not fail the command: the row is printed on stdout with exit code
  // 0, and the token is masked there too.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("gh               ask   https://mcp.example/gh\n    error: 401 from "
                       "server: bad token *** xxx"),
            std::string::npos)
      << r.out;
  r = z({"mcp", "add", "gh", "https://mcp.example/gh", "--oauth", "--token", kToken, "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("bad token ***"), std::string::npos);
}

// An agent that connects in the background answers with the connector connecting: add
// reads the settings until the outcome is there and shows it as if it came at once.
TEST_F(Config, MCPAddWaitsForTheOutcome) {
  // Shared by the POST answer and the reads that follow, so "connecting" is what the client sees
  // until a case's outcome is laid over it.
  json connecting = {{"name", "gh"},     {"url", "https://mcp.example/gh"},
                     {"approve", "ask"}, {"tools", 0},
                     {"error", ""},      {"state", "connecting"}};
  agent_.on("POST", "/api/mcp", [&](const PeerRequest&, PeerAnswer& a) {
    a.body = json({{"mcp", {connecting}}}).dump();
  });
  // "outcome" holds only the fields that change. "err" leaves out the progress line, which both
  // cases print first.
  struct Case {
    json outcome;
    int code;
    std::string out, err;
  } cases[] = {
      {{{"tools", 2}, {"state", "connected"}},
       0,
       "gh               ask   https://mcp.example/gh\n    2 tools\n",
       ""},
      {{{"error", "refused the token"}, {"state", "error"}},
       1,
       "",
       "error: saved gh, but it did not connect: refused the token\nhint: check the URL and "
       "token, then add it again (same NAME replaces it), or `zorbu mcp rm gh`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome.dump());
    int reads = 0;
    agent_.on("GET", "/api/settings", [&](const PeerRequest&, PeerAnswer& a) {
      json row = connecting;
      // The first two reads still say "connecting" and the third brings the outcome. update()
      // overwrites only the fields named there, so name, URL and approval stay as they were.
      if (++reads > 2) row.update(c.outcome);
      a.body = json({{"mcp", {row}}}).dump();
    });
    RunResult r = z({"mcp", "add", "gh", "https://mcp.example/gh"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "connecting to https://mcp.example/gh\u2026\n" + c.err);
    // Exactly three reads: the client went on past two unfinished answers and stopped at the first
    // finished one.
    EXPECT_EQ(reads, 3);
  }
}

TEST_F(Config, MCPRemoveAndRefusals) {
  agent_.on("DELETE", "/api/mcp/*",
            [](const PeerRequest&, PeerAnswer& a) { a.body = R"({"mcp":[]})"; });
  RunResult r = z({"mcp", "rm", "my srv/1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No connectors. Add one: zorbu mcp add NAME https://...\n");
  auto sent = peer_.requests("DELETE", "/api/mcp/my srv/1");
  ASSERT_EQ(sent.size(), 1u);
  // The request is found by its decoded path, and the raw target shows how the name was escaped.
  // In a path the space becomes %20, and the slash %2F, so the name stays one segment.
  EXPECT_EQ(sent[0].target, "/api/mcp/my%20srv%2F1");
  EXPECT_EQ(z({"mcp", "remove", "x", "--json"}).out, "{\n  \"mcp\": []\n}\n");

  const std::string usage =
      "usage: zorbu mcp [ls | add NAME URL [--token T] | rm NAME] (more: zorbu help mcp)";
  // The two removals above did reach the agent, so the refusals are measured against this count.
  size_t before = peer_.requests().size();
  expectFailure({"mcp", "add", "gh"}, 2, "use: zorbu mcp add NAME URL [--token T]", usage);
  expectFailure({"mcp", "add", "", "https://x"}, 2, "use: zorbu mcp add NAME URL [--token T]",
                usage);
  expectFailure({"mcp", "rm"}, 2, "use: zorbu mcp rm NAME", usage);
  expectFailure({"mcp", "edit"}, 2, "use: zorbu mcp [ls | add NAME URL [--token T] | rm NAME]",
                usage);
  // "-" asks for the token on stdin, and there is none. The command has to stop here and not add
  // the connector without a token.
  expectFailure({"mcp", "add", "gh", "https://x", "--token", "-"}, 2,
                "nothing on stdin, and no terminal to ask on",
                "pipe it in: echo \"$TOKEN\" | zorbu mcp add gh URL --token -");
  EXPECT_EQ(peer_.requests().size(), before);
}

// ---- skills -------------------------------------------------------------------------------------

const std::string kSkills = R"({"skills": [
  {"name": "weather", "summary": "Tells the\nweather for a place, with a summary that goes on well past the cut", "source": "user"},
  {"name": "deploy", "summary": "", "source": "builtin"}]})";

TEST_F(Config, SkillsListAndShow) {
  RunResult r = z({"skills"});
  EXPECT_EQ(r.code, 0);
  // Unlike mcp, an empty list prints nothing at all in the text form.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(z({"skills", "--json"}).out, "{\n  \"skills\": []\n}\n");

  agent_.settings(kSkills);
  r = z({"skills", "list"});
  // The summary is put on one line and cut to 69 characters plus the ellipsis. The cut falls after
  // "past ", and the space before the ellipsis stays.
  EXPECT_EQ(r.out,
            "weather              user     Tells the weather for a place, with a summary that "
            "goes on well past \u2026\n"
            "deploy               builtin  \n");
  r = z({"skills", "ls", "--json"});
  EXPECT_EQ(json::parse(r.out)["skills"][1],
            json({{"name", "deploy"}, {"summary", ""}, {"source", "builtin"}}));

  agent_.answer("GET", "/api/skills/weather", 200,
                R"({"name":"weather","content":"# Weather\n\nAsk.\n\n\n","editable":true})");
  r = z({"skills", "show", "weather"});
  EXPECT_EQ(r.code, 0);
  // The text form ends with a single line feed, whereas the JSON form below keeps all three from
  // the agent.
  EXPECT_EQ(r.out, "# Weather\n\nAsk.\n");
  r = z({"skills", "get", "weather", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"name\": \"weather\",\n  \"content\": \"# Weather\\n\\nAsk.\\n\\n\\n\",\n  "
            "\"editable\": true\n}\n");

  // Without a name the request still goes out, and the agent's answer decides.
  agent_.answer("GET", "/api/skills/", 404, R"({"error":"no such skill"})");
  r = z({"skills", "show"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "error: HTTP 404 no such skill\nhint: check the name or id (`zorbu help "
            "skills`)\n");
  EXPECT_EQ(peer_.requests("GET", "/api/skills/").size(), 1u);
}

TEST_F(Config, SkillsAddNamesAndSendsTheFile) {
  // Answers with a list that holds just the added skill, its name taken from the request, so the
  // printed row shows the name the client chose.
  agent_.on("POST", "/api/skills", [](const PeerRequest& r, PeerAnswer& a) {
    a.body =
        json({{"skills",
               {{{"name", json::parse(r.body)["name"]}, {"summary", "s"}, {"source", "user"}}}}})
            .dump();
  });
  const fs::path w = cli_.work();
  // Each file exercises one source for the name. Without a name line it is the file name, or the
  // folder's name for SKILL.md; otherwise the name line counts, quotes removed. The result is in
  // lower case and ends at the underscore, so my_skill becomes my.
  testing_support::writeFile(w / "weather.md", "# Weather\n");
  testing_support::writeFile(w / "Weather" / "SKILL.md", "no name line\n");
  testing_support::writeFile(w / "quoted.md", "---\nname: \"My-Skill\"\n---\n");
  testing_support::writeFile(w / "under.md", "name: my_skill\n");
  // "name: big\n" is 10 characters and the filling 19990, so the file has 20000 and passes the
  // 16000 limit.
  const std::string big = "name: big\n" + std::string(20000 - 10, 'b');
  testing_support::writeFile(w / "big.md", big);
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string content;
  } cases[] = {
      {{"skills", "add", "weather.md"}, "weather", "# Weather\n"},
      {{"skills", "add", "Weather/SKILL.md"}, "weather", "no name line\n"},
      {{"skills", "add", "quoted.md"}, "my-skill", "---\nname: \"My-Skill\"\n---\n"},
      {{"skills", "add", "under.md"}, "my", "name: my_skill\n"},
      {{"skills", "add", "quoted.md", "--name", "Daily"},
       "daily",
       "---\nname: \"My-Skill\"\n---\n"},
      {{"skills", "add", "big.md"}, "big", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    size_t before = peer_.requests("POST", "/api/skills").size();
    RunResult r = z(c.args, {}, w);
    EXPECT_EQ(r.code, 0) << r.err;
    // The client only warns about the limit. The body check below expects the full 20000
    // characters, so the cut is left to the agent.
    std::string cut = c.content.size() > 16000
                          ? "note: skills are kept up to 16000 characters; the rest is cut\n"
                          : "";
    EXPECT_EQ(r.err, cut + "Saved skill " + c.name + ".\n");
    // The name column is 21 wide. A name in the table must not be longer, because the subtraction
    // is unsigned.
    EXPECT_EQ(r.out, c.name + std::string(21 - c.name.size(), ' ') + "user     s\n");
    auto sent = peer_.requests("POST", "/api/skills");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(json::parse(sent.back().body), json({{"content", c.content}, {"name", c.name}}));
  }
  // big.md is used because it would print both the note about the limit and the "Saved" line;
  // either option has to silence the two.
  for (const char* quiet : {"--json", "-q"}) {
    RunResult r = z({"skills", "add", "big.md", quiet}, {}, w);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "") << quiet;
  }
  RunResult r = z({"skills", "add", "weather.md", "--json"}, {}, w);
  EXPECT_EQ(json::parse(r.out),
            json::parse(R"({"skills":[{"name":"weather","summary":"s","source":"user"}]})"));
}

TEST_F(Config, SkillsRemoveAndRefusals) {
  agent_.on("DELETE", "/api/skills/*", [](const PeerRequest&, PeerAnswer& a) {
    // The answer to a removal is the list that remains, and the client prints it without asking
    // for it again.
    a.body = R"({"skills":[{"name":"deploy","summary":"Ships it","source":"builtin"}]})";
  });
  RunResult r = z({"skills", "rm", "weather"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The confirmation goes to stderr, so stdout has the same form as a plain listing.
  EXPECT_EQ(r.err, "Removed skill weather.\n");
  EXPECT_EQ(r.out, "deploy               builtin  Ships it\n");
  EXPECT_EQ(peer_.requests("DELETE", "/api/skills/weather").size(), 1u);
  r = z({"skills", "remove", "weather", "--json"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(json::parse(r.out)["skills"][0]["name"], "deploy");

  const std::string usage =
      "usage: zorbu skills [ls | show NAME | add FILE | rm NAME] (more: zorbu help skills)";
  const std::string use = "use: zorbu skills [ls | show NAME | add FILE | rm NAME]";
  size_t before = peer_.requests().size();
  expectFailure({"skills", "rm"}, 2, use, usage);
  expectFailure({"skills", "publish"}, 2, use, usage);
  expectFailure({"skills", "add"}, 2, "use: zorbu skills add FILE.md [--name NAME]", usage);
  // A missing file ends with exit code 4 here, while the @FILE of settings set gives 1 for the
  // same system error.
  expectFailure({"skills", "add", "nosuch.md"}, 4, "open nosuch.md: no such file or directory",
                "check the file path");
  EXPECT_EQ(peer_.requests().size(), before);
}

// ---- the usage listing ------------------------------------------------------------------------

// The agent client's rows in table order, the first column as wide as its widest row: the
// mcp row, 45 characters.
TEST_F(Config, UsageListsTheRowsInTableOrder) {
  // The reference order. It may name commands the listing does not have, but a listed command
  // missing from it fails the comparison below.
  const std::vector<std::string> order = {
      "ask",    "chat",      "login",    "status", "chats", "show",   "tasks",   "stop", "drop",
      "remind", "reminders", "unremind", "sh",     "put",   "get",    "approve", "rm",   "settings",
      "keys",   "mcp",       "skills",   "zors",   "use",   "logout", "open",    "skill"};
  RunResult r = zorbu({});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\n  mcp [ls | add NAME URL [--token T] | rm NAME]  List, add or remove"),
            std::string::npos)
      << r.out;
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Only lines indented by two spaces are command rows; headings and other text are skipped.
    if (!line.starts_with("  ")) continue;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    // The indent of 2 and the widest row of 45 put the gap at columns 47 and 48 and the
    // description at 49. substr() throws on a shorter line, so a row without a description fails
    // as well.
    EXPECT_EQ(line.substr(47, 2), "  ") << line;
    EXPECT_NE(line[49], ' ') << line;
  }
  std::vector<std::string> listed;  // the table's order, of the rows there are
  for (const auto& n : order) {
    if (std::find(names.begin(), names.end(), n) != names.end()) listed.push_back(n);
  }
  // Catches rows out of order, unknown rows and duplicates, since none of these survive in
  // "listed". Absent rows pass, which is why the four commands of these tests are looked up by
  // name afterwards.
  EXPECT_EQ(names, listed);
  for (const char* mine : {"settings", "keys", "mcp", "skills"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), mine), names.end()) << mine;
  }
}

}  // namespace
