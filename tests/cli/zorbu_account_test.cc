// The agent client's sign-in and registry commands (login, logout, zors, use, open,
// skill) against a fake agent, the password prompt under a real pseudo-terminal, and
// which agent a command acts on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli.h"
#include "fake_agent.h"
#include "golden.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Call;
using testing_support::CliTest;
using testing_support::compareGolden;
using testing_support::FakeAgent;
using testing_support::FakePeer;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::Terminal;

// The constructor registers both passwords with canary(). agent_ is built with this one, so a
// login that sends any other value ends in exit code 3.
const std::string kPassword = "pw-canary-Qm27vXe9";
// Differs from kPassword so that a test with two agents can tell from the saved entry, or from a
// refused login, which agent was meant.
const std::string kOtherPassword = "pw-canary-Lk55sTb1";
const std::string kDomain = OZM_TEST_DOMAIN;
const char kWrongHint[] =
    "the password is in the email OZM sent when the Zorbu was made, or in its settings";

// Fixture with one fake agent and no saved entry. Tests run the program against it, then read both
// its output and zors.json directly, so a message that claims success without a matching save is
// caught.
class ZorbuAccount : public CliTest {
 protected:
  ZorbuAccount() {
    canary(kPassword);
    canary(kOtherPassword);
    // The name and version are what login prints on success. The uptime appears in no expected
    // output, so extra members in the status answer must be harmless.
    agent_.status(R"({"name":"Ada","version":"1.4.2","uptime":12})");
  }

  // The agent's base URL and local name as login derives them.
  std::string url() const { return agent_.url(); }
  // With port 40123 this gives "local-40123". The prefix also sorts after "home", which the
  // listing test relies on.
  std::string name() const { return "local-" + std::to_string(peer_.port()); }

  fs::path zorsPath() const { return cli_.configDir() / "zors.json"; }
  // Parsing throws on text that is not JSON, so a truncated registry fails the calling test rather
  // than comparing as empty.
  json zors() const { return json::parse(readFile(zorsPath())); }

  // The registry file is owner-only in an owner-only folder (under a launcher, Wine, the
  // Unix mode is the launcher's choice, not the program's).
  void expectPrivate() const {
    if (!testing_support::launcher().empty()) return;
    struct stat st;
    // A failed ASSERT in a helper leaves the helper, not the test that called it; the caller
    // carries on with its next statement.
    ASSERT_EQ(stat(zorsPath().c_str(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the nine permission bits for the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(cli_.configDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  // Pipes kPassword, so it suits agent_ alone. A login to a second agent has to spell out its own
  // call with kOtherPassword. The extra arguments go after --password-stdin.
  RunResult login(const std::string& address, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"login", address, "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return zorbu(args, Call{.input = kPassword + "\n"});
  }

  // Built on peer_, which belongs to the base class and so exists before this member is
  // initialised.
  FakeAgent agent_{peer_, kPassword};
};

// ---- login ---------------------------------------------------------------------------

TEST_F(ZorbuAccount, LoginTakesThePasswordFromStdinOrTheEnvironment) {
  // The rows differ in where the password comes from, yet share one set of expectations. The first
  // wraps it in blanks, a carriage return and two newlines, and the bare password must still reach
  // the agent. The last puts a wrong value in the environment, so success proves that stdin was
  // used.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Call call;
  } cases[] = {
      {"--password-stdin", {"--password-stdin"}, Call{.input = "  " + kPassword + " \r\n\n"}},
      {"$ZORBU_PASSWORD", {}, Call{.env = {{"ZORBU_PASSWORD", kPassword}}}},
      {"piped without the flag", {}, Call{.input = kPassword + "\n"}},
      {"both: stdin wins",
       {"--password-stdin"},
       Call{.env = {{"ZORBU_PASSWORD", "pw-not-this-one"}}, .input = kPassword}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a case that saved nothing could still pass on the entry left by the case before
    // it.
    fs::remove(zorsPath());
    // peer_ keeps its requests across cases, so each case counts from here.
    size_t before = peer_.requests().size();
    // A leading blank, no scheme and a trailing path: the expected output and registry hold plain
    // url(), so login has to trim, add the scheme and drop "/x/" before it saves.
    std::vector<std::string> args{"login", " 127.0.0.1:" + std::to_string(peer_.port()) + "/x/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zorbu(args, c.call);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Signed in to Ada (saved as " + name() +
                         ", version 1.4.2). It is the default now.\n" + url() + "\n");
    // Progress goes to stderr, which leaves stdout with nothing but the result for a script to
    // read.
    EXPECT_EQ(r.err, "checking " + url() + "\u2026\n");

    auto sent = peer_.requests();
    // One request both checks the password and fetches the name and version. The ASSERT also
    // guards the uses of back() below.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().method, "GET");
    EXPECT_EQ(sent.back().target, "/api/status");
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + kPassword);
    EXPECT_EQ(sent.back().header("User-Agent"), "ozm-cli/0.1.0");

    // Compares whole documents after parsing: layout and key order do not matter, but an
    // unexpected extra member fails.
    EXPECT_EQ(zors(),
              json::parse(R"({"default":")" + name() + R"(","zors":{")" + name() + R"(":{"url":")" +
                          url() + R"(","password":")" + kPassword + R"("}}})"));
    expectPrivate();
  }
}

TEST_F(ZorbuAccount, LoginJSONCopiesTheAgentsNameAndVersion) {
  // The space in "Work Box" checks that a given name is not reduced to a host-like form.
  RunResult r = login(url(), {"--json", "--name", "Work Box"});
  EXPECT_EQ(r.code, 0);
  // With --json the "checking" line is dropped as well, so stderr stays empty on success.
  EXPECT_EQ(r.err, "");
  // Compared as raw text to pin the indentation, key order and final newline. "name" is what the
  // agent calls itself, while "zor" is the name it was saved under.
  EXPECT_EQ(r.out, "{\n  \"name\": \"Ada\",\n  \"url\": \"" + url() +
                       "\",\n  \"version\": \"1.4.2\",\n  \"zor\": \"Work Box\"\n}\n");
  EXPECT_EQ(zors()["default"], "Work Box") << "a --name is kept as given";

  // Values as received: a number stays a number, a missing one is null (<nil> in text).
  agent_.status(R"({"version":2})");
  // No --name here, so the entry goes under the derived name and "zor" is name() again.
  r = login(url(), {"--json"});
  EXPECT_EQ(json::parse(r.out),
            json({{"name", nullptr}, {"url", url()}, {"version", 2}, {"zor", name()}}));
  // The same status answer in text form: the missing name shows as <nil> and the number 2 prints
  // without quotes or a decimal point.
  r = login(url());
  EXPECT_EQ(r.out, "Signed in to <nil> (saved as " + name() +
                       ", version 2). It is the default now.\n" + url() + "\n");
}

TEST_F(ZorbuAccount, LoginAgainReplacesTheEntryAndMakesItTheDefault) {
  // Declared before the agent that is built on it, so it is also destroyed after that agent.
  FakePeer otherPeer;
  FakeAgent other(otherPeer, kOtherPassword);
  other.status(R"({"name":"Bo","version":"1"})");
  ASSERT_EQ(login(url(), {"--name", "work"}).code, 0);
  // Written out in full because login() would pipe kPassword, which this agent does not accept.
  ASSERT_EQ(zorbu({"login", other.url(), "--name", "home", "--password-stdin"},
                  Call{.input = kOtherPassword})
                .code,
            0);
  EXPECT_EQ(zors()["default"], "home");

  // "work" now names the other agent, and is the default again.
  RunResult r = zorbu({"login", other.url(), "--name", "work", "--password-stdin"},
                      Call{.input = kOtherPassword});
  EXPECT_EQ(r.code, 0) << r.err;
  json doc = zors();
  EXPECT_EQ(doc["default"], "work");
  // URL and password are compared together, since a new address left with the old password would
  // send one agent's password to another.
  EXPECT_EQ(doc["zors"]["work"], json({{"url", other.url()}, {"password", kOtherPassword}}));
  // Still "work" and "home": the second login under "work" replaced its entry and added none.
  EXPECT_EQ(doc["zors"].size(), 2u);
}

// Each failure as text on stderr and, with --json, as one object on stdout; nothing saved.
TEST_F(ZorbuAccount, LoginFailures) {
  canary("pw-wrong-one");
  // The expected text is "connection refused", so this case needs a port on which nothing listens.
  const std::string down = "http://127.0.0.1:" + std::to_string(testing_support::freePort());
  const std::string downHost = down.substr(7);
  const std::string usage = "usage: zorbu login URL [--password-stdin] (more: zorbu help login)";
  // Each row is run twice, as text and with --json, against the same message, hint and exit code.
  // An input of nullopt means that nothing is piped in, which is a different case from blank
  // input: the one finds nothing to read, the other reads an empty password.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string msg, hint;
    int code;
    bool checks;  // the request went out ("checking ..." on stderr)
  } cases[] = {
      {"wrong password",
       {"login", url(), "--password-stdin"},
       "pw-wrong-one",
       "wrong password for " + url(),
       kWrongHint,
       3,
       true},
      {"agent down",
       {"login", down, "--password-stdin"},
       kPassword,
       "cannot reach " + downHost + ": connection refused",
       "check your connection and the address",
       1,
       true},
      {"no address",
       {"login", "--password-stdin"},
       kPassword,
       "give the Zorbu's address, e.g. https://ada." + kDomain,
       usage,
       2,
       false},
      {"empty stdin",
       {"login", url(), "--password-stdin"},
       " \n",
       "no password given",
       usage,
       2,
       false},
      {"nothing to read and no terminal",
       {"login", url()},
       std::nullopt,
       "nothing on stdin, and no terminal to ask on",
       "pipe it in: echo \"$PW\" | zorbu login " + url() +
           " --password-stdin (or set $ZORBU_PASSWORD)",
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = zorbu(c.args, Call{.input = c.input});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // args[1] is the address in the rows where checks is true. The row without an address holds a
    // flag there, so the condition must come first.
    std::string checking = c.checks ? "checking " + c.args[1] + "\u2026\n" : "";
    EXPECT_EQ(r.err, checking + "error: " + c.msg + "\nhint: " + c.hint + "\n");

    std::vector<std::string> withJSON = c.args;
    withJSON.push_back("--json");
    r = zorbu(withJSON, Call{.input = c.input});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "");
    // A failure is one compact line, unlike the indented success object. dump() without an
    // argument gives that form, with the keys in alphabetical order.
    EXPECT_EQ(
        r.out,
        json({{"ok", false}, {"error", c.msg}, {"exit", c.code}, {"hint", c.hint}}).dump() + "\n");
    EXPECT_FALSE(fs::exists(zorsPath())) << "nothing saved after a failure";
  }
}

TEST_F(ZorbuAccount, AFailedLoginLeavesTheRegistryAsItWas) {
  ASSERT_EQ(login(url(), {"--name", "work"}).code, 0);
  std::string before = readFile(zorsPath());
  // The helper still pipes the old password, so the second login under the same name is refused
  // after a good entry exists.
  agent_.setPassword("pw-changed-meanwhile");
  RunResult r = login(url(), {"--name", "work"});
  EXPECT_EQ(r.code, 3);
  // A byte comparison: neither the entry, nor the default, nor the formatting of the file may
  // change.
  EXPECT_EQ(readFile(zorsPath()), before);
}

// ---- zors, use, logout ---------------------------------------------------------------

class TwoAgents : public ZorbuAccount {
 protected:
  // The order of the two logins matters: "home" comes last and so is the default when a test body
  // starts. A fatal failure here makes GoogleTest skip the body, so tests can rely on both entries
  // being present.
  void SetUp() override {
    other_.status(R"({"name":"Bo","version":"1"})");
    ASSERT_EQ(login(url()).code, 0);
    ASSERT_EQ(zorbu({"login", other_.url(), "--name", "home", "--password-stdin"},
                    Call{.input = kOtherPassword})
                  .code,
              0);
  }
  // Must stay above other_, because members are initialised in the order of their declaration and
  // other_ is built on this one.
  FakePeer otherPeer_;
  FakeAgent other_{otherPeer_, kOtherPassword};
};

TEST_F(TwoAgents, ZorsListsThemByNameWithTheDefaultMarked) {
  RunResult r = zorbu({"zors"});
  EXPECT_EQ(r.code, 0);
  // "home" sorts before "local-PORT"; the last login is the default.
  auto row = [](const std::string& mark, const std::string& n, const std::string& u) {
    // Pads to 16 columns: "home" gets 12 spaces and "local-40123" gets 5. The size check is needed
    // because 16 - n.size() is unsigned and would wrap to a huge count for a longer name.
    std::string padded = n + std::string(n.size() < 16 ? 16 - n.size() : 0, ' ');
    return mark + " " + padded + " " + u + "\n";
  };
  EXPECT_EQ(r.out, row("*", "home", other_.url()) + row(" ", name(), url()));
  EXPECT_EQ(r.err, "");

  r = zorbu({"zors", "--json"});
  // Raw text again, since the keys come as name, url, default. That order is not alphabetical, and
  // a parsed comparison would not notice if it changed.
  EXPECT_EQ(r.out, "{\n  \"zors\": [\n    {\n      \"name\": \"home\",\n      \"url\": \"" +
                       other_.url() +
                       "\",\n      \"default\": true\n    },\n    {\n      \"name\": \"" + name() +
                       "\",\n      \"url\": \"" + url() +
                       "\",\n      \"default\": false\n    }\n  ]\n}\n");
}

TEST_F(TwoAgents, UseMovesTheDefault) {
  // "home" is the default after SetUp, so moving to the other name first makes a real change, and
  // the --json call then moves it back.
  RunResult r = zorbu({"use", name()});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Default is now " + name() + " (" + url() + ").\n");
  EXPECT_EQ(zors()["default"], name());
  r = zorbu({"use", "home", "--json"});
  EXPECT_EQ(json::parse(r.out), json({{"default", "home"}, {"url", other_.url()}}));
  EXPECT_EQ(zors()["default"], "home");

  // A missing name is a usage error with code 2, while a name that is not saved is "not found"
  // with code 4.
  struct Case {
    std::vector<std::string> args;
    std::string msg, hint;
    int code;
  } cases[] = {
      {{"use"}, "give a name from `zorbu zors`", "usage: zorbu use NAME (more: zorbu help use)", 2},
      {{"use", "nosuch"},
       "no Zorbu called nosuch on this computer",
       "run `zorbu zors`, or `zorbu login URL`",
       4},
  };
  for (const auto& c : cases) {
    // Taken before the text run and compared after the --json run, so one check covers both
    // failures.
    std::string before = readFile(zorsPath());
    r = zorbu(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "error: " + c.msg + "\nhint: " + c.hint + "\n");
    std::vector<std::string> withJSON = c.args;
    withJSON.push_back("--json");
    r = zorbu(withJSON);
    EXPECT_EQ(json::parse(r.out),
              json({{"ok", false}, {"error", c.msg}, {"exit", c.code}, {"hint", c.hint}}));
    EXPECT_EQ(readFile(zorsPath()), before);
  }
}

TEST_F(TwoAgents, LogoutForgetsTheAgentAndItsChat) {
  // Remembered chats of both addresses.
  json doc = zors();
  // Chats are keyed by the agent's URL, not by its saved name, so logout has to look up the
  // address of the entry before it drops it.
  doc["current"] = {{url(), "c-work"}, {other_.url(), "c-home"}};
  plant("zors.json", doc.dump(2));

  RunResult r = zorbu({"logout"});  // the default: home
  EXPECT_EQ(r.code, 0);
  // "home" was the default, so the entry that is left takes over and the program says so.
  EXPECT_EQ(r.out, "Forgot home.\nDefault is now " + name() + ".\n");
  doc = zors();
  EXPECT_EQ(doc["default"], name());
  EXPECT_FALSE(doc["zors"].contains("home"));
  // The chat of the other address has to survive; clearing the whole "current" object would fail
  // here.
  EXPECT_EQ(doc["current"], json({{url(), "c-work"}}));

  r = zorbu({"logout", "nosuch"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: no Zorbu called nosuch on this computer\nhint: run `zorbu zors`\n");

  // The name may come from --zor as well as from a plain argument.
  r = zorbu({"logout", "--zor", name(), "--json"});
  EXPECT_EQ(r.code, 0);
  // With no entry left the default becomes an empty string, not null and not a missing member.
  EXPECT_EQ(r.out, "{\n  \"default\": \"\",\n  \"removed\": \"" + name() + "\"\n}\n");
  // Once its last chat is gone the "current" member disappears altogether instead of staying as an
  // empty object.
  EXPECT_EQ(zors(), json({{"default", ""}, {"zors", json::object()}}));

  r = zorbu({"zors"});
  EXPECT_EQ(r.out, "No Zorbus yet. Sign in with: zorbu login https://NAME." + kDomain + "\n");
  r = zorbu({"zors", "--json"});
  // An empty registry still lists as an empty array, so a script can loop over it without a
  // special case.
  EXPECT_EQ(r.out, "{\n  \"zors\": []\n}\n");
}

TEST_F(TwoAgents, LogoutOfAnotherNameKeepsTheDefault) {
  // The default did not change, but the line that names it is still printed while an entry is
  // left. After the second logout there is nothing to name and the line is omitted.
  RunResult r = zorbu({"logout", name()});
  EXPECT_EQ(r.out, "Forgot " + name() + ".\nDefault is now home.\n");
  r = zorbu({"logout", "home"});
  EXPECT_EQ(r.out, "Forgot home.\n");
}

// ---- which agent a command acts on -----------------------------------------------------

TEST_F(TwoAgents, ZorbuURLWithAndWithoutASavedEntry) {
  // The environment gives this host without a scheme and the output has https, whereas the bare
  // loopback address in the table becomes the agent's own url().
  const std::string unsaved = "https://other." + kDomain;
  // A row with an empty msg expects success and its out on stdout; a row with a msg expects that
  // failure. In the saved address row no password is given, so the one in the registry entry for
  // that URL has to be found.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;       // printed on success
    std::string msg = "";  // the failure, if any
    std::string hint = "";
  } cases[] = {
      {"the default", {"open"}, {}, other_.url() + "/\n"},
      {"--zor", {"open", "--zor", name()}, {}, url() + "/\n"},
      {"saved address, saved password",
       {"open"},
       {{"ZORBU_URL", "127.0.0.1:" + std::to_string(peer_.port())}},
       url() + "/\n"},
      {"unsaved address with a password",
       {"open"},
       {{"ZORBU_URL", "other." + kDomain}, {"ZORBU_PASSWORD", kPassword}},
       unsaved + "/\n"},
      {"unsaved address without one",
       {"open"},
       {{"ZORBU_URL", "other." + kDomain}},
       "",
       "$ZORBU_URL is set but no password",
       "set $ZORBU_PASSWORD, or run `zorbu login " + unsaved + "`"},
      {"--zor wins over $ZORBU_URL",
       {"open", "--zor", "nosuch"},
       {{"ZORBU_URL", url()}, {"ZORBU_PASSWORD", kPassword}},
       "",
       "no Zorbu called nosuch on this computer",
       "run `zorbu zors` to see them, or `zorbu login URL`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = zorbu(c.args, Call{.env = c.env});
    if (c.msg.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, c.out);
      continue;
    }
    // Both failing rows end with 3, even the unknown name, for which `use` and `logout` give 4:
    // here the command has no agent it can sign in to.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "error: " + c.msg + "\nhint: " + c.hint + "\n");
  }
}

// A registry that reads, but holds what the reader passes over, is kept aside before a
// save replaces it: the passwords in it stay recoverable.
TEST_F(ZorbuAccount, WrongTypesInTheRegistryAreKeptAside) {
  // A sound entry placed in every document below, as a fragment with its key. It carries the
  // password that must not be lost when the file is replaced.
  const std::string keep =
      R"("home": {"url": "https://home.example", "password": ")" + kOtherPassword + R"("})";
  // Every document is valid JSON with one value of the wrong type, and why is the reason the
  // warning must give. The last row needs an array element, so it cuts the fragment at its first
  // brace to lose the "home" key.
  struct Case {
    std::string doc;
    std::string why;
  } cases[] = {
      {R"({"zors": {)" + keep + R"(, "work": {"url": 5, "password": "x"}}})",
       "the entry work has a member of the wrong type"},
      {R"({"zors": {)" + keep + R"(, "work": "https://work.example"}})",
       "the entry work is not an object"},
      {R"({"default": 7, "zors": {)" + keep + "}}", "default is not a text"},
      {R"({"zors": {)" + keep + R"(}, "current": {"https://home.example": 1}})",
       "the current chat of https://home.example is not a text"},
      {R"({"zors": [)" + keep.substr(keep.find('{')) + "]}", "zors is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Clears the whole folder, as a copy kept by the previous case would otherwise be counted in
    // this one.
    fs::remove_all(cli_.configDir());
    plant("zors.json", c.doc);
    RunResult r = login(url());
    // A damaged registry does not stop a login; it costs a warning and a copy.
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(cli_.configDir())) {
      // Matched by prefix because the rest of the name is chosen by the program.
      if (e.path().filename().string().starts_with("zors.json.damaged-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // The copy must be the original bytes, not a rewritten form without the parts that were passed
    // over.
    EXPECT_EQ(readFile(kept[0]), c.doc);
    EXPECT_NE(r.err.find("warning: zors.json could not be read (" + c.why + "); kept it as " +
                         kept[0].string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(zors()["zors"].contains(name()));
  }
  // What the reader takes whole is not damaged: saved over without a copy.
  fs::remove_all(cli_.configDir());
  // A null default and a null entry count as absent rather than as wrong types, so they give no
  // reason to keep a copy.
  plant("zors.json", R"({"default": null, "zors": {)" + keep + R"(, "gone": null}})");
  ASSERT_EQ(login(url()).code, 0);
  for (const auto& e : fs::directory_iterator(cli_.configDir())) {
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
  }
  // The sound entry is carried over by the save, password included, next to the new one.
  EXPECT_EQ(zors()["zors"]["home"]["password"], kOtherPassword);
}

TEST_F(ZorbuAccount, NotSignedIn) {
  // Nothing was saved and no address or password is set in the environment, so there is no agent
  // to fall back on.
  RunResult r = zorbu({"open", "--json"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(json::parse(r.out), json({{"ok", false},
                                      {"error", "not signed in to a Zorbu"},
                                      {"exit", 3},
                                      {"hint", "run `zorbu login https://NAME." + kDomain +
                                                   "` (or set $ZORBU_URL and $ZORBU_PASSWORD)"}}));
}

// ---- open ------------------------------------------------------------------------------

// A stand-in for the system's opener that notes each address it is given.
class Browser : public ZorbuAccount {
 protected:
  // Signs in first, so that `open` has an address, then writes a script named xdg-open that
  // appends its first argument to opened_.
  void SetUp() override {
    ASSERT_EQ(login(url()).code, 0);
    fs::create_directories(bin_);
    fs::path opener = bin_ / "xdg-open";
    testing_support::writeFile(opener, "#!/bin/sh\necho \"$1\" >> '" + opened_.string() + "'\n");
    // The script needs the execute bit, or the PATH lookup would pass it over.
    fs::permissions(opener, fs::perms::owner_all);
  }
  // bin_ comes first in PATH so that the script is found ahead of a real xdg-open. Tests pass
  // nullopt where OZM_NO_BROWSER must not hold the opener back.
  Call call(std::optional<std::string> noBrowser) {
    return Call{.env = {{"PATH", bin_.string() + ":/usr/bin:/bin"},
                        {"OZM_NO_BROWSER", std::move(noBrowser)}}};
  }
  // The addresses opened so far, once `count` have arrived (the opener runs detached).
  std::vector<std::string> opened(size_t count) {
    // At most 400 rounds of 50 ms, about 20 seconds. The loop ends as soon as enough lines are
    // there, so the limit costs time only when a test fails.
    for (int i = 0; i < 400; ++i) {
      std::vector<std::string> lines;
      // The file does not exist until the opener has run once.
      std::istringstream in(fs::exists(opened_) ? readFile(opened_) : "");
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A timeout gives an empty list, which then fails the caller's comparison.
    return {};
  }
  fs::path bin_ = cli_.home() / "bin";
  fs::path opened_ = cli_.home() / "opened.txt";
};

TEST_F(Browser, OpenPrintsTheAddressAndShowsItOnlyToAPerson) {
  // Run in a pipe, so the address is printed but nothing may be opened.
  RunResult r = zorbu({"open", "3f9a1c2b7d4e"}, call(std::nullopt));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, url() + "/#c/3f9a1c2b7d4e\n");
  r = zorbu({"open", "--json"}, call(std::nullopt));
  EXPECT_EQ(r.out, "{\n  \"url\": \"" + url() + "/\"\n}\n");

  // On a terminal: with --json or OZM_NO_BROWSER nothing is opened, else the address.
  for (auto [args, noBrowser] : {std::pair<std::vector<std::string>, std::optional<std::string>>{
                                     {"open", "--json"}, std::nullopt},
                                 {{"open", "x"}, "1"},
                                 {{"open", "3f9a1c2b7d4e"}, std::nullopt}}) {
    // onTerminal is given the subcommand "zor" in front, which the zorbu() helper does without.
    std::vector<std::string> argv{"zor"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto t = onTerminal(argv, call(noBrowser));
    EXPECT_EQ(t->wait(), 0);
    expectClean(t->screen());
  }
  // One line in total, although five commands ran. The one run that should open something comes
  // last, so an address opened by an earlier run would show up as an extra line.
  EXPECT_EQ(opened(1), std::vector<std::string>{url() + "/#c/3f9a1c2b7d4e"});
}

// The opener and the browser get none of the program's secrets, and what they print (no
// browser installed, say) does not land on the terminal after the program is done.
TEST_F(Browser, TheOpenerGetsNoSecretsAndPrintsNowhere) {
  // These two are passed through the environment and registered with Kept::Never, unlike
  // kPassword, which login does write to the registry.
  const std::string token = "tok-canary-Wq4r8Zt1", password = "pw-canary-Jx6n2Lp0";
  canary(token, Kept::Never);
  canary(password, Kept::Never);
  // Replaces the script from SetUp. ${VAR-none} yields "none" only when the variable is unset, so
  // one that was merely emptied would be noticed. ${PATH:+kept} shows that PATH got through
  // without recording its value.
  testing_support::writeFile(bin_ / "xdg-open",
                             "#!/bin/sh\necho opener-out\necho opener-err >&2\necho \"$1 "
                             "token=${OZM_TOKEN-none} password=${ZORBU_PASSWORD-none} "
                             "path=${PATH:+kept}\" >> '" +
                                 opened_.string() + "'\n");
  Call c = call(std::nullopt);
  c.env["OZM_TOKEN"] = token;
  // A password without $ZORBU_URL: the saved default is still the agent acted on, as the address
  // expected below shows.
  c.env["ZORBU_PASSWORD"] = password;
  auto t = onTerminal({"zor", "open", "3f9a1c2b7d4e"}, c);
  EXPECT_EQ(t->wait(), 0);
  EXPECT_EQ(opened(1), std::vector<std::string>{url() + "/#c/3f9a1c2b7d4e token=none "
                                                        "password=none path=kept"});
  // Here the wait is meant to run out. The script prints before it appends its line, and opened(1)
  // has already seen that line, so anything bound for the terminal was written by now. The prefix
  // "opener-" matches both streams.
  EXPECT_FALSE(t->waitFor("opener-", std::chrono::milliseconds(300))) << t->screen();
  expectClean(t->screen());
}

// ---- skill -------------------------------------------------------------------------------

TEST_F(ZorbuAccount, SkillTextMatchesItsGoldenFile) {
  RunResult r = zorbu({"skill"});
  EXPECT_EQ(r.code, 0);
  // compareGolden returns an empty string on a match, so a failure prints its description of the
  // difference.
  EXPECT_EQ(compareGolden("zorbu_skill.md", r.out), "");
  // The same text must come from the subcommand of ozm as from zorbu itself.
  EXPECT_EQ(ozm({"zor", "skill"}).out, r.out);
  RunResult j = zorbu({"skill", "--json"});
  EXPECT_EQ(json::parse(j.out), json({{"skill", r.out}}));
}

// ---- the password prompt -------------------------------------------------------------------

// zorbu login run by a shell on a pseudo-terminal; the shell prints the terminal's
// settings after it ("stty -a"), so that the echo setting the program left is on screen.
class Prompt : public ZorbuAccount {
 protected:
  // `trap : INT` lets the shell outlive Ctrl-C, which reaches the whole foreground group. A trap
  // that runs a command is reset in child processes, so the program still gets the signal; an
  // ignored signal would be inherited. $0 is the program and $1 the address. The exit code has to
  // be printed before stty replaces $?.
  std::unique_ptr<Terminal> start() {
    std::string script = "trap : INT; \"$0\" login \"$1\"; echo \"exit=$?\"; stty -a";
    return std::make_unique<Terminal>(
        std::vector<std::string>{"/bin/sh", "-c", script, testing_support::zorbuBinary().string(),
                                 url()},
        options());
  }
  // Looks only at the text after "exit=", so callers must have waited for that; without it substr
  // would throw. Whole words are compared because stty also prints settings such as echoe and
  // echok. "-echo" means off, and finding neither word counts as off too.
  static bool echoOn(const std::string& screen) {
    std::string settings = screen.substr(screen.find("exit="));
    std::istringstream words(settings);
    bool on = false;
    for (std::string w; words >> w;) {
      if (w == "echo") on = true;
      if (w == "-echo") return false;
    }
    return on;
  }
};

TEST_F(Prompt, ThePasswordIsTypedWithoutEcho) {
  auto t = start();
  const std::string prompt = "Password for " + url() + ": ";
  // Keys typed before the prompt could reach the terminal while echo is still on and appear on the
  // screen.
  ASSERT_TRUE(t->waitFor(prompt)) << t->screen();
  t->type(kPassword + "\r");
  ASSERT_TRUE(t->waitFor("exit=")) << t->screen();
  // "exit=" appears before stty has printed, so the shell must finish before the screen is read
  // for the echo setting.
  t->wait();
  std::string screen = t->screen();
  expectClean(screen);  // the typed password is not on the screen
  // The line break after the prompt is part of the check: Enter is not echoed either, and without
  // a break the next message would run on from the prompt.
  EXPECT_NE(screen.find(prompt + "\nchecking " + url() + "\u2026\nSigned in to Ada"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("exit=0"), std::string::npos) << screen;
  EXPECT_TRUE(echoOn(screen)) << screen;
  // What is saved is the typed text without the carriage return that ended it.
  EXPECT_EQ(zors()["zors"][name()]["password"], kPassword);
}

TEST_F(Prompt, EchoIsBackAfterCtrlC) {
  const std::string partial = "pw-typed-Hx3";
  canary(partial, Kept::Never);
  auto t = start();
  ASSERT_TRUE(t->waitFor("Password for ")) << t->screen();
  // No Enter follows, so the program is still reading the password when the interrupt arrives.
  t->type(partial);
  t->interrupt();
  ASSERT_TRUE(t->waitFor("exit=")) << t->screen();
  t->wait();
  std::string screen = t->screen();
  expectClean(screen);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_NE(screen.find("exit=130"), std::string::npos) << screen;
  // Leaving without restoring the setting would give the user a shell that no longer shows what is
  // typed.
  EXPECT_TRUE(echoOn(screen)) << screen;
  EXPECT_FALSE(fs::exists(zorsPath()));
  // The half-typed password was neither saved nor sent to the agent.
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
