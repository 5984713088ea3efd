// The real deploy tool against a real ozmd: each test starts its own service on a free
// loopback port with its own data folder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "running_ozmd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::OzmdTest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

// Test data for `env set`, where it goes in as the secret value on stdin. The fixture registers it
// in its constructor, so it is known before SetUp starts ozmd or any command runs.
const std::string kCanary = "ozmd-e2e-canary-Hq93vL";

// Every token this computer comes to hold is a canary as well: the fixture takes them
// from apps.json after each run.
class OzmdEndToEnd : public OzmdTest {
 protected:
  OzmdEndToEnd() { canary(kCanary, Kept::Never); }

  void SetUp() override { startOzmd(); }

  // Takes the arguments without --json and adds it to a copy. The exit code check does not stop
  // the test, and output that is not JSON comes back as a discarded value instead of throwing
  // here, so a failed command can show up as several failures in the caller.
  json ozmJSON(const std::vector<std::string>& args) {
    std::vector<std::string> withJSON = args;
    withJSON.push_back("--json");
    RunResult r = ozm(withJSON);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    return json::parse(r.out, nullptr, false);
  }

  // Reads the file anew on each call, so it gives the token as of the last run. An unreadable file
  // or unknown app gives "", which is also page()'s default: a request made with it would be the
  // same as one without a token.
  std::string token(const std::string& app) {
    json apps = json::parse(readFile(cli_.configDir() / "apps.json"), nullptr, false);
    return apps.is_object() && apps.contains(app) ? apps[app].value("token", "") : "";
  }

  // The host picks what is served: the app id for the live version, or "v5--" plus the id for
  // saved version 5.
  httplib::Result page(const std::string& host, const std::string& path,
                       const std::string& method = "GET", const std::string& body = "",
                       const std::string& token = "") {
    return ozmd_.request(host, method, path, body, token);
  }
  // No answer becomes -1, which equals no HTTP status, so a dead service fails the comparison
  // instead of dereferencing an empty result.
  int status(const httplib::Result& r) { return r ? r->status : -1; }
  std::string body(const httplib::Result& r) { return r ? r->body : ""; }
};

// The numbers below depend on each step that saves a version: deploy is 1, the second deploy 2,
// push 3, push --rm 4 and deploy --no-promote 5. Adding or removing such a step shifts every later
// number.
TEST_F(OzmdEndToEnd, DeployUpdatePushPromoteAndRollBack) {
  std::string app = deployStarter();
  ASSERT_FALSE(app.empty());
  EXPECT_EQ(status(page(app, "/")), 200);
  EXPECT_NE(body(page(app, "/")).find("Hello from OZM"), std::string::npos);

  writeFile(cli_.work() / "index.html", "<h1>two</h1>");
  json v2 = ozmJSON({"deploy"});
  EXPECT_EQ(v2["created"], false);
  EXPECT_EQ(v2["app_id"], app);
  EXPECT_EQ(v2["version"], 2);
  EXPECT_EQ(body(page(app, "/")), "<h1>two</h1>");

  writeFile(cli_.work() / "about.html", "<p>about</p>");
  ASSERT_EQ(ozm({"push", "about.html"}).code, 0);
  EXPECT_EQ(body(page(app, "/about.html")), "<p>about</p>");
  // Removing a file is a new version too (4), and the index.html from version 2 carries over into
  // it.
  ASSERT_EQ(ozm({"push", "--rm", "about.html"}).code, 0);
  EXPECT_EQ(status(page(app, "/about.html")), 404);

  writeFile(cli_.work() / "index.html", "<h1>preview</h1>");
  RunResult preview = ozm({"deploy", "--no-promote"});
  ASSERT_EQ(preview.code, 0) << preview.err;
  EXPECT_NE(preview.out.find("Preview: http://v5--" + app + ".localhost:"), std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("Not live yet: `ozm promote 5` makes it live."), std::string::npos);
  // Version 4 is live here, with the index page of version 2; version 5 answers only under its own
  // host until it is promoted.
  EXPECT_EQ(body(page(app, "/")), "<h1>two</h1>");
  EXPECT_EQ(body(page("v5--" + app, "/")), "<h1>preview</h1>");
  RunResult promote = ozm({"promote", "5"});
  EXPECT_EQ(promote.out, "Version 5 is live.\n" + ozmd_.appURL(app) + "/\n");
  EXPECT_EQ(body(page(app, "/")), "<h1>preview</h1>");

  json versions = ozmJSON({"versions"});
  EXPECT_EQ(versions["active"], 5);
  // Promoting switched the live version without saving another, so there are still five.
  EXPECT_EQ(versions["versions"].size(), 5u);
  ASSERT_EQ(ozm({"rollback", "2"}).code, 0);
  EXPECT_EQ(body(page(app, "/")), "<h1>two</h1>");
  // Version 9 was never saved. A missing version exits with 4, as does a missing row in the site
  // data test.
  RunResult gone = ozm({"rollback", "9"});
  EXPECT_EQ(gone.code, 4);
  EXPECT_NE(gone.err.find("see the saved versions with `ozm versions`"), std::string::npos);

  // This local hides the fixture's status() helper for the rest of the test, so code added below
  // cannot call it by that name.
  RunResult status = ozm({"status"});
  EXPECT_NE(status.out.find(app + ": live, static, version 2 (newer version 5 is not live"),
            std::string::npos)
      << status.out;
  RunResult logs = ozm({"logs"});
  // The leading spaces and the newline make each match a whole event: "deploy v1\n" cannot be
  // found in a line for v10. The order of the events is not checked.
  for (const char* event : {"  deploy v1\n", "  deploy v2\n", "  push v3\n", "  push v4\n",
                            "  promote v5\n", "  rollback v2\n"}) {
    EXPECT_NE(logs.out.find(event), std::string::npos) << event << logs.out;
  }
  json requests = ozmJSON({"logs", "--type", "request"});
  EXPECT_FALSE(requests["lines"].empty());

  // The name is the app's now: another folder cannot take it.
  fs::path other = cli_.home() / "other";
  writeFile(other / "index.html", "x");
  RunResult taken = ozm({"deploy", "--name", app}, {.cwd = other});
  EXPECT_EQ(taken.code, 1);
  EXPECT_NE(taken.err.find("name_unavailable"), std::string::npos) << taken.err;
  EXPECT_NE(taken.err.find("hint: pick another --name"), std::string::npos);
}

TEST_F(OzmdEndToEnd, EnvAndSiteData) {
  std::string app = deployStarter();

  // A value of "-" is read from stdin, which keeps the secret off the command line. The replies
  // name the key and leave out the value.
  RunResult set = ozm({"env", "set", "API_KEY=-"}, {.input = kCanary + "\n"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "API_KEY\n");
  EXPECT_EQ(ozmJSON({"env"})["env"], json::array({"API_KEY"}));
  EXPECT_EQ(ozm({"env", "unset", "API_KEY"}).out, "No env set.\n");

  RunResult added = ozm({"data", "guestbook", "add", R"({"name":"Ada"})"});
  EXPECT_EQ(added.out, "Added row 1.\n");
  EXPECT_NE(ozm({"data", "guestbook"}).out.find(R"(  {"name":"Ada"})"), std::string::npos);
  // Rows are the owner's until the rules say otherwise.
  EXPECT_EQ(status(page(app, "/_ozm/db/guestbook")), 401);

  // The rules leave out delete, and the output shows it falling back to owner. The requests below
  // rely on that.
  RunResult rules =
      ozm({"rules", "set", "-"}, {.input = R"({"guestbook":{"read":"public","create":"public"}})"});
  ASSERT_EQ(rules.code, 0) << rules.err;
  EXPECT_NE(rules.out.find("guestbook read=public create=public delete=owner"), std::string::npos)
      << rules.out;
  json listed = json::parse(body(page(app, "/_ozm/db/guestbook")), nullptr, false);
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["rows"][0]["data"]["name"], "Ada");
  // Ada is row 1, so this becomes row 2, the id both deletes below use. The first delete has no
  // token and gets 401; the second sends the deploy token and succeeds.
  EXPECT_EQ(status(page(app, "/_ozm/db/guestbook", "POST", R"({"name":"Bo"})")), 200);
  EXPECT_EQ(status(page(app, "/_ozm/db/guestbook/2", "DELETE")), 401);
  // Opening guestbook opens no other table: one that the rules do not name still refuses a public
  // create.
  EXPECT_EQ(status(page(app, "/_ozm/db/secret", "POST", R"({"a":1})")), 401);
  EXPECT_EQ(status(page(app, "/_ozm/db/guestbook/2", "DELETE", "", token(app))), 200);

  EXPECT_EQ(ozm({"data", "guestbook", "rm", "1"}).out, "Deleted row 1.\n");
  EXPECT_EQ(ozm({"data", "guestbook"}).out, "No rows.\n");
  // The row went two lines above, so deleting it again is an error and not a silent success.
  EXPECT_EQ(ozm({"data", "guestbook", "rm", "1"}).code, 4);
}

TEST_F(OzmdEndToEnd, ClaimThenLinkWithAnAgentLinkThenDelete) {
  std::string app = deployStarter();
  json claim = ozmJSON({"claim"});
  EXPECT_EQ(claim["claimed"], false);
  std::string claimURL = claim["claim_url"];
  // A fatal check, because the next step cuts api_ off the front by length to get the path to post
  // to.
  ASSERT_EQ(claimURL.rfind(api_ + "/claim/", 0), 0u) << claimURL;

  auto claimed = ozmd_.client().Post(claimURL.substr(api_.size()), "", "application/json");
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->status, 200);
  // This token arrives over plain HTTP and not through a command that saves it in apps.json, so it
  // has to be registered by hand.
  canary(json::parse(claimed->body)["owner_token"]);

  // The folder still holds the deploy token from before the claim, which ozmd now refuses; exit
  // code 3 stands for that, and for the used link below.
  RunResult refused = ozm({"status"});
  EXPECT_EQ(refused.code, 3);
  EXPECT_NE(refused.err.find("hint: the token was not accepted (a claim retires the deploy token)"),
            std::string::npos)
      << refused.err;

  // Runs the ozmd binary itself on the running service's data folder, so it needs no token from
  // this computer.
  RunResult minted = testing_support::run({testing_support::ozmdBinary().string(), "mint", "--data",
                                           ozmd_.data().string(), app, "--json"});
  ASSERT_EQ(minted.code, 0) << minted.err;
  json m = json::parse(minted.out);
  std::string link = m["agent_link"];
  canary(m["owner_token"]);
  // The secret is the part after '#'. It is registered before the link's form is asserted, so a
  // failure there does not leave it out.
  canary(link.substr(link.find('#') + 1));
  ASSERT_EQ(link.rfind(api_ + "/agent#", 0), 0u);

  RunResult linked = ozm({"link", link});
  ASSERT_EQ(linked.code, 0) << linked.err;
  EXPECT_EQ(linked.out.rfind("Linked this folder to " + app + ".\n", 0), 0u);
  EXPECT_NE(ozm({"status"}).out.find("Claimed: yes\n"), std::string::npos);
  // The first use spent the link, so the same text is refused even from the folder it linked.
  RunResult again = ozm({"link", link});
  EXPECT_EQ(again.code, 3);
  EXPECT_NE(again.err.find("agent links work once"), std::string::npos);

  RunResult doctor = ozm({"doctor"});
  EXPECT_EQ(doctor.code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("ok   api "), std::string::npos);
  EXPECT_NE(doctor.out.find("ok   config "), std::string::npos);
  EXPECT_NE(doctor.out.find("ok   app     " + app + " is live, version 1"), std::string::npos)
      << doctor.out;

  // Without --yes nothing is deleted: the command exits with 2 and the page still answers.
  EXPECT_EQ(ozm({"delete"}).code, 2);
  EXPECT_EQ(status(page(app, "/")), 200);
  RunResult deleted = ozm({"delete", "--yes"});
  EXPECT_EQ(deleted.out, "Deleted " + app + ".\n");
  EXPECT_EQ(status(page(app, "/")), 404);
  // Deleting also removes the folder's own record of the app.
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm" / "app"));
}

}  // namespace
