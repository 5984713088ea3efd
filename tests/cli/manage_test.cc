// The app-management commands against a fake hosting API: status, open, claim, brain,
// delete, logs (also followed), env, versions, rollback, promote, data and rules, and
// the failures they share.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CliTest;
using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::RunResult;
using testing_support::writeFile;

const std::string kToken = "tok-canary-M4n4g3Qx";
const std::string kSecret = "env-canary-s3cr3tV7";

// A folder linked to "shop", whose token is in apps.json. A secret env value must not
// even reach the registry.
class Manage : public CliTest {
 protected:
  // The token is registered with the default setting because apps.json is expected to hold it;
  // only the env value gets Kept::Never.
  Manage() {
    canary(kToken);
    canary(kSecret, Kept::Never);
  }

  void SetUp() override {
    // Runs before each test. A test that needs another record calls storeApps again, which
    // replaces this one: a record stored later without a token really has none. The runtime
    // matters too, as it decides which log type is asked for by default.
    storeApps({{"shop", {{"token", kToken}, {"runtime", "node"}}}});
    writeFile(cli_.work() / ".ozm" / "app", "shop\n");
  }

  // Answers METHOD /v0.1/apps/shop + suffix when the bearer is the app's token.
  void serve(const std::string& method, const std::string& suffix, std::string body,
             int status = 200) {
    // An empty suffix means the app itself. Calling serve again for the same method and suffix
    // replaces the earlier answer, which many tests use to step through several replies. The
    // handler copies body and status because it runs after serve has returned.
    peer_.on(method, "/v0.1/apps/shop" + suffix,
             [body, status](const PeerRequest& r, PeerAnswer& a) {
               // Any other bearer gets a 401, so a test that goes through serve and expects
               // success also proves that the right token was sent.
               if (r.header("Authorization") != "Bearer " + kToken) {
                 a.status = 401;
                 a.body = R"({"error":"invalid token"})";
                 return;
               }
               a.status = status;
               a.body = body;
             });
  }

  // The bodies sent to METHOD /v0.1/apps/shop + suffix, parsed.
  std::vector<json> sent(const std::string& method, const std::string& suffix) {
    std::vector<json> bodies;
    for (const auto& r : peer_.requests(method, "/v0.1/apps/shop" + suffix)) {
      // With exceptions off, a body that is not JSON becomes a discarded value, so the test fails
      // on its comparison rather than by a throw. The bodies keep the order of the requests;
      // callers take back() as the latest.
      bodies.push_back(json::parse(r.body, nullptr, false));
    }
    return bodies;
  }
};

// An empty class per command: gtest names the suite after the fixture class, and the setup and
// helpers come from Manage.
class Status : public Manage {};

TEST_F(Status, NodeAppTextAndRefreshedRecord) {
  // The record starts without url and runtime, so finding them there afterwards shows that status
  // wrote them.
  storeApps({{"shop", {{"token", kToken}, {"claim_url", "https://claim.example/c1"}}}});
  // The numbers behind the expected text: 13:00 at +01:00 is 12:00 UTC; 1258291 / 1048576 is 1.2
  // MB and 268435456 / 1048576 is 256.0 MB. Latest version 5 is above the live 4, which brings the
  // promote remark. The kind is "app", so no Brain line appears.
  serve("GET", "", R"({"url":"https://shop.example","state":"running","runtime":"node",
    "version":4,"latest_version":5,"expires_at":"2025-03-01T13:00:00+01:00",
    "resources":{"storage_bytes":1258291,"storage_limit_bytes":268435456},
    "process":{"awake":false},"env":["API_KEY","DEBUG"],"kind":"app"})");
  RunResult r = ozm({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "shop: running, node, version 4 (newer version 5 is not live: `ozm promote 5` makes it "
            "live)\n"
            "https://shop.example\n"
            "Claimed: no, give the person the claim link (ozm claim), pauses at 2025-03-01 12:00 "
            "UTC\n"
            "Storage: 1.2 MB of 256.0 MB\n"
            "Process: asleep (wakes on the next request)\n"
            "Env: API_KEY, DEBUG\n");
  EXPECT_EQ(r.err, "");
  json rec = apps()["shop"];
  EXPECT_EQ(rec["url"], "https://shop.example");
  EXPECT_EQ(rec["runtime"], "node");
  // The answer is merged into the record: members it does not carry, such as the token, must
  // survive.
  EXPECT_EQ(rec["token"], kToken);
  EXPECT_EQ(rec["claim_url"], "https://claim.example/c1") << "claimed absent: left as it was";
}

TEST_F(Status, TextVariants) {
  const std::string claimNo = "Claimed: no, give the person the claim link (ozm claim)\n";
  // Each row gives a partial or oddly typed answer and the text it must still produce. Missing
  // texts print as nothing, while a missing version or one sent as a string prints <nil>. A newer
  // version is mentioned only when the live one is known and differs. A large version takes the
  // 1e+06 form, and an expiry that is no timestamp is shown as it came. An empty env list gives no
  // Env line, a storage size that is no number counts as 0, and the Brain line needs kind
  // "harness".
  struct Case {
    const char* doc;
    std::string out;
  } cases[] = {
      {"{}", "shop: , , version <nil>\n\n" + claimNo},
      {R"({"version":"4"})", "shop: , , version <nil>\n\n" + claimNo},
      {R"({"version":3,"latest_version":3})", "shop: , , version 3\n\n" + claimNo},
      {R"({"latest_version":5})", "shop: , , version <nil>\n\n" + claimNo},
      {R"({"version":3,"latest_version":5})",
       "shop: , , version 3 (newer version 5 is not live: `ozm promote 5` makes it live)\n\n" +
           claimNo},
      {R"({"version":1000000})", "shop: , , version 1e+06\n\n" + claimNo},
      {R"({"expires_at":"soon"})",
       "shop: , , version <nil>\n\nClaimed: no, give the person the claim link (ozm claim), "
       "pauses at soon\n"},
      {R"({"claimed":true,"expires_at":"2025-03-01T12:00:00Z"})",
       "shop: , , version <nil>\n\nClaimed: yes\n"},
      {R"({"env":[],"resources":{"storage_bytes":"x"},"process":{"awake":true}})",
       "shop: , , version <nil>\n\n" + claimNo + "Storage: 0 B of 0 B\nProcess: awake\n"},
      {R"({"kind":"app","brain":{"enabled":true}})", "shop: , , version <nil>\n\n" + claimNo},
      {R"({"kind":"harness","brain":{"enabled":true}})",
       "shop: , , version <nil>\n\n" + claimNo + "Brain: on\n"},
      {R"({"kind":"harness","brain":{}})",
       "shop: , , version <nil>\n\n" + claimNo + "Brain: off\n"},
  };
  // The registry is not reset between rows. After the row with claimed true, later rows still
  // print "Claimed: no", so that line follows the answer and not the record.
  for (const auto& c : cases) {
    serve("GET", "", c.doc);
    RunResult r = ozm({"status"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.doc;
  }
}

TEST_F(Status, ClaimStatesReachTheRegistry) {
  storeApps({{"shop", {{"token", kToken}, {"claim_url", "https://claim.example/c1"}}}});
  serve("GET", "", R"({"claimed":false})");
  ASSERT_EQ(ozm({"status"}).code, 0);
  EXPECT_EQ(apps()["shop"]["claim_url"], "https://claim.example/c1");
  // An explicit false is not stored: the record keeps its link and gains no "claimed" member.
  EXPECT_FALSE(apps()["shop"].contains("claimed"));

  serve("GET", "", R"({"claimed":true})");
  ASSERT_EQ(ozm({"status"}).code, 0);
  // Once the app is claimed the saved link goes and the flag takes its place; the token has to
  // stay, since the next status call still needs it.
  EXPECT_FALSE(apps()["shop"].contains("claim_url"));
  EXPECT_EQ(apps()["shop"]["claimed"], true);
  EXPECT_EQ(apps()["shop"]["token"], kToken);

  // A later answer without the member leaves the claim as recorded.
  serve("GET", "", R"({"url":"https://shop.example"})");
  ASSERT_EQ(ozm({"status"}).code, 0);
  EXPECT_EQ(apps()["shop"]["claimed"], true);
}

TEST_F(Status, JsonIsTheAnswerUnchanged) {
  // "extra" is a member the text form has no use for. It must come through here, nested values
  // included.
  json doc = json::parse(R"({"url":"https://shop.example","version":2,"extra":{"z":1,"a":[]},
    "state":"asleep"})");
  serve("GET", "", doc.dump());
  RunResult r = ozm({"status", "--json"});
  EXPECT_EQ(r.code, 0);
  // The body is sent compact and printed with an indent of two, so "unchanged" is about the
  // members and values, not the white space.
  EXPECT_EQ(r.out, doc.dump(2) + "\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Status, AppOnlyInTheEnvironmentIsRecordedWithoutItsToken) {
  // The registry holds only another app with another token. Guest's handler accepts kToken alone,
  // so success shows that the token came from OZM_TOKEN.
  storeApps({{"shop", {{"token", "other-token"}}}});
  peer_.on("GET", "/v0.1/apps/guest", [](const PeerRequest& req, PeerAnswer& a) {
    a.status = req.header("Authorization") == "Bearer " + kToken ? 200 : 401;
    a.body = R"({"url":"https://guest.example","runtime":"static"})";
  });
  RunResult r = ozm({"status", "--app", "guest"}, {.env = {{"OZM_TOKEN", kToken}}});
  EXPECT_EQ(r.code, 0) << r.err;
  json rec = apps()["guest"];
  // The whole record is compared, so a token saved next to url and runtime would fail the test.
  EXPECT_EQ(rec, (json{{"url", "https://guest.example"}, {"runtime", "static"}}));
  EXPECT_EQ(apps()["shop"]["token"], "other-token");
}

TEST_F(Status, UnknownAppGetsTheAppHint) {
  serve("GET", "", R"({"error":"no such app"})", 404);
  RunResult r = ozm({"status"});
  // Exit codes in these tests: 1 for a general failure, 2 for wrong usage or no app, 3 for a
  // missing or refused token, 4 for something not found.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "error: HTTP 404 no such app\nhint: check the app id with `ozm apps` or `ozm status "
            "--app shop`\n");
}

class Open : public Manage {};

TEST_F(Open, KnownAddressNeedsNoRequestNorToken) {
  // No token in the record and no route on the peer: the saved address alone has to be enough, in
  // both output forms.
  storeApps({{"shop", {{"url", "https://shop.example"}}}});
  RunResult r = ozm({"open"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "https://shop.example\n");
  RunResult j = ozm({"open", "--json"});
  EXPECT_EQ(j.out, "{\n  \"app_id\": \"shop\",\n  \"url\": \"https://shop.example\"\n}\n");
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(Open, UnknownAddressIsAsked) {
  // The record from SetUp has no url, so open has to ask the service, and does so exactly once.
  serve("GET", "", R"({"url":"https://shop.example"})");
  RunResult r = ozm({"open"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "https://shop.example\n");
  EXPECT_EQ(peer_.requests().size(), 1u);

  // Ghost has no record, hence no address. Asking for one needs a token, so the command stops with
  // 3.
  RunResult none = ozm({"open", "--app", "ghost"});
  EXPECT_EQ(none.code, 3);
  // Only the start is compared; the hint that follows is left open.
  EXPECT_EQ(none.err.rfind("error: no token for ghost\n", 0), 0u) << none.err;
}

class Claim : public Manage {};

TEST_F(Claim, UnclaimedShowsTheSavedLinkAndQr) {
  // The link exists only in the registry; the service's answer below does not carry it. The QR
  // address is made from the service address and the app id.
  storeApps({{"shop", {{"token", kToken}, {"claim_url", "https://claim.example/c1"}}}});
  serve("GET", "", R"({"url":"https://shop.example","expires_at":"2025-03-01T12:00:00Z"})");
  RunResult r = ozm({"claim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Claim: https://claim.example/c1\nQR (live site): " + peer_.url() + "/qr/shop.svg\n");
  // The link and the QR address go to stdout and the advice to stderr, so a script can read the
  // first without the second.
  EXPECT_EQ(r.err,
            "Give the claim link to the person: opening it makes the app theirs and stops the "
            "pause (due 2025-03-01 12:00 UTC).\n");
  // Showing the link does not use it up: it stays saved until the app is claimed.
  EXPECT_EQ(apps()["shop"]["claim_url"], "https://claim.example/c1");

  // An empty expiry counts as none, so the "(due ...)" part is left out and the sentence ends at
  // "pause".
  serve("GET", "", R"({"url":"https://shop.example","expires_at":""})");
  EXPECT_EQ(ozm({"claim"}).err,
            "Give the claim link to the person: opening it makes the app theirs and stops the "
            "pause.\n");

  // With both members absent from the answer, the JSON form still names them: claimed as false and
  // expires_at as null.
  serve("GET", "", R"({"url":"https://shop.example"})");
  RunResult j = ozm({"claim", "--json"});
  EXPECT_EQ(j.out,
            "{\n  \"app_id\": \"shop\",\n  \"claim_url\": \"https://claim.example/c1\",\n"
            "  \"claimed\": false,\n  \"expires_at\": null,\n  \"share_qr\": \"" +
                peer_.url() + "/qr/shop.svg\",\n  \"url\": \"https://shop.example\"\n}\n");
  EXPECT_EQ(j.err, "");
}

TEST_F(Claim, ClaimedIsRecordedAndReported) {
  storeApps({{"shop", {{"token", kToken}, {"claim_url", "https://claim.example/c1"}}}});
  serve("GET", "", R"({"url":"https://shop.example","claimed":true})");
  RunResult r = ozm({"claim"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Already claimed: the owner manages it from their private manage link.\n"
            "https://shop.example\n");
  // The claim command updates the record just as status does: the flag is set, the link dropped
  // and the token kept.
  json rec = apps()["shop"];
  EXPECT_EQ(rec["claimed"], true);
  EXPECT_FALSE(rec.contains("claim_url"));
  EXPECT_EQ(rec["token"], kToken);

  RunResult j = ozm({"claim", "--json"});
  // For a claimed app the JSON has neither claim_url nor expires_at; comparing the whole object
  // would reveal either one.
  EXPECT_EQ(json::parse(j.out), (json{{"app_id", "shop"},
                                      {"claimed", true},
                                      {"share_qr", peer_.url() + "/qr/shop.svg"},
                                      {"url", "https://shop.example"}}));
}

TEST_F(Claim, NoSavedLinkIsNotFound) {
  // The request succeeds and the app is unclaimed, but the record has no link to show. That alone
  // makes it exit 4.
  serve("GET", "", R"({"claimed":false})");
  RunResult r = ozm({"claim"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "error: no claim link saved for shop\nhint: run `ozm deploy` (or `ozm push`) once: "
            "every update returns the same claim link until it is used\n");
}

class Brain : public Manage {};

TEST_F(Brain, ShowsTheBrainOrTheStaticDefault) {
  // An answer without a "brain" member is shown as off, with the note about static sites. The note
  // goes away once the member is there, as the next answer shows.
  serve("GET", "", R"({"kind":"app"})");
  RunResult r = ozm({"brain"});
  EXPECT_EQ(r.out, "Brain: off\nStatic sites have no brain.\n");
  RunResult j = ozm({"brain", "--json"});
  EXPECT_EQ(j.out, "{\n  \"enabled\": false,\n  \"note\": \"Static sites have no brain.\"\n}\n");

  serve("GET", "", R"({"kind":"harness","brain":{"enabled":true}})");
  EXPECT_EQ(ozm({"brain"}).out, "Brain: on\n");
  // Without an argument the command only reads, so no setting may have been posted.
  EXPECT_TRUE(peer_.requests("POST", "/v0.1/apps/shop/settings").empty());
}

TEST_F(Brain, SwitchSendsTheSetting) {
  serve("POST", "/settings", R"({"ok":true})");
  // The word the user types and the value sent differ for "on", which goes out as "community". The
  // printed line repeats the typed word.
  struct Case {
    const char* arg;
    const char* sent;
  } cases[] = {{"on", "community"}, {"off", "off"}};
  for (const auto& c : cases) {
    RunResult r = ozm({"brain", c.arg});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Brain setting: ") + c.arg +
                         ". Running processes restart on the next request.\n");
    EXPECT_EQ(json::parse(peer_.requests().back().body), (json{{"brain", c.sent}}));
  }
  // The rows above have already sent requests, so the wrong argument is checked against this count
  // rather than against an empty list.
  size_t sent = peer_.requests().size();
  RunResult bad = ozm({"brain", "yes"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "error: brain takes on or off\nhint: usage: ozm brain [on|off] (more: ozm help "
            "brain)\n");
  EXPECT_EQ(peer_.requests().size(), sent);
}

class Delete : public Manage {};

TEST_F(Delete, NeedsYesAndSendsNothingWithout) {
  // --yes=false must count as no consent, the same as leaving the option out.
  for (auto args : std::vector<std::vector<std::string>>{{"delete"}, {"delete", "--yes=false"}}) {
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "error: this deletes shop for good: files, versions, data and links\n"
              "hint: run `ozm delete --yes` to confirm\n");
  }
  // The refusal comes before any request, and the local record is still there too.
  EXPECT_TRUE(peer_.requests().empty());
  EXPECT_TRUE(apps().contains("shop"));
}

TEST_F(Delete, ForgetsTheAppAndItsLinkHere) {
  // The second app shows that only the deleted app's record leaves the registry.
  storeApps({{"shop", {{"token", kToken}}}, {"other", {{"token", "other-token"}}}});
  serve("DELETE", "", R"({"deleted":true})");
  // An extra file keeps .ozm from being empty, so only the link file may be removed here and the
  // folder has to stay.
  writeFile(cli_.work() / ".ozm" / "notes", "mine");
  RunResult r = ozm({"delete", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted shop.\n");
  ASSERT_EQ(peer_.requests().size(), 1u);
  // The consent given on the command line also travels to the service, in the body of the DELETE.
  EXPECT_EQ(json::parse(peer_.requests()[0].body), (json{{"confirm", true}}));
  EXPECT_FALSE(apps().contains("shop"));
  EXPECT_TRUE(apps().contains("other"));
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm" / "app"));
  EXPECT_TRUE(fs::exists(cli_.work() / ".ozm" / "notes"));

  // Now .ozm holds nothing but shop's link. Deleting "other" from this folder must leave that link
  // alone, because it names a different app.
  fs::remove(cli_.work() / ".ozm" / "notes");
  writeFile(cli_.work() / ".ozm" / "app", "shop\n");
  // Set on the peer directly, as serve() covers only shop's path and token.
  peer_.answer("DELETE", "/v0.1/apps/other", 200, "{}");
  RunResult other = ozm({"delete", "--yes", "--app", "other", "--json"});
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.out, "{}\n");
  EXPECT_TRUE(fs::exists(cli_.work() / ".ozm" / "app")) << "another app's link stays";
  EXPECT_FALSE(apps().contains("other"));

  serve("DELETE", "", R"({"deleted":true})");
  // Puts shop's record back for the last step. Its link file still stands from the step before,
  // and it is the only file in .ozm, so removing it leaves the folder empty.
  storeApps({{"shop", {{"token", kToken}}}});
  ASSERT_EQ(ozm({"delete", "--yes"}).code, 0);
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm")) << "an empty .ozm goes too";
}

TEST_F(Delete, RefusedDeleteChangesNothingHere) {
  // The local record and link may go only after the service has agreed. Here it answers 403, so
  // both stay and the command can be run again.
  serve("DELETE", "", R"({"error":"forbidden"})", 403);
  RunResult r = ozm({"delete", "--yes"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(apps().contains("shop"));
  EXPECT_TRUE(fs::exists(cli_.work() / ".ozm" / "app"));
}

// What every command does before it asks anything: the argument checks that come first,
// then the missing app, then the missing token.
TEST_F(Manage, AppAndTokenAreNeededBeforeAnyRequest) {
  const std::string noApp =
      "error: no app: this folder is not linked to a OZM instance\nhint: run `ozm deploy` here to "
      "make one, `ozm link APP` to link an existing one, or pass --app APP\n";
  // Several rows also carry a bad argument, such as "-n 0", "env show" or "brain yes", which has
  // its own error when app and token are present. Here the missing app is reported instead, and
  // then the missing token, which fixes the order of the checks. The last two rows are the other
  // way round: their argument error comes first.
  struct Case {
    std::vector<std::string> args;
    std::string err;         // in a folder without a link
    bool needsToken = true;  // with an app but no token: exit 3
  } cases[] = {
      {{"status"}, noApp},
      {{"logs", "-n", "0"}, noApp},
      {{"env", "show"}, noApp},
      {{"versions"}, noApp},
      {{"rollback", "3"}, noApp},
      {{"promote", "v4"}, noApp},
      {{"claim"}, noApp},
      {{"brain", "yes"}, noApp},
      {{"delete"}, noApp},
      {{"data", "notes", "show"}, noApp},
      {{"rules", "list"}, noApp},
      {{"open"}, "error: no app linked here\nhint: pass --app APP or run `ozm deploy`\n"},
      {{"data"},
       "error: which collection?\nhint: usage: ozm data COLLECTION [ls | add JSON | rm ROW]; "
       "`ozm rules` lists collections with rules\n",
       false},
      {{"rollback", "V3"},
       "error: rollback needs a version number (see `ozm versions`)\nhint: usage: ozm rollback V "
       "(more: ozm help rollback)\n",
       false},
  };
  // Takes away both sources the commands would use: the link that names the app, and the token in
  // its record.
  fs::remove_all(cli_.work() / ".ozm");
  storeApps({{"shop", {{"runtime", "node"}}}});
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // These rows fail on their arguments before app or token count, so there is no missing token
    // to look for.
    if (!c.needsToken) continue;
    // OZM_APP names the app without a link, so the command gets one step further and stops at the
    // token.
    RunResult noToken = ozm(c.args, {.env = {{"OZM_APP", "shop"}}});
    EXPECT_EQ(noToken.code, 3) << c.args[0];
    EXPECT_EQ(noToken.err,
              "error: no token for shop\nhint: import it with `ozm link shop --token-stdin` (or "
              "set $OZM_TOKEN)\n")
        << c.args[0];
  }
  EXPECT_TRUE(peer_.requests().empty());
}

// ---- logs ---------------------------------------------------------------------------

// Lines {"timestamp":"t","line":"L<i>"} for i in [from, to], and their text form.
json logLines(int from, int to) {
  // Starts as an array so that an empty range gives [] and not null. Both ends are included:
  // logLines(46, 50) has five lines.
  json w = json::array();
  for (int i = from; i <= to; ++i) {
    w.push_back({{"timestamp", "t"}, {"line", "L" + std::to_string(i)}});
  }
  return w;
}
// Two spaces stand between timestamp and line, as the logs command prints them.
std::string logText(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "t  L" + std::to_string(i) + "\n";
  return text;
}

// Waits until cond holds; the guard only keeps a hang from blocking the run.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::seconds guard = std::chrono::seconds(60)) {
  // The condition is tested before the clock, so one that already holds returns true at once.
  // False means that the time ran out; callers wrap the call in an assertion. The steady clock is
  // not moved by changes to the system time.
  auto until = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class Logs : public Manage {};

TEST_F(Logs, TypeAndCountChooseTheRequest) {
  serve("GET", "/logs", R"({"lines":[]})");
  // An empty runtime stands for a record without one. Node and python ask for the runtime log by
  // default; static and unknown ask for the deploy log. A given type overrides this. Where a row
  // uses both spellings of an option, the one written first is expected: "-n 1 --tail 9" asks for
  // 1. A plus sign is accepted and not passed on, so "+7" becomes 7.
  struct Case {
    const char* runtime;
    std::vector<std::string> args;
    const char* query;
  } cases[] = {
      {"node", {}, "type=runtime&tail=50"},
      {"python", {"--tail", "100"}, "type=runtime&tail=100"},
      {"static", {}, "type=deploy&tail=50"},
      {"", {"-n", "+7"}, "type=deploy&tail=7"},
      {"node", {"-t", "build"}, "type=build&tail=50"},
      {"node", {"--type", "build", "-t", "request", "-n", "500"}, "type=build&tail=500"},
      {"static", {"-n", "1", "--tail", "9", "--type=request"}, "type=request&tail=1"},
  };
  for (const auto& c : cases) {
    json rec = {{"token", kToken}};
    // Leaves the member out altogether rather than storing an empty string.
    if (*c.runtime) rec["runtime"] = c.runtime;
    storeApps({{"shop", rec}});
    std::vector<std::string> args{"logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(peer_.requests().back().query, c.query) << c.runtime;
  }
}

TEST_F(Logs, BadTypeOrCountSendsNothing) {
  // The count rows sit on the edges: 0 and 501 are just outside the range, "5x" has a valid start
  // but trailing text, and the twenty-digit number does not fit in 64 bits, so it must be refused
  // and not wrapped into the range. Types are case-sensitive. The message says -n even when --tail
  // was used.
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"--type=events"}, "--type must be runtime, request, build or deploy"},
      {{"-t", "Runtime"}, "--type must be runtime, request, build or deploy"},
      {{"-n", "0"}, "-n takes 1 to 500"},
      {{"-n", "501"}, "-n takes 1 to 500"},
      {{"-n", "x"}, "-n takes 1 to 500"},
      {{"-n", "5x"}, "-n takes 1 to 500"},
      {{"--tail", "-5"}, "-n takes 1 to 500"},
      {{"-n", "99999999999999999999"}, "-n takes 1 to 500"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("error: ") + c.msg +
                         "\nhint: usage: ozm logs [-f] [--type T] [-n N] (more: ozm help logs)\n");
  }
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(Logs, PrintsTheLastLinesOfTheWindow) {
  serve("GET", "/logs", json{{"lines", logLines(1, 50)}}.dump());
  RunResult r = ozm({"logs", "-n", "5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, logText(46, 50));
  EXPECT_EQ(r.err, "");

  RunResult j = ozm({"logs", "-n", "2", "--json"});
  EXPECT_EQ(json::parse(j.out),
            (json{{"app_id", "shop"}, {"lines", logLines(49, 50)}, {"type", "runtime"}}));

  // An entry without "line" is put together from its operation and version, giving "promote v3".
  serve("GET", "/logs", R"({"lines":[{"timestamp":"12:00:01","operation":"promote","version":3},
    {"timestamp":"T","line":"listening"}]})");
  EXPECT_EQ(ozm({"logs"}).out, "12:00:01  promote v3\nT  listening\n");
}

TEST_F(Logs, EmptyLogSaysSoOnlyInText) {
  // The static runtime makes "deploy" the default type, which the message on stderr then names.
  storeApps({{"shop", {{"token", kToken}, {"runtime", "static"}}}});
  // An answer without "lines" is treated like one with an empty list; the JSON form prints [] for
  // both.
  for (const char* answer : {R"({"lines":[]})", "{}"}) {
    serve("GET", "/logs", answer);
    RunResult r = ozm({"logs"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No deploy log lines yet.\n");
    RunResult j = ozm({"logs", "--json"});
    EXPECT_EQ(j.out, "{\n  \"app_id\": \"shop\",\n  \"lines\": [],\n  \"type\": \"deploy\"\n}\n");
    EXPECT_EQ(j.err, "");
  }
}

// A visitor chooses the paths in the request log, and the service the texts of status
// and errors: none of it may steer the owner's terminal (title, screen, colours).
TEST_F(Logs, ServiceTextReachesTheTerminalWithoutControls) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Holds a carriage return, escape and bell characters, and the bytes C2 9B, which are U+009B,
  // the one-character form of ESC [. The literal is split after \x9B because the following "1"
  // would otherwise be read as part of the hex number. The tab is the one control that has to
  // survive.
  json line = {{"timestamp", "t\r"},
               {"line",
                "GET /\x1b]0;owned\x07\x1b[2J\x1b[31m\xC2\x9B"
                "1m\tx"}};
  serve("GET", "/logs", json{{"lines", {line}}}.dump());
  RunResult text = ozm({"logs", "--type", "request"});
  EXPECT_EQ(text.code, 0) << text.err;
  // Each control character becomes one U+FFFD, and the printable rest of a sequence stays
  // readable: "\x07\x1b[2J" turns into two marks followed by "[2J".
  EXPECT_EQ(text.out,
            "t" + r + "  GET /" + r + "]0;owned" + r + r + "[2J" + r + "[31m" + r + "1m\tx\n");
  RunResult j = ozm({"logs", "--type", "request", "--json"});
  // The JSON form must parse back to the very same line, controls included.
  EXPECT_EQ(json::parse(j.out)["lines"][0], line);

  // In this raw string the controls are JSON escapes and turn into real characters only when the
  // answer is parsed. Replacing them has to happen after parsing, and for state, runtime, env
  // names and address alike.
  serve("GET", "",
        R"({"state":"live\u001b[8m","runtime":"node\u0007","version":2,"env":["KEY\u001b[5m"],
    "url":"https://shop.example/\u001b]8;;https://evil.example\u001b\\","claimed":true})");
  RunResult st = ozm({"status"});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "shop: live" + r + "[8m, node" + r + ", version 2\nhttps://shop.example/" + r +
                        "]8;;https://evil.example" + r + "\\\nClaimed: yes\nEnv: KEY" + r +
                        "[5m\n");

  // The same holds for a service error, which reaches the terminal through stderr.
  serve("GET", "", R"({"error":"down\u001b[2J\u001b[H"})", 500);
  RunResult e = ozm({"status"});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(e.err, "error: HTTP 500 down" + r + "[2J" + r + "[H\nhint: see `ozm help status`\n");
}

TEST_F(Logs, FailedFirstFetchFails) {
  // A failure on the first fetch ends even a followed run with exit 1. Later failures are only
  // reported and tried again, as the next test shows.
  serve("GET", "/logs", R"({"error":"boom"})", 500);
  RunResult r = ozm({"logs", "-f"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: HTTP 500 boom\nhint: see `ozm help logs`\n");
}

// One followed run through every kind of window: unchanged, a failed poll, shifted by
// two (compared with the last good window), more than 500 new lines, then unchanged.
// At a terminal, Ctrl-C ends it as it ends any program there.
TEST_F(Logs, FollowPrintsOnlyNewLinesUntilInterrupted) {
  // Shared between the handler, which counts the polls, and the test, which waits on the count;
  // hence atomic. The handler holds its own reference to it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  peer_.on("GET", "/v0.1/apps/shop/logs", [calls](const PeerRequest&, PeerAnswer& a) {
    int n = ++*calls;
    json window;
    if (n <= 2) {
      window = logLines(1, 500);
    } else if (n == 3) {
      a.status = 503;
      a.body = R"({"error":"busy"})";
      return;
    } else if (n == 4) {
      window = logLines(3, 502);
    } else {
      window = logLines(1001, 1500);
    }
    a.body = json{{"lines", window}}.dump();
  });
  auto term = onTerminal({"logs", "-f", "-n", "3"});
  const std::string expected = logText(498, 500) + "logs: HTTP 503 busy (retrying)\n" +
                               logText(501, 502) + logText(1001, 1500);
  ASSERT_TRUE(term->waitFor(expected, std::chrono::seconds(60))) << term->screen();
  // A poll of the unchanged window prints nothing.
  ASSERT_TRUE(waitFor([&] { return calls->load() >= 6; }));

  term->interrupt();
  // 128 plus the signal number is how shells report a program ended by a signal; for SIGINT that
  // is 130.
  EXPECT_EQ(term->wait(), 128 + SIGINT);
  // An exact comparison of the whole screen, so a line repeated by the later polls would show up
  // here.
  EXPECT_EQ(term->screen(), expected + "^C");  // the terminal echoes the key
  expectClean(term->screen());
  // The requests ask for the full 500 lines although -n is 3: the option limits what is first
  // printed, while the large window is what lets one poll be matched with the next.
  for (const auto& r : peer_.requests()) EXPECT_EQ(r.query, "type=runtime&tail=500");
}

// With SIGPIPE ignored (as under many supervisors) the failed write itself must end it.
TEST_F(Logs, FollowEndsWhenNobodyReads) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  peer_.on("GET", "/v0.1/apps/shop/logs", [calls](const PeerRequest&, PeerAnswer& a) {
    // The window grows with each poll, so the follower keeps having something to write. Without
    // new lines it would not touch the closed pipe and would not notice it.
    a.body = json{{"lines", logLines(1, ++*calls)}}.dump();  // one new line per poll
  });
  // The shell gets the binary's path as $0. The ignored SIGPIPE is inherited by the command, so a
  // write to the closed pipe returns an error where the signal would otherwise end the process.
  // "true" exits without reading anything. The exit code is echoed to stderr because the
  // pipeline's own status is that of "true".
  RunResult r = testing_support::run(
      {"/bin/sh", "-c", "trap '' PIPE; { \"$0\" logs -f; echo \"exit=$?\" >&2; } | true",
       testing_support::ozmBinary().string()},
      options());
  expectClean(r.out, r.err);
  EXPECT_EQ(r.err, "error: write stdout: output error\nhint: see `ozm help logs`\nexit=1\n");
}

// ---- env, versions, rollback, promote ------------------------------------------------

class Env : public Manage {};

TEST_F(Env, ListsNames) {
  serve("GET", "/env", R"({"env":["API_KEY","DEBUG"]})");
  RunResult r = ozm({"env"});
  EXPECT_EQ(r.out, "API_KEY\nDEBUG\n");
  EXPECT_EQ(r.err, "");
  // "ls" and "list" do the same as the bare command.
  EXPECT_EQ(json::parse(ozm({"env", "ls", "--json"}).out), (json{{"env", {"API_KEY", "DEBUG"}}}));
  // An empty list and a missing member both read as no env.
  for (const char* answer : {R"({"env":[]})", "{}"}) {
    serve("GET", "/env", answer);
    EXPECT_EQ(ozm({"env", "list"}).out, "No env set.\n");
  }
}

TEST_F(Env, SetAndUnsetSendTheirBodies) {
  serve("POST", "/env", R"({"env":["A","B"]})");
  // An argument is split at its first "=", so "B==2" sets B to "=2". When a name comes twice the
  // later value wins: "A=1" then "A=" sends an empty string, which is still a set and not an
  // unset. Names to remove are sent in the order typed.
  struct Case {
    std::vector<std::string> args;
    json body;
  } cases[] = {
      {{"env", "set", "A=1", "B==2"}, {{"set", {{"A", "1"}, {"B", "=2"}}}}},
      {{"env", "set", "A=1", "A=", "TOKEN=" + kSecret}, {{"set", {{"A", ""}, {"TOKEN", kSecret}}}}},
      {{"env", "rm", "B", "A"}, {{"unset", json::array({"B", "A"})}}},
      {{"env", "unset", "A"}, {{"unset", json::array({"A"})}}},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The names come from the service's answer, so they are A and B in each row, whatever the
    // arguments were.
    EXPECT_EQ(r.out, "A\nB\n");
    EXPECT_EQ(r.err, "Saved (values are write-only). The app restarts on its next request.\n");
    EXPECT_EQ(sent("POST", "/env").back(), c.body);
  }
}

TEST_F(Env, StaticSiteIsToldNoServerReadsEnv) {
  // Only the runtime in the saved record differs from the other tests; it is what brings up the
  // extra note. With --json stderr stays empty, so the note and the "Saved" line both go.
  storeApps({{"shop", {{"token", kToken}, {"runtime", "static"}}}});
  serve("POST", "/env", R"({"env":["A"]})");
  RunResult r = ozm({"env", "set", "A=1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "Saved (values are write-only). The app restarts on its next request.\n"
            "Note: this is a static site, so no server reads env. It matters once you deploy a "
            "node or python app here.\n");
  EXPECT_EQ(ozm({"env", "set", "A=1", "--json"}).err, "");
}

TEST_F(Env, ValueFromStdin) {
  serve("POST", "/env", R"({"env":["KEY"]})");
  // Line breaks at the end are dropped, including several in a row and the \r\n kind, while other
  // white space, leading or trailing, belongs to the value. No input gives an empty value. Input
  // is cut at 65536 bytes: of 70000 characters the first 65536 are sent.
  struct Case {
    std::string input;
    std::string value;
  } cases[] = {
      {kSecret + "\n", kSecret},
      {kSecret + "\r\n\r\n", kSecret},
      {" " + kSecret + " \t\n", " " + kSecret + " \t"},
      {"", ""},
      {std::string(70000, 'x'), std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    // "KEY=-" takes the value from stdin, which keeps it off the command line.
    RunResult r = ozm({"env", "set", "KEY=-"}, {.input = c.input});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(sent("POST", "/env").back(), (json{{"set", {{"KEY", c.value}}}}));
  }
}

// A write answered with a redirect is not carried elsewhere nor turned into a GET, and
// the command does not claim it saved anything.
TEST_F(Env, RedirectedWriteIsAFailure) {
  // A second server that would answer both POST and GET with success. If a redirect were followed
  // there, the command would look as if it had worked, and the request list at the end would show
  // it.
  FakePeer other;
  other.answer("POST", "/v0.1/apps/shop/env", 200, R"({"env":["KEY"]})");
  other.answer("GET", "/v0.1/apps/shop/env", 200, R"({"env":["KEY"]})");
  serve("GET", "/env", R"({"env":["KEY"]})");
  // 307 and 308 ask a client to repeat the POST at the new address, which here is the other
  // server. 303 asks for a GET, and many clients treat 302 the same way; those two point back to
  // the same path, where a GET would succeed.
  struct Case {
    int status;
    std::string location;
  } cases[] = {
      {307, other.url("localhost") + "/v0.1/apps/shop/env"},
      {308, other.url() + "/v0.1/apps/shop/env"},
      {303, "/v0.1/apps/shop/env"},
      {302, "/v0.1/apps/shop/env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Capturing c by reference is fine here: it refers to an element of cases, which lives until
    // the test ends.
    peer_.on("POST", "/v0.1/apps/shop/env", [&c](const PeerRequest&, PeerAnswer& a) {
      a.status = c.status;
      a.headers = {{"Location", c.location}};
    });
    RunResult r = ozm({"env", "set", "KEY=-"}, {.input = kSecret + "\n"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("Saved"), std::string::npos) << r.err;
    // The message must name the status and the method; the text after "to" is not pinned.
    EXPECT_NE(r.err.find("error: HTTP " + std::to_string(c.status) + " redirect of POST to "),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(other.requests().empty());
  // No write was turned into a GET on the app's own server either.
  EXPECT_TRUE(peer_.requests("GET", "/v0.1/apps/shop/env").empty());
}

TEST_F(Env, BadArgumentsSendNothing) {
  // A name must stand before the "=", so "=1" is refused like a bare "A". In the third row the
  // secret is both a value and a stray argument, and the fixed message repeats neither. "rm" is
  // reported under the name "unset".
  struct Case {
    std::vector<std::string> args;
    const char* msg;
  } cases[] = {
      {{"set", "=1"}, "set takes NAME=value (NAME=- reads the value from stdin)"},
      {{"set", "A"}, "set takes NAME=value (NAME=- reads the value from stdin)"},
      {{"set", "X=" + kSecret, kSecret},
       "set takes NAME=value (NAME=- reads the value from stdin)"},
      {{"set"}, "set needs at least one NAME=value"},
      {{"unset"}, "unset needs at least one NAME"},
      {{"rm"}, "unset needs at least one NAME"},
      {{"show"}, "unknown env command show (ls, set, unset)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"env"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("error: ") + c.msg +
                         "\nhint: usage: ozm env [ls | set K=V... | unset K...] (more: ozm help "
                         "env)\n");
  }
  EXPECT_TRUE(peer_.requests().empty());
}

class Versions : public Manage {};

TEST_F(Versions, TableMarksTheLiveOne) {
  // Entries are printed in the order received, not by number, and the one equal to "active" gets
  // the star. 1536 bytes are 1.5 KB. A creation time that is no timestamp is printed as it is, and
  // a size that is no number counts as 0. An entry that is not an object still gets its line, with
  // <nil> as its version.
  serve("GET", "/versions", R"({"active":3,"versions":[
    {"version":3,"runtime":"node","bytes":1536,"created":"2025-03-01T12:00:00Z",
     "preview_url":"https://v3.shop.example"},
    {"version":2,"runtime":"static","bytes":512,"created":"yesterday",
     "preview_url":"https://v2.shop.example"},
    {"version":10,"bytes":"big"},
    "junk"]})");
  RunResult r = ozm({"versions"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "* 3   node       1.5 KB  2025-03-01 12:00 UTC  https://v3.shop.example\n"
            "  2   static      512 B  yesterday  https://v2.shop.example\n"
            "  10                0 B    \n"
            "  <nil>               0 B    \n");

  serve("GET", "/versions", R"({"active":1,"versions":[]})");
  EXPECT_EQ(ozm({"versions"}).out, "No versions.\n");
}

TEST_F(Versions, RollbackAndPromoteSendTheNumber) {
  serve("POST", "/rollback", R"({"url":"https://shop.example"})");
  serve("POST", "/promote", R"({"url":"https://shop.example"})");
  // A version may be written "3" or "v3"; both are sent as the same number.
  struct Case {
    std::vector<std::string> args;
    const char* path;
    int version;
  } cases[] = {
      {{"rollback", "v3"}, "/rollback", 3},
      {{"rollback", "3"}, "/rollback", 3},
      {{"promote", "4"}, "/promote", 4},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Version " + std::to_string(c.version) + " is live.\nhttps://shop.example\n");
    EXPECT_EQ(peer_.requests().back().path, std::string("/v0.1/apps/shop") + c.path);
    // Compared as text, so the version must go out as a JSON number without quotes.
    EXPECT_EQ(peer_.requests().back().body, "{\"version\":" + std::to_string(c.version) + "}");
  }
}

TEST_F(Versions, BadVersionNumbersFailBeforeTheApp) {
  // With the link gone, an error about the number rather than about the missing app shows that the
  // number is checked first.
  fs::remove_all(cli_.work() / ".ozm");
  // One lower-case "v" may stand before the digits. A capital, a doubled "v", a fraction, a
  // negative number, zero and a missing number are refused.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"rollback", "0"}},   {{"rollback", "V3"}},  {{"rollback"}},
               {{"rollback", "v"}},   {{"rollback", "vv3"}}, {{"rollback", "3.5"}},
               {{"rollback", "v-2"}}, {{"promote", "x"}}};
  for (const auto& c : cases) {
    const std::string& op = c.args[0];
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "error: " + op +
                         " needs a version number (see `ozm versions`)\nhint: usage: ozm " + op +
                         " V (more: ozm help " + op + ")\n");
  }
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(Versions, VersionNotKeptGetsTheVersionsHint) {
  // The status is the same 404 that gives the app hint in the status command, but here the hint
  // leads to the saved versions. The service's own text is kept in the error.
  serve("POST", "/rollback", R"({"error":"Version 9 is not kept"})", 404);
  RunResult r = ozm({"rollback", "9"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(
      r.err,
      "error: HTTP 404 Version 9 is not kept\nhint: see the saved versions with `ozm versions`\n");
}

// ---- data, rules --------------------------------------------------------------------

class Data : public Manage {};

TEST_F(Data, ListBuildsPathAndQuery) {
  // The wildcard lets one route answer for the different collection names below.
  serve("GET", "/data/*", R"({"rows":[]})");
  // Query parameters are expected in alphabetical order whatever order the options had, and
  // options not given are left out. As with logs, the first of two spellings counts: "-n 5 --limit
  // 9" sends 5. In the last row the space becomes "+" and "&" becomes %26, so the value cannot
  // split into a second parameter.
  struct Case {
    std::vector<std::string> args;
    const char* path;
    const char* query;
  } cases[] = {
      {{"guestbook"}, "guestbook", ""},
      {{"guestbook", "ls", "-n", "10", "--order", "desc"}, "guestbook", "limit=10&order=desc"},
      {{"guestbook", "list", "--order", "desc", "--after", "42", "--limit", "10"},
       "guestbook",
       "after=42&limit=10&order=desc"},
      {{"guestbook", "-n", "5", "--limit", "9"}, "guestbook", "limit=5"},
      {{"my list", "--after", "a b&c"}, "my list", "after=a+b%26c"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"data"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "No rows.\n");
    EXPECT_EQ(peer_.requests().back().path, std::string("/v0.1/apps/shop/data/") + c.path);
    EXPECT_EQ(peer_.requests().back().query, c.query);
  }
}

TEST_F(Data, RowLines) {
  const char* answer = R"({"rows":[{"id":7,"created":1700000000,"data":{"b":1,"a":"x"}},
    {"id":"k8","created":"yesterday"},"junk",{"id":8,"created":1700000000.9,"data":[1,"<"]}]})";
  serve("GET", "/data/notes", answer);
  RunResult r = ozm({"data", "notes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "7  2023-11-14T22:13:20Z  {\"a\":\"x\",\"b\":1}\n"
            "k8    null\n"
            "<nil>    null\n"
            "8  2023-11-14T22:13:20Z  [1,\"\\u003c\"]\n");
  // The JSON form has none of these adjustments: the answer comes through with its odd entries.
  EXPECT_EQ(json::parse(ozm({"data", "notes", "--json"}).out), json::parse(answer));
}

TEST_F(Data, AddTakesExactlyOneObject) {
  serve("POST", "/data/notes", R"({"id":12})");
  // The row may come from the argument, from stdin when there is no argument, or from stdin
  // through "-". White space around the object is allowed.
  struct Good {
    std::vector<std::string> args;
    std::optional<std::string> input;
    json body;
  } good[] = {
      {{"add", R"({"x":1})"}, std::nullopt, {{"x", 1}}},
      {{"add"}, " {\"x\":2} \n", {{"x", 2}}},
      {{"add", "-"}, R"({"name":"Ada","text":"hi"})", {{"name", "Ada"}, {"text", "hi"}}},
  };
  for (const auto& c : good) {
    std::vector<std::string> args{"data", "notes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args, {.input = c.input});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Added row 12.\n");
    EXPECT_EQ(sent("POST", "/data/notes").back(), c.body);
  }
  // Taken after the good rows, so the refused ones can be shown to have posted nothing more.
  size_t posted = sent("POST", "/data/notes").size();
  // JSON of another type, text after the object, a cut-off object and empty input are refused. So
  // are two objects in a row: taking just the first would lose the second without a word.
  struct Bad {
    std::vector<std::string> args;
    std::optional<std::string> input;
  } bad[] = {
      {{"add", "[1,2]"}, std::nullopt},
      {{"add", "{} x"}, std::nullopt},
      {{"add", "\"x\""}, std::nullopt},
      {{"add", "{\"a\":"}, std::nullopt},
      {{"add"}, ""},
      {{"add", "-"}, "{}{}"},
  };
  for (const auto& c : bad) {
    std::vector<std::string> args{"data", "notes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args, {.input = c.input});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "error: add takes one JSON object, like '{\"name\": \"Ada\"}'\nhint: usage: ozm data "
              "COLLECTION [ls | add JSON | rm ROW] (more: ozm help data)\n");
  }
  EXPECT_EQ(sent("POST", "/data/notes").size(), posted);
}

// Nobody types JSON at a prompt that does not ask for it: at a terminal "add" without a
// row fails at once rather than wait; with "-" it takes what is typed there. Without a
// terminal nothing waits for anyone: no input reads as empty.
TEST_F(Data, AddWaitsForTypingOnlyWhenAskedTo) {
  const std::string usage =
      "\nhint: usage: ozm data COLLECTION [ls | add JSON | rm ROW] (more: ozm help data)\n";
  auto bare = onTerminal({"data", "notes", "add"});
  // Nothing is typed, so the command can only end here if it does not wait for input.
  EXPECT_EQ(bare->wait(), 2);
  EXPECT_EQ(bare->screen(), "error: add takes a JSON object (or - for stdin)" + usage);
  expectClean(bare->screen());

  // Off the terminal stdin is read and found empty, so the error is the one for bad JSON, not the
  // one for a missing argument.
  RunResult none = ozm({"data", "notes", "add"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err, "error: add takes one JSON object, like '{\"name\": \"Ada\"}'" + usage);
  EXPECT_TRUE(peer_.requests().empty());

  // Served only now, after the check that the two failed attempts sent nothing.
  serve("POST", "/data/notes", R"({"id":12})");
  auto typed = onTerminal({"data", "notes", "add", "-"});
  typed->type("{\"x\":1}\r\x04");  // a line, then Ctrl-D: the end of input
  EXPECT_EQ(typed->wait(), 0) << typed->screen();
  // The terminal may show the typed text before this point, so only the end of the screen is
  // pinned.
  EXPECT_TRUE(typed->screen().ends_with("{\"x\":1}\nAdded row 12.\n")) << typed->screen();
  expectClean(typed->screen());
  // The full list is compared: the typed row was posted once and nothing else was.
  EXPECT_EQ(sent("POST", "/data/notes"), (std::vector<json>{json{{"x", 1}}}));
}

TEST_F(Data, RemoveTakesADecimalRowId) {
  // Only row 12 has a route, so success also proves that the id ended up in the path.
  serve("DELETE", "/data/notes/12", "{}");
  RunResult r = ozm({"data", "notes", "delete", "12"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted row 12.\n");
  EXPECT_EQ(ozm({"data", "notes", "rm", "12", "--json"}).out, "{}\n");

  const std::string usage =
      "\nhint: usage: ozm data COLLECTION [ls | add JSON | rm ROW] (more: ozm help data)\n";
  // Because the id becomes part of the path, it must be digits only; "12/../13" would otherwise
  // lead to another row. A missing id gets the same message as a wrong one.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"rm", "abc"}, "error: rm takes a row id (see `ozm data notes`)" + usage},
      {{"rm"}, "error: rm takes a row id (see `ozm data notes`)" + usage},
      {{"delete", "1.5"}, "error: rm takes a row id (see `ozm data notes`)" + usage},
      {{"rm", "12/../13"}, "error: rm takes a row id (see `ozm data notes`)" + usage},
      {{"show"}, "error: unknown data command show (ls, add, rm)" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"data", "notes"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult bad = ozm(args);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, c.err);
  }
  // The two requests are the successful deletions at the top; the bad rows added none.
  EXPECT_EQ(peer_.requests().size(), 2u);
}

class Rules : public Manage {};

TEST_F(Rules, ShowPrintsDefaultsThenCollectionsByName) {
  serve("GET", "/data-rules",
        R"({"defaults":{"read":"public","create":"owner","delete":"owner"},"rules":{}})");
  // The empty string stands for the bare command, which shows the rules just as "ls" and "show"
  // do.
  for (const char* sub : {"", "ls", "show"}) {
    std::vector<std::string> args{"rules"};
    if (*sub) args.push_back(sub);
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "default   read=public create=owner delete=owner\n");
  }
  // Without "defaults" there is no default line. Collections are sorted by name and padded to nine
  // characters; a longer name is not cut. An action without a rule prints <nil>, and so does each
  // action of a collection whose value is no object.
  serve("GET", "/data-rules", R"({"rules":{"guestbook":{"read":"public","create":"public"},
    "a-long-collection":{"read":"owner","create":"owner","delete":"owner"},"x":"odd"}})");
  EXPECT_EQ(ozm({"rules"}).out,
            "a-long-collection read=owner create=owner delete=owner\n"
            "guestbook read=public create=public delete=<nil>\n"
            "x         read=<nil> create=<nil> delete=<nil>\n");
}

TEST_F(Rules, SetSendsTheRulesSortedFromFileOrStdin) {
  // The answer differs on purpose from what is sent, so the printed table can only come from the
  // service's reply.
  serve("PUT", "/data-rules",
        R"({"defaults":{"read":"public","create":"public","delete":"owner"},
            "rules":{"a":{"read":"owner"}}})");
  // Both the collections and the actions inside them are out of order here; the body sent must be
  // sorted and compact.
  writeFile(cli_.work() / "rules.json",
            R"({"z":{"read":"public"}, "a":{"delete":"owner","create":"public"}})");
  RunResult r = ozm({"rules", "set", "rules.json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(peer_.requests().back().body,
            R"({"a":{"create":"public","delete":"owner"},"z":{"read":"public"}})");
  EXPECT_EQ(r.out,
            "default   read=public create=public delete=owner\n"
            "a         read=owner create=<nil> delete=<nil>\n");

  // Leaving out the file means the same as "-". The newline at the end of the input must not reach
  // the body.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"rules", "set"}, std::vector<std::string>{"rules", "set", "-"}}) {
    ASSERT_EQ(ozm(args, {.input = "{\"g\":{\"read\":\"public\"}}\n"}).code, 0);
    EXPECT_EQ(peer_.requests().back().body, R"({"g":{"read":"public"}})");
  }
}

TEST_F(Rules, BadSourcesAndSubcommandsSendNothing) {
  // The start, the file name and the hint are pinned, while the wording of the reason between them
  // is left open.
  RunResult missing = ozm({"rules", "set", "missing.json"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err.rfind("error: cannot read rules: ", 0), 0u) << missing.err;
  EXPECT_NE(missing.err.find("missing.json"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.err.ends_with("\nhint: give a JSON file or - for stdin\n")) << missing.err;

  const std::string usage = "\nhint: usage: ozm rules [show | set FILE] (more: ozm help rules)\n";
  // The rules must be exactly one JSON object, so an array and two objects in a row are refused.
  // "list" is refused too, although the env and data commands accept it next to "ls".
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  } cases[] = {
      {{"set", "-"},
       "[1]",
       "error: rules must be JSON like {\"guestbook\": {\"read\": \"public\", \"create\": "
       "\"public\", \"delete\": \"owner\"}}" +
           usage},
      {{"set"},
       "{} {}",
       "error: rules must be JSON like {\"guestbook\": {\"read\": \"public\", \"create\": "
       "\"public\", \"delete\": \"owner\"}}" +
           usage},
      {{"list"}, std::nullopt, "error: rules takes show or set FILE" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"rules"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = ozm(args, {.input = c.input});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
