// The agent configuration's own rules: boolean words, the settings body from KEY=VALUE
// pairs, the settings document, key names and the names skill files are added under.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "zorbu/settings.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The words are matched whole and in any letter case, with no trimming: "tRuE" passes, while "
// true" and the short form "y" are refused. Callers that want to allow blanks must cut them first.
TEST(ZorBool, WordsInAnyCase) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"true", true}, {"YES", true},  {"On", true}, {"1", true},    {"false", false},
               {"No", false},  {"OFF", false}, {"0", false}, {"tRuE", true}, {"nO", false}};
  for (const auto& c : cases) {
    // Starting from the opposite of the wanted value exposes a zorBool that reports success
    // without writing its result.
    bool got = !c.want;
    // An Err tests as true when it holds a failure, so EXPECT_FALSE here means the call succeeded.
    Err e = zorBool(c.text, got);
    EXPECT_FALSE(e) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
  for (const char* bad : {"", "y", "n", "2", " true", "true ", "enabled", "ja"}) {
    bool got = false;
    Err e = zorBool(bad, got);
    ASSERT_TRUE(e) << bad;
    // The message quotes the text as given, and the settings body puts the key in front of it, as
    // in desk: "maybe" is not true or false. A change of wording therefore breaks the Refusals
    // table too.
    EXPECT_EQ(e->msg, "\"" + std::string(bad) + "\" is not true or false");
  }
}

class SettingsBody : public ::testing::Test {
 protected:
  // The body of the pairs, or the failure as "code|message|hint".
  static std::string body(const std::vector<std::string>& pairs) {
    json b = json::array();  // must be replaced on success
    if (Err e = zorSettingsBody(pairs, b)) {
      // The body must also stay untouched when good pairs came before the bad one. With desk=true,
      // then max_steps=0, a body filled pair by pair in place would already hold desk.
      EXPECT_EQ(b, json::array()) << "a failure leaves the body alone";
      // A failure without a hint ends in a bare "|", which is why the expected texts for bad
      // values stop there.
      return std::to_string(e->code) + "|" + e->msg + "|" + e->hint;
    }
    return b.dump();
  }
};

// Only the first "=" splits a pair, so "greeting=a=b " gives the value "a=b " with its trailing
// blank. A key is lower-cased as a whole, entry name included: Tools.Browser sets browser under
// tools. The dump sorts members by name, so models comes before tools although the tools pair was
// given first.
TEST_F(SettingsBody, EveryKindAndFamily) {
  struct Case {
    std::vector<std::string> pairs;
    const char* want;
  } cases[] = {
      // "str": any text, also empty or holding "="
      {{"owner=Ada Lovelace"}, R"({"owner":"Ada Lovelace"})"},
      {{"persona="}, R"({"persona":""})"},
      {{"greeting=a=b "}, R"({"greeting":"a=b "})"},
      {{"location= Berlin"}, R"({"location":" Berlin"})"},
      // "list|" and "list,": pieces trimmed, empty ones dropped
      {{"suggestions=a| b||c"}, R"({"suggestions":["a","b","c"]})"},
      {{"suggestions="}, R"({"suggestions":[]})"},
      {{"suggestions=a,b"}, R"({"suggestions":["a,b"]})"},
      {{"providers=openrouter, gemini ,"}, R"({"providers":["openrouter","gemini"]})"},
      {{"providers="}, R"({"providers":[]})"},
      {{"providers= , "}, R"({"providers":[]})"},
      // "int" from 1 to 20, optionally signed
      {{"max_steps=20"}, R"({"max_steps":20})"},
      {{"max_steps=1"}, R"({"max_steps":1})"},
      {{"max_steps=+5"}, R"({"max_steps":5})"},
      {{"max_steps=07"}, R"({"max_steps":7})"},
      // "auto|ask" exactly; "bool" through the boolean words
      {{"browser_approve=auto"}, R"({"browser_approve":"auto"})"},
      {{"browser_approve=ask"}, R"({"browser_approve":"ask"})"},
      {{"desk=YES"}, R"({"desk":true})"},
      {{"desk=off"}, R"({"desk":false})"},
      // keys are trimmed and lower-cased; values are not
      {{" Desk =0"}, R"({"desk":false})"},
      {{"OWNER=Ada"}, R"({"owner":"Ada"})"},
      // the families, entry names after the first dot
      {{"Tools.Browser=off", "models.openrouter=NAME"},
       R"({"models":{"openrouter":"NAME"},"tools":{"browser":false}})"},
      {{"models.a.b=x/y:free"}, R"({"models":{"a.b":"x/y:free"}})"},
      {{"tools.web_search=1", "tools.shell=no"}, R"({"tools":{"shell":false,"web_search":true}})"},
      // later pairs replace earlier ones
      {{"desk=true", "desk=false"}, R"({"desk":false})"},
      {{"tools.a=on", "tools.b=on", "tools.a=off"}, R"({"tools":{"a":false,"b":true}})"},
      {{"owner=A", "persona=P", "owner=B"}, R"({"owner":"B","persona":"P"})"},
      {{}, R"({})"},
  };
  for (const auto& c : cases) {
    // The rows carry no label, so the pairs themselves are printed to show which row failed.
    EXPECT_EQ(body(c.pairs), c.want) << ::testing::PrintToString(c.pairs);
  }
}

// Malformed pairs, unknown names and bad values all give code 2, but only unknown names bring the
// list of settable keys as a hint. Messages show the key trimmed and lower-cased: Tools=true is
// reported as tools. A key of blanks trims to nothing and counts as missing. A family name without
// a dot, such as models, is unknown.
TEST_F(SettingsBody, Refusals) {
  // The hint is compared as a whole, order included, so a new setting has to be added here as
  // well.
  const std::string settable =
      "settable: owner, persona, greeting, location, suggestions, max_steps, browser_approve, "
      "desk, providers, models.P, tools.T";
  struct Case {
    std::vector<std::string> pairs;
    std::string want;
  } cases[] = {
      {{"desk"}, "2|use KEY=VALUE, e.g. desk=false|"},
      {{"=false"}, "2|use KEY=VALUE, e.g. desk=false|"},
      {{" \t=false"}, "2|use KEY=VALUE, e.g. desk=false|"},
      {{"color=red"}, "2|unknown setting color|" + settable},
      {{"Tools=true"}, "2|unknown setting tools|" + settable},
      {{"models=x"}, "2|unknown setting models|" + settable},
      {{"tool.browser=on"}, "2|unknown setting tool.browser|" + settable},
      {{"max_steps=0"}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps=21"}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps=x"}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps= 5"}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps="}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps=-3"}, "2|max_steps must be a number from 1 to 20|"},
      {{"max_steps=99999999999999999999"}, "2|max_steps must be a number from 1 to 20|"},
      {{"browser_approve=Auto"}, "2|browser_approve must be auto or ask|"},
      {{"browser_approve="}, "2|browser_approve must be auto or ask|"},
      {{"desk=maybe"}, "2|desk: \"maybe\" is not true or false|"},
      {{"Tools.Browser=sometimes"}, "2|tools.browser: \"sometimes\" is not true or false|"},
      // the first bad pair ends it
      {{"desk=true", "max_steps=0", "color=red"}, "2|max_steps must be a number from 1 to 20|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(c.pairs), c.want) << ::testing::PrintToString(c.pairs);
  }
}

// A leading @ swaps the value for the file's content, with white space cut at both ends, before
// the check for the key's kind runs. The cut matters for max_steps: a typed " 5" is refused, yet a
// file holding "7\n" must work. Line breaks and indentation inside the text stay, as the second
// line of the persona shows.
TEST_F(SettingsBody, ValuesFromFiles) {
  TempDir dir;
  testing_support::writeFile(dir / "persona.txt", "\n  You are kind.\n  Be brief.\n\n");
  testing_support::writeFile(dir / "steps", "7\n");
  testing_support::writeFile(dir / "list", " a | b \n");
  // Joining an empty name leaves a separator at the end of p. The file names below are appended as
  // plain text and need it, and p alone then names the folder.
  const std::string p = (dir / "").string();
  EXPECT_EQ(body({"persona=@" + p + "persona.txt"}), R"({"persona":"You are kind.\n  Be brief."})");
  EXPECT_EQ(body({"max_steps=@" + p + "steps"}), R"({"max_steps":7})");
  EXPECT_EQ(body({"suggestions=@" + p + "list"}), R"({"suggestions":["a","b"]})");
  EXPECT_EQ(body({"owner=a@b"}), R"({"owner":"a@b"})") << "only a leading @ names a file";
  // A file's content is checked like a typed value.
  testing_support::writeFile(dir / "big", "30");
  EXPECT_EQ(body({"max_steps=@" + p + "big"}), "2|max_steps must be a number from 1 to 20|");

  // A file that cannot be read gives code 1, unlike the 2 for a bad value, and the hint explains
  // the @ form to someone who meant a literal @.
  std::string missing = body({"persona=@" + p + "nosuch.txt"});
  EXPECT_EQ(missing,
            "1|open " + p + "nosuch.txt: no such file or directory|VALUE @FILE reads that file");
  // Only the code is compared, which leaves the wording of the message for a folder open.
  EXPECT_EQ(body({"persona=@" + p}).substr(0, 2), "1|") << "a folder is no file";
}

// A settings document: keys in any letter case, unknown members ignored, null as empty;
// a member of the wrong type makes the document undecodable.
TEST(SettingsView, Decoding) {
  zorSettingsView v;
  ASSERT_FALSE(zorSettingsView::decode(R"({
    "Version": "1.4.2", "CONFIG": {"Owner": "Ada", "desk": true}, "extra": [1],
    "providers": [{"NAME": "OpenRouter", "model": "x/y", "key_env": "OPENROUTER_API_KEY",
                   "has_key": true, "enabled": true, "other": 1}, null],
    "active": ["x/y"], "keys": {"BRAVE_API_KEY": true, "GONE": null},
    "mcp": [{"name": "gh", "url": "https://x", "approve": "ask", "tools": 3.0,
             "tool_names": ["a"]}, {"name": "n", "tool_names": null}],
    "skills": [{"name": "w", "summary": "s", "source": "user"}],
    "tools": ["web_search"], "can_store_keys": true})",
                                       v));
  EXPECT_EQ(v.Version, "1.4.2");
  // Config is kept as raw JSON, so "Owner" keeps its capital. Ignoring letter case applies to the
  // document's own member names, not to what lies inside config.
  EXPECT_EQ(v.Config, json::parse(R"({"Owner":"Ada","desk":true})"));
  // The null in the list counts as an empty provider and is not dropped, so later rows keep their
  // positions.
  ASSERT_EQ(v.Providers.size(), 2u);
  EXPECT_EQ(v.Providers[0].toJSON().dump(),
            R"({"name":"OpenRouter","model":"x/y","key_env":"OPENROUTER_API_KEY","has_key":true,)"
            R"("enabled":true})");
  EXPECT_EQ(v.Providers[1].Name, "");
  EXPECT_EQ(v.Active, std::vector<std::string>{"x/y"});
  // A null in the key map leaves the entry out altogether; GONE does not appear as false.
  EXPECT_EQ(v.Keys, (std::map<std::string, bool>{{"BRAVE_API_KEY", true}}));
  ASSERT_EQ(v.MCP.size(), 2u);
  // Members missing from the input are still written, as false or empty text. The count 3.0 is
  // whole and becomes 3, while 2.5 is among the refused documents below.
  EXPECT_EQ(v.MCP[0].toJSON().dump(),
            R"({"name":"gh","url":"https://x","approve":"ask","has_key":false,"oauth":false,)"
            R"("signed_in":false,"tools":3,"error":"","tool_names":["a"]})");
  // A null tool_names is written back as null, so it stays distinct from a list.
  EXPECT_EQ(v.MCP[1].toJSON()["tool_names"], nullptr);
  ASSERT_EQ(v.Skills.size(), 1u);
  EXPECT_EQ(v.Skills[0].toJSON().dump(), R"({"name":"w","summary":"s","source":"user"})");
  EXPECT_EQ(v.Tools, std::vector<std::string>{"web_search"});
  EXPECT_TRUE(v.CanStoreKeys);

  for (const char* empty : {"{}", "null", R"({"config":null,"mcp":null})"}) {
    zorSettingsView e;
    EXPECT_FALSE(zorSettingsView::decode(empty, e)) << empty;
    // Config has to be an object even when the document or its config is null, so that readers can
    // look up members without a check.
    EXPECT_EQ(e.Config, json::object()) << empty;
  }

  for (const char* bad :
       {"", "not json", "[]", "\"x\"", R"({"version":2})", R"({"config":[]})",
        R"({"providers":"x"})", R"({"providers":[1]})", R"({"providers":[{"has_key":"yes"}]})",
        R"({"keys":{"A":"yes"}})", R"({"keys":[]})", R"({"mcp":[{"tools":"3"}]})",
        R"({"mcp":[{"tools":2.5}]})", R"({"mcp":[{"tool_names":[1]}]})", R"({"active":"x"})",
        R"({"skills":{}})", R"({"can_store_keys":1})"}) {
    zorSettingsView untouched;
    // A decode that cleared or partly filled its output before finding the fault would lose this
    // marker.
    untouched.Version = "kept";
    Err e = zorSettingsView::decode(bad, untouched);
    EXPECT_TRUE(e) << bad;
    EXPECT_EQ(untouched.Version, "kept") << bad;
    // decodeOrEmpty drops the error and gives an empty view, with no half-read rows:
    // {"mcp":[{"tools":2.5}]} yields no MCP entry at all.
    EXPECT_EQ(zorSettingsView::decodeOrEmpty(bad).MCP.size(), 0u) << bad;
  }
}

// The lookup goes from the provider rows to the fixed names, and last to the name itself if it has
// the form of a key variable: a capital letter, then at least one more capital, digit or
// underscore. So "A1" comes back as it is, while "X", "_ABC" and "my_api_key" give nothing.
TEST(SettingsView, KeyEnv) {
  zorSettingsView v;
  // The first and last rows differ only in letter case, and their order decides which key name
  // wins.
  v.Providers = {{"OpenRouter", "x/y", "OPENROUTER_API_KEY", false, false},
                 {"custom", "", "", false, false},
                 {"Brave", "", "MY_BRAVE", false, false},
                 {"openrouter", "", "SECOND_ROW", false, false}};
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"openrouter", "OPENROUTER_API_KEY"},  // a row, letter case ignored; the first wins
      {"OPENROUTER", "OPENROUTER_API_KEY"},
      {"custom", ""},         // a row's empty key name stands
      {"brave", "MY_BRAVE"},  // a row wins over the fixed names
      {"telegram", "TELEGRAM_BOT_TOKEN"},
      {"Telegram", "TELEGRAM_BOT_TOKEN"},
      {"Base_URL", "LLM_BASE_URL"},
      {"llm_base_url", "LLM_BASE_URL"},
      {"LLM_MODEL", "LLM_MODEL"},
      {"MY_API_KEY", "MY_API_KEY"},
      {"A1", "A1"},
      {"my_api_key", ""},
      {"X", ""},
      {"1ABC", ""},
      {"_ABC", ""},
      {"MY-KEY", ""},
      {"MY KEY", ""},
      {"", ""},
      {"gemini", ""},  // no row, no fixed name, no key name
  };
  for (const auto& c : cases) EXPECT_EQ(v.keyEnv(c.name), c.want) << c.name;

  // The limit is 64 characters: "K" and 63 digits make exactly 64 and pass, and one more digit is
  // refused.
  std::string longest = "K" + std::string(63, '9');
  EXPECT_EQ(v.keyEnv(longest), longest);
  EXPECT_EQ(v.keyEnv(longest + "9"), "");
  // A match that stopped at the line break would accept GOOD and let a two-line text through as a
  // variable name.
  EXPECT_EQ(v.keyEnv("GOOD\nBAD"), "") << "the whole name must match";

  zorSettingsView none;
  EXPECT_EQ(none.keyEnv("brave"), "BRAVE_API_KEY");
}

// The flag wins over a name line in the content, and that over the file name. A name line must
// start in the first column in lower case, and its value may follow after blank lines. The value
// is cut at the first character outside letters, digits and hyphens: my_skill gives "my", and
// "..." leaves nothing, so the file name is used. A file name loses just its last extension, so
// notes.v2.md keeps its inner dot.
TEST(SkillName, FromTheFlagTheNameLineOrTheFile) {
  TempDir dir;
  // Neither the folder nor the file is created. For a file called SKILL.md or skill.txt the stem
  // says nothing about the skill, so the parent folder gives the name.
  const std::string inWeather = (dir / "Weather" / "SKILL.md").string();
  struct Case {
    std::string file;
    std::string content;
    std::string flag;
    std::string want;
  } cases[] = {
      {"weather.md", "# Weather\nTell the weather.\n", "", "weather"},
      {"docs/Weather.MD", "", "", "weather"},
      {inWeather, "# no name line\n", "", "weather"},
      {(dir / "Weather" / "skill.txt").string(), "", "", "weather"},
      {"x.md", "---\nname: \"My-Skill\"\ndescription: d\n---\n", "", "my-skill"},
      {"x.md", "name: my_skill\n", "", "my"},
      {"x.md", "name:'quoted'", "", "quoted"},
      {"x.md", "name:\n\n   Deep-1\n", "", "deep-1"},
      {"x.md", "title: t\nname: first\nname: second\n", "", "first"},
      {"x.md", "Name: Upper\n", "", "x"},
      {"x.md", "rename: no\n  name: indented\n", "", "x"},
      {"x.md", "name: ...\n", "", "x"},
      {"x.md", "name: a.b\n", "", "a"},
      {"x.md", "name: Weather\n", "Daily", "daily"},
      {"notes.v2.md", "", "", "notes.v2"},
      {"README", "", "", "readme"},
      {"dir.d/plain", "", "", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorSkillName(c.file, c.content, c.flag), c.want) << c.file << " " << c.content;
  }
}

TEST(WithoutSecret, EveryOccurrence) {
  // Adjacent occurrences are replaced one by one, so k1k1 becomes six asterisks.
  EXPECT_EQ(withoutSecret("k1 and k1k1", "k1"), "*** and ******");
  // An empty secret must leave the text alone, since an empty string can be found at every
  // position.
  EXPECT_EQ(withoutSecret("nothing", ""), "nothing");
  // An Err without a failure has to stay one; turning it into a failure would break calls that
  // succeeded.
  EXPECT_FALSE(withoutSecret(Err{}, "x"));
  // The secret can turn up in the message as well as in the hint, so both are checked.
  Err e = withoutSecret(Err(errHint("bad key sk-1", "use sk-1 again", 1)), "sk-1");
  EXPECT_EQ(e->msg, "bad key ***");
  EXPECT_EQ(e->hint, "use *** again");
}

}  // namespace
}  // namespace ozcli
