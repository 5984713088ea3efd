// apps, link, unlink, whoami and doctor against a fake hosting API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cli.h"
#include "fake_peer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CliTest;
using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

const std::string kCanary = "tok-canary-7Hq2Zp9x";

// Fixture in which peer_ plays the configured hosting API: link records and `whoami` show its URL
// unless a flag, a variable or an agent link names another. Tests seed the registry with storeApps
// and read it back with apps().
class Linking : public CliTest {
 protected:
  Linking() { canary(kCanary); }

  // Answers GET /v0.1/apps/ID when the bearer is the canary.
  void serveApp(const std::string& id, json doc) {
    // doc is captured by value because the handler runs later, when the program sends its request,
    // and the parameter of serveApp is gone by then.
    peer_.on("GET", "/v0.1/apps/" + id, [doc](const PeerRequest& r, PeerAnswer& a) {
      if (r.header("Authorization") != "Bearer " + kCanary) {
        a.status = 401;
        a.body = R"({"error":"invalid token"})";
        return;
      }
      a.body = doc.dump();
    });
  }
};

TEST_F(Linking, WithoutTokenRecordsTheLinkOnly) {
  // The id is stored in lower case, so "My-Shop" is linked as my-shop. With no token there is
  // nothing to verify, and the link is written without a request.
  RunResult r = ozm({"link", "My-Shop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Linked this folder to my-shop.\n");
  EXPECT_EQ(r.err,
            "hint: no token saved for my-shop: add one with `ozm link my-shop --token-stdin` to "
            "manage it\n");
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_EQ(readFile(cli_.work() / ".ozm" / "app"), "my-shop\n");
  json rec = apps()["my-shop"];
  EXPECT_EQ(rec["api"], peer_.url());
  EXPECT_EQ(rec["dir"], fs::canonical(cli_.work()).string());
  EXPECT_TRUE(std::regex_match(rec["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(rec.contains("token"));

  RunResult listed = ozm({"apps"});
  // A row holds a "* " mark for the linked app, the id padded to 24 (7 letters plus 17 spaces),
  // the runtime padded to 7, then the URL. Runtime and URL are empty here, so spaces alone lead up
  // to "(no token)".
  EXPECT_EQ(listed.out, "* " + std::string("my-shop") + std::string(17, ' ') + " " +
                            std::string(7, ' ') + " " + "  (no token)\n");

  // With a token in the environment the hint is not needed.
  RunResult quiet = ozm({"link", "other"}, {.env = {{"OZM_TOKEN", "x"}}});
  EXPECT_EQ(quiet.err, "");
}

TEST_F(Linking, RefusedTokenStoresNothing) {
  serveApp("my-shop", {{"url", "https://my-shop.example"}});
  // The token is tried against the API before anything is written, so a 401 leaves neither the
  // registry nor the folder's link behind.
  RunResult r = ozm({"link", "my-shop", "--token", "wrong"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err,
            "error: HTTP 401 invalid token\nhint: the token was not accepted (a claim retires the "
            "deploy token): ask the person for an agent link from their manage page, then `ozm "
            "link 'LINK'` (or `ozm link my-shop --token-stdin` with the owner token)\n");
  EXPECT_FALSE(fs::exists(cli_.configDir() / "apps.json"));
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
}

TEST_F(Linking, TokenFromStdinIsCheckedAndKept) {
  serveApp("my-shop", {{"url", "https://my-shop.example"}, {"runtime", "node"}, {"claimed", true}});
  // An older record is planted to show what linking again changes: its created date has to
  // survive, while its claim_url has to go once the app is reported as claimed.
  storeApps({{"my-shop", {{"claim_url", "https://claim"}, {"created", "2020-01-01T00:00:00Z"}}}});
  // The first line of stdin is the token, with the spaces around it trimmed. If "rest" or a space
  // reached the header, serveApp would answer 401.
  RunResult r =
      ozm({"link", "my-shop", "--token-stdin", "--json"}, {.input = "  " + kCanary + "  \nrest"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"app_id\": \"my-shop\",\n  \"linked\": true,\n  \"ok\": true,\n  \"token\": "
            "true,\n  \"url\": \"https://my-shop.example\"\n}\n");
  json rec = apps()["my-shop"];
  EXPECT_EQ(rec["token"], kCanary);
  EXPECT_EQ(rec["runtime"], "node");
  EXPECT_EQ(rec["claimed"], true);
  EXPECT_FALSE(rec.contains("claim_url"));
  EXPECT_EQ(rec["created"], "2020-01-01T00:00:00Z");
  // Field order of the stored record.
  std::string stored = readFile(cli_.configDir() / "apps.json");
  // Order is checked on the raw text because nlohmann's default json keeps object keys sorted, so
  // a parsed copy would hide it. "created" before "api" also shows that the file is not in
  // alphabetical order.
  EXPECT_LT(stored.find("\"token\""), stored.find("\"url\""));
  EXPECT_LT(stored.find("\"created\""), stored.find("\"api\""));

  RunResult listed = ozm({"apps"});
  EXPECT_EQ(listed.out, "* my-shop                  node    https://my-shop.example\n");
  RunResult listedJson = ozm({"apps", "--json"});
  json rows = json::parse(listedJson.out)["apps"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["token"], true);
  EXPECT_EQ(rows[0]["linked"], true);
  // Index 20 lies past the opening "apps" key, so the next quote found opens the first key of the
  // first row, and that key has to be app_id.
  EXPECT_EQ(listedJson.out.find("\"app_id\""), listedJson.out.find('"', 20)) << listedJson.out;
}

TEST_F(Linking, BadIdsAndEmptyTokenLine) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  } cases[] = {
      {{"link"},
       "",
       "error: link needs the app id (the NAME in NAME." OZM_TEST_DOMAIN "), or an agent link\n"
       "hint: usage: ozm link APP [--token T | --token-stdin] | AGENT_LINK (more: ozm help "
       "link)\n"},
      {{"link", "--", "-shop"},
       "",
       "error: -shop is not an app id: use the NAME part of NAME." OZM_TEST_DOMAIN "\n"},
      {{"link", "http://x/agent#"},
       "",
       "error: http://x/agent# is not an app id: use the NAME part of NAME." OZM_TEST_DOMAIN "\n"},
      {{"link", "ftp://x/agent#abc"},
       "",
       "error: ftp://x/agent#abc is not an app id: use the NAME part of NAME." OZM_TEST_DOMAIN
       "\n"},
      {{"link", "shop", "--token-stdin"}, "   \n", "error: --token-stdin read an empty line\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args, {.input = c.input});
    EXPECT_EQ(r.code, 2);
    // Just the head of stderr is compared, so a case may leave out a hint that follows.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
}

TEST_F(Linking, AgentLinkIsTradedWithoutCredentials) {
  FakePeer owner;  // where the manage page lives: another origin than the configured API
  owner.on("POST", "/v0.1/agent-link/exchange", [](const PeerRequest& r, PeerAnswer& a) {
    // The false argument turns parse exceptions off, so a malformed body cannot throw out of the
    // handler.
    if (json::parse(r.body, nullptr, false) != json{{"link_token", "LT-123"}}) {
      a.status = 404;
      a.body = R"({"error":"unknown link"})";
      return;
    }
    a.body = json{{"app_id", "guestbook"}, {"agent_token", kCanary}}.dump();
  });
  owner.on("GET", "/v0.1/apps/guestbook", [](const PeerRequest& r, PeerAnswer& a) {
    a.status = r.header("Authorization") == "Bearer " + kCanary ? 200 : 401;
    a.body = R"({"url":"https://guestbook.example","runtime":"static","claimed":true})";
  });
  storeApps({{"other", {{"token", "other-secret"}}}});
  std::string link = "  " + owner.url() + "/agent#LT-123 ";
  // Three other secrets are on offer: the --token flag, OZM_TOKEN and the stored token of another
  // app. None may travel: the exchange carries no Authorization header, and the lookup after it
  // uses the token just received.
  RunResult r = ozm({"link", link, "--token", "ignored"}, {.env = {{"OZM_TOKEN", "env-secret"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Linked this folder to guestbook.\nhttps://guestbook.example\n");
  auto sent = owner.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + kCanary);
  EXPECT_TRUE(peer_.requests().empty());
  json rec = apps()["guestbook"];
  // The record keeps the origin the link came from, not the configured API, since that origin is
  // the one that accepts this token.
  EXPECT_EQ(rec["api"], owner.url());
  EXPECT_EQ(rec["token"], kCanary);

  RunResult used = ozm({"link", owner.url() + "/agent#LT-gone"});
  EXPECT_EQ(used.code, 4);
  EXPECT_EQ(used.err,
            "error: HTTP 404 unknown link\nhint: agent links work once and expire after 10 "
            "minutes: ask the person for a fresh one from their manage page\n");
}

// An exchange answered without the app or its token links nothing: a link without the
// token would leave a folder that cannot be managed, with no word why.
TEST_F(Linking, AgentLinkAnswerWithoutAppOrTokenLinksNothing) {
  std::string body;
  // body is captured by reference, so this one handler returns whatever the loop assigned last;
  // the assignment has to come before the run.
  peer_.on("POST", "/v0.1/agent-link/exchange",
           [&body](const PeerRequest&, PeerAnswer& a) { a.body = body; });
  // The answers cover an empty body, an object without either field, each field alone, and a token
  // that is present but empty, which has to fail like a missing one.
  for (std::string b : {"", "{}", R"({"app_id":"guestbook"})", R"({"agent_token":"x"})",
                        R"({"app_id":"guestbook","agent_token":""})"}) {
    body = b;
    size_t before = peer_.requests().size();
    RunResult r = ozm({"link", peer_.url() + "/agent#LT-1"});
    EXPECT_EQ(r.code, 1) << b;
    EXPECT_EQ(r.err,
              "error: the agent link's answer has no app_id and agent_token: nothing was saved\n"
              "hint: agent links work once and expire after 10 minutes: ask the person for a "
              "fresh one from their manage page\n")
        << b;
    EXPECT_EQ(peer_.requests().size(), before + 1) << b;  // the exchange only
    EXPECT_FALSE(fs::exists(cli_.configDir() / "apps.json"));
    EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
  }
}

TEST_F(Linking, UnlinkKeepsRecordsWithTokens) {
  RunResult none = ozm({"unlink"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "This folder is not linked. Nothing to do.\n");
  EXPECT_EQ(ozm({"unlink", "--json"}).out, "{\n  \"linked\": false,\n  \"ok\": true\n}\n");

  storeApps({{"kept", {{"token", kCanary}}}, {"dropped", {{"url", "u"}}}});
  writeFile(cli_.work() / ".ozm" / "app", "kept\n");
  // --app does not choose what is unlinked: the folder's own link to "kept" is removed though the
  // flag names "dropped". The record stays because it holds a token.
  RunResult kept = ozm({"unlink", "--app", "dropped"});
  EXPECT_EQ(kept.out, "Unlinked kept from this folder (its token is still in " +
                          cli_.configDir().string() + ").\n");
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
  EXPECT_TRUE(apps().contains("kept"));

  // A record without a token goes together with the link. The .ozm folder itself stays this time,
  // because the planted notes file is still in it.
  writeFile(cli_.work() / ".ozm" / "app", "dropped\n");
  writeFile(cli_.work() / ".ozm" / "notes", "mine");
  RunResult dropped = ozm({"unlink", "--json"});
  EXPECT_EQ(dropped.out,
            "{\n  \"app_id\": \"dropped\",\n  \"linked\": false,\n  \"ok\": true\n}\n");
  EXPECT_FALSE(apps().contains("dropped"));
  EXPECT_TRUE(fs::exists(cli_.work() / ".ozm" / "notes"));
}

TEST_F(Linking, WhoamiNamesSourcesNeverTheToken) {
  RunResult bare = ozm({"whoami"}, {.env = {{"OZM_TOKEN", kCanary}}});
  EXPECT_EQ(bare.out, "API:    " + peer_.url() + "\nConfig: " + cli_.configDir().string() +
                          "\nApp:    none linked here\nToken:  yes ($OZM_TOKEN)\n");

  storeApps({{"shop", {{"token", kCanary}}}});
  RunResult linked = ozm({"whoami", "--app", "shop", "--api", "http://flag.example/"});
  EXPECT_EQ(linked.out, "API:    http://flag.example\nConfig: " + cli_.configDir().string() +
                            "\nApp:    shop (from --app)\nToken:  yes (apps.json)\n");

  // OZM_APP names an app with no record: whoami still reports it and its source, with token false
  // and an empty token_from. Comparing parsed values leaves key order out of the check.
  RunResult j = ozm({"whoami", "--json"}, {.env = {{"OZM_APP", "nothing-stored"}}});
  EXPECT_EQ(json::parse(j.out), (json{{"api", peer_.url()},
                                      {"app", "nothing-stored"},
                                      {"app_from", "$OZM_APP"},
                                      {"config_dir", cli_.configDir().string()},
                                      {"token", false},
                                      {"token_from", ""},
                                      {"version", "0.1.0"}}));
}

TEST_F(Linking, BrokenRegistryIsReplacedCleanly) {
  // Text cut off in the middle of a key is not valid JSON. It counts as an empty registry: link
  // succeeds and its record is the only one afterwards.
  plant("apps.json", "{\"half\": {\"tok");
  RunResult r = ozm({"link", "fresh"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(apps().size(), 1u);
  EXPECT_TRUE(apps().contains("fresh"));
}

class Doctor : public Linking {};

TEST_F(Doctor, AllGreen) {
  peer_.answer("GET", "/.well-known/ozm.json", 200, R"({"version":"0.1"})");
  serveApp("shop", {{"state", "running"}, {"version", 3}});
  storeApps({{"shop", {{"token", kCanary}}}});
  // A folder that others can list does not fail the config check while apps.json is private: mode
  // 755 is printed and the line stays "ok".
  chmod(cli_.configDir().c_str(), 0755);
  RunResult r = ozm({"doctor", "--app", "shop"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string dir = cli_.configDir().string();
  // regex_match has to cover the whole output, so an extra line would fail. The raw strings hold
  // the line breaks literally, and \d+ takes the elapsed time, which differs from run to run.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("ok   api     " + peer_.url() + R"( answers \(protocol 0\.1, \d+ ms\)
ok   config  )" + dir + R"( mode 755, apps\.json mode 600
ok   app     shop is running, version 3
)"))) << r.out;
}

TEST_F(Doctor, FailuresAreCountedAndReportedTwiceWithJson) {
  storeApps({{"shop", {{"token", kCanary}}}});
  // Mode 644 makes the config check fail. The unreachable address in OZM_API then fails both the
  // api and the app check, which gives the three failures counted below.
  chmod((cli_.configDir() / "apps.json").c_str(), 0644);
  plant("zors.json", "{}");
  RunResult r =
      ozm({"doctor", "--json", "--app", "shop"}, {.env = {{"OZM_API", "http://127.0.0.1:1"}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  // With --json, stdout holds two documents, the check result and then the error. split is the
  // index of the closing brace, so the first document is split + 1 characters long and the second
  // begins at split + 2, past the newline.
  size_t split = r.out.find("}\n{");
  ASSERT_NE(split, std::string::npos) << r.out;
  json result = json::parse(r.out.substr(0, split + 1));
  json error = json::parse(r.out.substr(split + 2));
  EXPECT_EQ(result["ok"], false);
  ASSERT_EQ(result["checks"].size(), 3u);
  EXPECT_NE(r.out.find("{\n      \"check\": \"api\",\n      \"ok\": false,\n      \"detail\""),
            std::string::npos)
      << "field order: " << r.out;
  EXPECT_EQ(result["checks"][1]["detail"],
            cli_.configDir().string() +
                " mode 700, apps.json mode 644, zors.json mode 600: others can read your tokens, "
                "run chmod 600 " +
                cli_.configDir().string() + "/*.json");
  EXPECT_EQ(result["checks"][2]["detail"].get<std::string>().rfind("shop: cannot reach", 0), 0u);
  EXPECT_EQ(error, (json{{"error", "3 check(s) failed"},
                         {"exit", 1},
                         {"hint", "fix the FAIL lines above"},
                         {"ok", false}}));
}

TEST_F(Doctor, EdgeCases) {
  // The answer has no "version", which prints as "<nil>" and does not fail the api check.
  peer_.answer("GET", "/.well-known/ozm.json", 200, R"({"limits":{}})");
  // No config folder yet and nothing linked: two lines, both fine.
  RunResult fresh = ozm({"doctor"});
  EXPECT_EQ(fresh.code, 0);
  EXPECT_NE(fresh.out.find("(protocol <nil>, "), std::string::npos);
  EXPECT_NE(fresh.out.find("ok   config  " + cli_.configDir().string() +
                           " not created yet (made on first deploy)\n"),
            std::string::npos);
  EXPECT_EQ(std::count(fresh.out.begin(), fresh.out.end(), '\n'), 2);

  // An app without a token is not asked for.
  RunResult noToken = ozm({"doctor"}, {.env = {{"OZM_APP", "ghost"}}});
  EXPECT_EQ(noToken.code, 1);
  EXPECT_NE(noToken.out.find("FAIL app     ghost: no token for ghost\n"), std::string::npos);
  // In text form the check lines go to stdout and the failure count to stderr; with --json both
  // land on stdout.
  EXPECT_EQ(noToken.err, "error: 1 check(s) failed\nhint: fix the FAIL lines above\n");
  EXPECT_EQ(peer_.requests("GET", "/v0.1/apps/ghost").size(), 0u);
}

}  // namespace
