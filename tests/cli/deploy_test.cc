// deploy and push against a fake hosting API that records what it receives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CliTest;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

// Runs the real ozm program against a peer server inside the test, and checks its exit code, its
// output, the request it sent and the state it left on disk. Upload's handlers build their answers
// from fields of the fixture when a request arrives, so a test sets those fields, runs ozm, then
// reads the peer's recorded requests. Local state is two things: the app records that apps() and
// storeApps() handle, and the work folder's .ozm/app, which names the linked app. Push builds on
// Upload with one app already recorded and a deploy folder below the work folder.
const std::string kCanary = "deploy-canary-Zq81xT";

class Upload : public CliTest {
 protected:
  Upload() { canary(kCanary); }

  // The handlers capture this and read status_, raw_ and answer_ while answering, so a test may
  // change those after SetUp without registering anything again. The limits differ: they are
  // handed over here as they stand, and a test that wants others calls peer_.answer again.
  void SetUp() override {
    // An update's answer need not name the app; this peer leaves the id out, so every
    // update here is checked against a service that does so.
    peer_.on("POST", "/v0.1/deploy", [this](const PeerRequest& r, PeerAnswer& a) {
      // A set raw_ wins over answer_, and nothing is taken out of it: a test that needs an app_id
      // in an update's answer has to send it through raw_.
      a.status = status_;
      json answer = answer_;
      // The token marks an update, since a first deploy has none to send. The id is erased from a
      // copy, so answer_ stays whole for the next request, and the is_object() test is needed
      // because nlohmann's erase by key throws on any other kind of value.
      if (r.hasHeader("Authorization") && answer.is_object()) answer.erase("app_id");
      a.body = raw_ ? *raw_ : answer.dump();
    });
    // Serves push. Unlike the deploy handler it leaves answer_ as it is, so an app_id put there
    // does reach the program.
    peer_.on("POST", "/v0.1/apps/*", [this](const PeerRequest&, PeerAnswer& a) {
      a.status = status_;
      a.body = raw_ ? *raw_ : answer_.dump();
    });
    peer_.answer("GET", "/.well-known/ozm.json", 200, limits_);
  }

  std::vector<PeerRequest> uploads() {
    auto d = peer_.requests("POST", "/v0.1/deploy");
    return d;
  }
  // The emptiness check is an EXPECT because gtest's ASSERT macros can't be used in a function
  // that returns a value. With no request recorded the result is a null json, so the caller's
  // comparison fails instead of back() being called on an empty vector.
  json lastBody(const std::string& path = "/v0.1/deploy") {
    auto r = peer_.requests("POST", path);
    EXPECT_FALSE(r.empty());
    return r.empty() ? json() : json::parse(r.back().body);
  }
  void file(const std::string& rel, const std::string& content) {
    writeFile(cli_.work() / rel, content);
  }

  int status_ = 200;
  std::optional<std::string> raw_;  // the answer's body as is, instead of answer_
  // The answer to a new static app that nobody has claimed. Tests erase or replace single keys, or
  // assign a whole new object when the case is a different one.
  json answer_ = {{"app_id", "happy-fox"},
                  {"deploy_token", kCanary},
                  {"url", "https://happy-fox.example"},
                  {"claim_url", "https://example/claim/abc"},
                  {"runtime", "static"},
                  {"version", 1},
                  {"share_qr", "https://example/qr/happy-fox"},
                  {"feedback", {{"note", "thanks"}}}};
  // 10485760 bytes is 10 * 1024 * 1024, which the program prints as 10.0 MB in the refusal that
  // HugeFileIsRefusedUnread expects.
  std::string limits_ = R"({"version":"1","limits":{"bytes_per_app":10485760}})";
};

// Of the files made here, two go up: index.html with 31 bytes and style.css with 6, hence 37 B.
// The .env file is left out of both the count and the body. The .git folder goes with the
// .gitignore hint: PreviewWarningsAndZorbu links a new app without such a folder and expects no
// hint.
TEST_F(Upload, FirstDeployMakesStoresAndLinks) {
  file("index.html", "<h1>hi</h1><img src=\"logo.png\">");
  file("style.css", "body{}");
  file(".env", "SECRET=1");
  fs::create_directories(cli_.work() / ".git");
  RunResult r = ozm({"deploy"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Live: https://happy-fox.example\n"
            "Claim: https://example/claim/abc\n"
            "Give the claim link to the person now: unclaimed apps pause after 72 hours (files are "
            "kept).\n"
            "QR: https://example/qr/happy-fox\n"
            "Version 1, static, 2 files, 37 B, app happy-fox\n");
  EXPECT_EQ(r.err,
            "Deploying 2 files (37 B, static) as a new app...\n"
            "hint: add .ozm/ to .gitignore (it only holds the app id, no secret)\n"
            "warning: index.html links logo.png, which is not in the upload (not found)\n"
            "Linked this folder (.ozm/app). Next: edit, then `ozm deploy` again to update the same "
            "app.\n");
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].hasHeader("Authorization"));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(
      sent[0].body,
      R"({"source":{"files":{"index.html":"\u003ch1\u003ehi\u003c/h1\u003e\u003cimg src=\"logo.png\"\u003e","style.css":"body{}"}}})");
  // The record holds what later commands need: the token for updates, and the folder that push
  // resolves its paths against. No claimed key is written while the answer still carries a claim
  // link.
  json rec = apps()["happy-fox"];
  EXPECT_EQ(rec["token"], kCanary);
  EXPECT_EQ(rec["url"], "https://happy-fox.example");
  EXPECT_EQ(rec["claim_url"], "https://example/claim/abc");
  EXPECT_EQ(rec["runtime"], "static");
  EXPECT_EQ(rec["api"], peer_.url());
  EXPECT_EQ(rec["dir"], cli_.work().string());
  EXPECT_FALSE(rec.contains("claimed"));
  EXPECT_EQ(readFile(cli_.work() / ".ozm" / "app"), "happy-fox\n");
}

// The folder is linked to happy-fox, so --name Happy-Fox is the same app in another case: it is
// accepted, but not sent. A different name is refused, as FlagChecksComeFirst shows. The answer
// brings neither a token nor, through the handler, an app id, so the stored token has to survive
// and the target has to come from the link.
TEST_F(Upload, SecondDeploySendsTheTokenAndNoName) {
  file("index.html", "x");
  storeApps({{"happy-fox", {{"token", kCanary}, {"created", "2020-01-01T00:00:00Z"}}}});
  writeFile(cli_.work() / ".ozm" / "app", "happy-fox\n");
  answer_.erase("deploy_token");
  // A null claim_url means that the app has been claimed: the record then gets claimed = true and
  // holds no claim link.
  answer_["claim_url"] = nullptr;
  RunResult r = ozm({"deploy", "--name", "Happy-Fox", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(uploads().at(0).header("Authorization"), "Bearer " + kCanary);
  // The whole body is compared, so a name, promote or runtime field that slipped into a plain
  // update would fail here.
  EXPECT_EQ(lastBody(), (json{{"source", {{"files", {{"index.html", "x"}}}}}}));
  json result = json::parse(r.out);
  EXPECT_EQ(result["created"], false);
  EXPECT_EQ(result["ok"], true);
  EXPECT_FALSE(result.contains("linked"));
  EXPECT_FALSE(result.contains("token_saved"));
  EXPECT_FALSE(result.contains("feedback"));
  EXPECT_FALSE(result.contains("deploy_token"));
  EXPECT_EQ(result["local"], (json{{"bytes", 1},
                                   {"files", 1},
                                   {"missing_links", json::array()},
                                   {"skipped", json::array()}}));
  // The update is merged into the stored record: created and token keep their old values although
  // the answer has neither.
  json rec = apps()["happy-fox"];
  EXPECT_EQ(rec["claimed"], true);
  EXPECT_FALSE(rec.contains("claim_url"));
  EXPECT_EQ(rec["created"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(rec["token"], kCanary);
}

// Each case must be refused on this machine, before a request goes out or a record is written.
// Misuse of a flag exits with 2 and a missing token with 3. The two malformed --env cases also
// pass --runtime node, because for a static folder like this one --env is refused as such, which
// is what the A=1 case shows.
TEST_F(Upload, FlagChecksComeFirst) {
  file("index.html", "x");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{"deploy", "--runtime", "go"}, "error: --runtime must be static, node or python\n", 2},
      {{"deploy", "--kind", "vm"}, "error: --kind must be app or harness\n", 2},
      {{"deploy", "--name", "my_shop"},
       "error: --name must be 1 to 40 lowercase letters, digits or single hyphens\n",
       2},
      {{"deploy", "--env", "NOEQUALS", "--runtime", "node"}, "error: --env takes NAME=value\n", 2},
      {{"deploy", "--env", "=x", "--runtime", "node"}, "error: --env takes NAME=value\n", 2},
      {{"deploy", "--env", "A=1"},
       "error: --env is for node and python apps: a static site has no server to read it\nhint: "
       "leave out --env, or add a server (ozm init --node)\n",
       2},
      {{"deploy", "--app", "shop", "--name", "other"},
       "error: this folder deploys to shop (from --app), not other\nhint: to make a separate app "
       "run `ozm unlink` first; an existing app cannot be renamed\n",
       2},
      {{"deploy", "--app", "shop"},
       "error: no token for shop, so it cannot be updated\nhint: import it with `ozm link shop "
       "--token-stdin`, or `ozm unlink` to deploy a new app\n",
       3},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    // Just the start of the error text is compared, so a case may leave out a hint that follows
    // its error line.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fs::exists(cli_.configDir() / "apps.json"));
}

// Covers how flags are turned into body fields: the name is lowercased, a repeated --env variable
// takes its last value (A=1, then A=2, gives 2), and a value is split at the first equals sign, so
// B=x=y sets B to x=y. A flag that was not given, here --kind, leaves no field behind.
TEST_F(Upload, NameEnvRuntimeAndPromoteGoIntoTheBody) {
  file("server.js", "require('http')");
  file("package.json", "{}");
  answer_["runtime"] = "node";
  RunResult r = ozm({"deploy", "--name", "My-Shop", "--env", "A=1", "--env", "B=x=y", "--env",
                     "A=2", "--no-promote", "--runtime", "node"});
  ASSERT_EQ(r.code, 0) << r.err;
  json body = lastBody();
  EXPECT_EQ(body["name"], "my-shop");
  EXPECT_EQ(body["env"], (json{{"A", "2"}, {"B", "x=y"}}));
  EXPECT_EQ(body["promote"], false);
  EXPECT_EQ(body["runtime"], "node");
  EXPECT_FALSE(body.contains("kind"));
}

TEST_F(Upload, PreviewWarningsAndZorbu) {
  file("main.py", "print(1)");
  // The upload became version 4 while version 3 stays live, so the promote line must name
  // deployed_version and the summary line version. The url ends in a slash, which the Live line
  // keeps and the login command drops. The four warnings try one shape each: a line of 12.7 prints
  // as 12, new_app_again gets a text built from its apps, the bare string is passed over, and
  // advice without a file prints alone.
  answer_ = {{"app_id", "my-zor"},
             {"deploy_token", kCanary},
             {"url", "https://my-zor.example/"},
             {"preview_url", "https://v4--my-zor.example"},
             {"deployed_version", 4},
             {"version", 3},
             {"runtime", "python"},
             {"harness", {{"password", "pw-shown-once"}}},
             {"warnings",
              {{{"file", "main.py"}, {"line", 12.7}, {"advice", "use PORT"}},
               {{"code", "new_app_again"}, {"apps", {"alpha", "beta"}}},
               "not an object",
               {{"advice", "plain"}}}}};
  RunResult r = ozm({"deploy", "--kind", "harness"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Preview: https://v4--my-zor.example\n"
            "Not live yet: `ozm promote 4` makes it live.\n"
            "Live (unchanged): https://my-zor.example/\n"
            "Version 3, python, 1 files, 8 B, app my-zor\n"
            "Zorbu password (shown once, keep it): pw-shown-once\n");
  EXPECT_EQ(r.err,
            "Deploying 1 files (8 B, Zorbu) as a new app...\n"
            "warning: main.py:12: use PORT\n"
            "warning: a new app was made, but alpha, beta came from here in the last hour. If this "
            "is a change to one of those, update it (`ozm deploy --app ID`) and remove this one "
            "(`ozm delete --yes`): each new app gives the person new links.\n"
            "warning: plain\n"
            "Next: `zorbu login https://my-zor.example` (asks for the password; or pipe it with "
            "--password-stdin), then `zorbu ask \"hi\"`.\n"
            "Linked this folder (.ozm/app). Next: edit, then `ozm deploy` again to update the same "
            "app.\n");
  EXPECT_EQ(lastBody()["kind"], "harness");
  // A Zorbu deploy skips the limits, so the service was not asked for them.
  EXPECT_TRUE(peer_.requests("GET", "/.well-known/ozm.json").empty());
}

// Both output forms describe the same folder: two files of 12 and 25 bytes, and nine GIFs that are
// skipped. The text form names eight of the skipped files and sums up the rest, while the JSON
// form holds all nine.
TEST_F(Upload, DryRunSendsAndWritesNothing) {
  file("index.html", "<a href=\"gone.html\">x</a>");
  file("img/pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
  for (int i = 0; i < 9; ++i) file("media/clip" + std::to_string(i) + ".gif", "GIF89a");
  RunResult text = ozm({"deploy", "--dry-run"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "    12 B  img/pic.png\n"
            "    25 B  index.html\n"
            "2 files, 37 B, static, to (new app)\n");
  EXPECT_EQ(text.err.substr(text.err.find("skipped 1 more")),
            "skipped 1 more (see --dry-run --json)\n"
            "warning: index.html links gone.html, which is not in the upload (not found)\n"
            "Dry run: nothing uploaded.\n");
  // Eight skipped files with a line each, then the line for the one left over, the link warning
  // and the closing line make 11.
  EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 11);

  RunResult j = ozm({"deploy", "--dry-run", "--json", "-q"});
  ASSERT_EQ(j.code, 0);
  EXPECT_EQ(j.err, "");
  json result = json::parse(j.out);
  EXPECT_EQ(result["app"], "(new app)");
  EXPECT_EQ(result["count"], 2);
  EXPECT_EQ(result["files"], (json{{{"bytes", 12}, {"path", "img/pic.png"}},
                                   {{"bytes", 25}, {"path", "index.html"}}}));
  EXPECT_EQ(result["skipped"].size(), 9u);
  EXPECT_EQ(result["total_bytes"], 37);
  // Checked on the raw text, since json::parse sorts an object's keys and would lose the order of
  // path before bytes.
  EXPECT_NE(j.out.find("{\n      \"path\": \"img/pic.png\",\n      \"bytes\": 12\n    }"),
            std::string::npos)
      << "file entries keep their field order";

  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(fs::exists(cli_.configDir()));
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
}

// The limit applies to the encoded JSON body and not to the files' own sizes, and a body of
// exactly 12 * 1024 * 1024 = 12582912 bytes still passes. The per-app limit is raised first, as
// the default of 10 MiB would refuse the upload earlier.
TEST_F(Upload, EncodedBodyLimitIsExact) {
  limits_ = R"({"limits":{"bytes_per_app":100000000}})";
  peer_.answer("GET", "/.well-known/ozm.json", 200, limits_);
  file("index.html", "hi");
  // The body's size with big.txt empty, which is 53 bytes. An x takes one byte in JSON, so
  // 12582912 - 53 = 12582859 of them fill the body to the limit, and one more goes over it.
  const size_t overhead =
      std::string(R"({"source":{"files":{"big.txt":"","index.html":"hi"}}})").size();
  file("big.txt", std::string(12582912 - overhead, 'x'));
  RunResult fits = ozm({"deploy", "-q"});
  EXPECT_EQ(fits.code, 0) << fits.err;
  ASSERT_EQ(uploads().size(), 1u);
  EXPECT_EQ(uploads()[0].body.size(), 12582912u);

  file("big.txt", std::string(12582912 - overhead + 1, 'x'));
  RunResult over = ozm({"deploy", "--app", "happy-fox"});
  EXPECT_EQ(over.code, 2);
  EXPECT_EQ(over.err,
            "error: the upload is 12.0 MB once encoded, over OZM's 12 MB request limit\nhint: "
            "deploy part of the files, then add the rest with `ozm push`\n");
  // Still the one upload from the run that fitted: the second body is refused before it is sent.
  EXPECT_EQ(uploads().size(), 1u);
}

// A 1 GiB file gets its refusal from its size on disk: under a 256 MiB address-space cap
// a run that read it first could not finish.
TEST_F(Upload, HugeFileIsRefusedUnread) {
  file("index.html", "x");
  file("big.txt", "");
  fs::resize_file(cli_.work() / "big.txt", uintmax_t{1} << 30);  // sparse
  // The shell gets the ozm binary as $0 and the arguments as $@, which keeps them out of its own
  // parsing. ulimit -v counts in KiB, so 262144 is 256 MiB, and exec lets ozm take the shell's
  // place with the cap still on it.
  auto capped = [&](std::vector<std::string> args) {
    std::vector<std::string> full = {"-c", "ulimit -v 262144 && exec \"$0\" \"$@\"",
                                     testing_support::ozmBinary().string()};
    full.insert(full.end(), args.begin(), args.end());
    return run("/bin/sh", full);
  };
  // A build that reserves more address space than the cap fails even at version. Its failures
  // below would say nothing about reading files, so the test is skipped.
  if (capped({"version"}).code != 0) GTEST_SKIP() << "this build cannot run under a memory cap";

  RunResult r = capped({"deploy"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: upload is 1024.0 MB, over the 10.0 MB per app limit\nhint: largest: big.txt "
            "1024.0 MB, index.html 1 B. Shrink images or add files to .ozmignore\n");

  // With the app limit lifted to 4e9 bytes the 1 GiB file passes that check and meets the limit on
  // the encoded request next. The harness deploy gets there without the limits being asked for.
  peer_.answer("GET", "/.well-known/ozm.json", 200, R"({"limits":{"bytes_per_app":4e9}})");
  for (const auto& args : {std::vector<std::string>{"deploy"}, {"deploy", "--kind", "harness"}}) {
    RunResult big = capped(args);
    EXPECT_EQ(big.code, 2);
    EXPECT_EQ(big.err,
              "error: the upload is 1024.0 MB once encoded, over OZM's 12 MB request limit\nhint: "
              "deploy part of the files, then add the rest with `ozm push`\n");
  }

  // The record's dir is the work folder itself, so big.txt can be pushed both by its name and as
  // part of the folder. Either way must end in the same refusal.
  storeApps({{"shop", {{"token", kCanary}, {"dir", cli_.work().string()}}}});
  for (const auto& args : {std::vector<std::string>{"push", "--app", "shop", "big.txt"},
                           {"push", "--app", "shop", "."}}) {
    RunResult push = capped(args);
    EXPECT_EQ(push.code, 2);
    EXPECT_EQ(push.err,
              "error: too much for one push (1024.0 MB encoded, limit 12 MB)\nhint: push the "
              "files in smaller groups\n");
  }
  EXPECT_TRUE(uploads().empty());
}

TEST_F(Upload, ServiceRefusalKeepsLocalStateAndNamesTheHint) {
  file("index.html", "x");
  status_ = 409;
  answer_ = {{"error", {{"code", "name_unavailable"}, {"message", "taken"}}}};
  RunResult r = ozm({"deploy", "--name", "taken"});
  EXPECT_EQ(r.code, 1);
  // The progress line comes before the error, so the comparison starts at the error. Without an
  // error find gives npos and substr throws, which fails the test too.
  EXPECT_EQ(
      r.err.substr(r.err.find("error:")),
      "error: HTTP 409 name_unavailable: taken\nhint: pick another --name, or leave it out for "
      "a random one\n");
  EXPECT_FALSE(fs::exists(cli_.configDir() / "apps.json"));
  EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
}

// A 2xx answer that does not name the app the upload was for is no success: nothing is
// recorded, so the linked app keeps its token and a new folder stays unlinked.
TEST_F(Upload, AnswerWithoutTheAppStoresNothing) {
  file("index.html", "x");
  const std::string none =
      "error: OZM's answer has no app_id, so the deploy cannot be recorded\nhint: nothing was "
      "saved here; check the API address (--api or $OZM_API) with `ozm doctor`, then deploy "
      "again\n";
  const std::string other =
      "error: OZM answered for app other-app, not happy-fox\nhint: nothing was saved here and the "
      "token of happy-fox is kept; the request may have lost its token on the way (a redirect to "
      "another host), so check the API address with `ozm doctor`\n";
  // State for the case with a link. It is compared as a whole after the run, so neither the fresh
  // token nor the url from the wrong answer may have got into it.
  const json linked = {{"happy-fox", {{"token", kCanary}, {"url", "https://happy-fox.example"}}}};
  struct Case {
    bool link;
    std::string body;
    std::string err;
  } cases[] = {
      {false, "", none},
      {false, "{}", none},
      {false, "[]", none},
      {false, R"({"app_id":"","deploy_token":"fresh-canary-1"})", none},
      {false, R"({"app_id":7})", none},
      {false, R"({"app_id":"../../x","deploy_token":"fresh-canary-1"})",
       "error: OZM's answer names an invalid app id \"../../x\"\nhint: nothing was saved here; "
       "check the API address with `ozm doctor`\n"},
      {true, R"({"app_id":"other-app","deploy_token":"fresh-canary-1","url":"https://o"})", other},
  };
  canary("fresh-canary-1", Kept::Never);
  for (const auto& c : cases) {
    // Each case starts from clean state, since a record or link left by the one before would turn
    // a first deploy into an update.
    fs::remove_all(cli_.work() / ".ozm");
    fs::remove(cli_.configDir() / "apps.json");
    if (c.link) {
      storeApps(linked);
      writeFile(cli_.work() / ".ozm" / "app", "happy-fox\n");
    }
    // An empty string still counts as a set raw_, so the first case does send an empty body and
    // does not fall back to answer_.
    raw_ = c.body;
    RunResult r = ozm({"deploy", "-q"});
    EXPECT_EQ(r.code, 1) << c.body;
    EXPECT_EQ(r.err, c.err) << c.body;
    EXPECT_EQ(r.out, "");
    if (c.link) {
      EXPECT_EQ(apps(), linked) << c.body;
      EXPECT_EQ(readFile(cli_.work() / ".ozm" / "app"), "happy-fox\n");
    } else {
      EXPECT_FALSE(fs::exists(cli_.configDir() / "apps.json")) << c.body;
      EXPECT_FALSE(fs::exists(cli_.work() / ".ozm")) << c.body;
    }
  }
}

// The fault as it happened: a redirect to another host dropped the token, and the service
// there made a new app. The write is no longer sent on to another origin; were it sent,
// the answer for another app would be refused as above.
TEST_F(Upload, RedirectThatLosesTheTokenKeepsTheLinkedApp) {
  file("index.html", "x");
  // One peer plays two hosts. The record points at it under the name localhost, the redirect leads
  // to peer_.url(), and the different host name makes that another origin.
  const json linked = {{"happy-fox", {{"token", kCanary}, {"api", peer_.url("localhost")}}}};
  storeApps(linked);
  writeFile(cli_.work() / ".ozm" / "app", "happy-fox\n");
  canary("fresh-canary-2", Kept::Never);
  // Takes over from SetUp's handler and tells the two hosts apart by the Host header. A 307 has
  // the client repeat the POST with its body, so a program that followed it without the token
  // would be answered for brand-new.
  peer_.on("POST", "/v0.1/deploy", [this](const PeerRequest& r, PeerAnswer& a) {
    if (r.header("Host").rfind("localhost", 0) == 0) {
      a.status = 307;
      a.headers.push_back({"Location", peer_.url() + "/v0.1/deploy"});
      return;
    }
    bool token = r.hasHeader("Authorization");
    a.body = json{{"app_id", token ? "happy-fox" : "brand-new"},
                  {"deploy_token", "fresh-canary-2"},
                  {"url", "https://x.example"}}
                 .dump();
  });
  // OZM_API is given no value for this run, so the API address has to come from the app's record,
  // which is the localhost one.
  RunResult r = ozm({"deploy"}, {.env = {{"OZM_API", std::nullopt}}});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(" not followed: it leads to another origin\n"), std::string::npos) << r.err;
  // One request means that the redirect was not followed. The checks below show that the record
  // and the link came through unchanged.
  EXPECT_EQ(peer_.requests("POST", "/v0.1/deploy").size(), 1u);
  EXPECT_EQ(apps(), linked);
  EXPECT_EQ(readFile(cli_.work() / ".ozm" / "app"), "happy-fox\n");
}

// An update's answer may leave the app id out or spell it in another case: the target is
// the app. Only an answer naming another app is refused, for deploy and push alike.
TEST_F(Upload, UpdateAnswersAreAboutTheTarget) {
  file("index.html", "x");
  const json before = {{"happy-fox",
                        {{"token", kCanary},
                         {"dir", cli_.work().string()},
                         {"url", "https://happy-fox.example"},
                         {"runtime", "static"}}}};
  // Five answers for each of three commands. They go through raw_, because the deploy handler
  // would take the app_id out of answer_ on an update.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"url":"https://happy-fox.example/v2","version":2})", true},
      {R"({"app_id":"","url":"https://happy-fox.example/v2","version":2})", true},
      {R"({"app_id":"HAPPY-FOX","url":"https://happy-fox.example/v2","version":2})", true},
      {"", true},
      {R"({"app_id":"other-app","url":"https://happy-fox.example/v2","version":2})", false},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"deploy", "-q"}, {"deploy", "--app", "happy-fox", "-q"}, {"push", "index.html", "-q"}};
  for (const auto& command : commands) {
    for (const auto& c : cases) {
      SCOPED_TRACE(command[0] + (command.size() > 2 && command[1] == "--app" ? " --app" : "") +
                   ": " + c.body);
      fs::remove_all(cli_.work() / ".ozm");
      storeApps(before);
      // With --app the target comes from the flag, so no link file is made beforehand; the end of
      // the loop checks that such a run doesn't create one either. The other two commands find the
      // app through the link.
      if (command[1] != "--app") writeFile(cli_.work() / ".ozm" / "app", "happy-fox\n");
      raw_ = c.body;
      RunResult r = ozm(command);
      EXPECT_EQ(r.code, c.ok ? 0 : 1) << r.err;
      json after = apps();
      // An empty answer is a success with nothing to record, so there is no new url to look for in
      // that case.
      if (c.ok && !c.body.empty()) {
        EXPECT_EQ(after["happy-fox"]["url"], "https://happy-fox.example/v2");
        EXPECT_EQ(after["happy-fox"]["token"], kCanary);
      } else if (!c.ok) {
        EXPECT_EQ(after, before);
        EXPECT_NE(r.err.find("error: OZM answered for app other-app, not happy-fox\n"),
                  std::string::npos);
      }
      // Guards the HAPPY-FOX answer above all: an id in another case must update the existing
      // record and not add a second one.
      EXPECT_EQ(after.size(), 1u);
      if (command[1] == "--app") {
        EXPECT_FALSE(fs::exists(cli_.work() / ".ozm"));
      } else {
        EXPECT_EQ(readFile(cli_.work() / ".ozm" / "app"), "happy-fox\n");
      }
    }
  }
}

// The app shop is recorded with the folder site, one level below the work folder, so a push can
// start above, in or below the deploy folder. Upload::SetUp has to run as well, because it
// registers the handler that answers a push. The answer set here names no app, so the target is
// the one given with --app.
class Push : public Upload {
 protected:
  void SetUp() override {
    Upload::SetUp();
    fs::create_directories(cli_.work() / "site" / "css");
    storeApps(
        {{"shop",
          {{"token", kCanary}, {"dir", (cli_.work() / "site").string()}, {"runtime", "static"}}}});
    answer_ = {{"url", "https://shop.example"}, {"version", 7}, {"claim_url", "https://c"}};
  }
  RunResult push(std::vector<std::string> args, const std::string& cwd = "") {
    std::vector<std::string> full = {"push", "--app", "shop"};
    full.insert(full.end(), args.begin(), args.end());
    return ozm(full, {.cwd = cwd});
  }
  json sentFiles() { return lastBody("/v0.1/apps/shop/files")["files"]; }
};

// The key sent for a file is its path from the recorded deploy folder, wherever the command runs:
// css/site.css pushed from site and site.css pushed from site/css both arrive as css/site.css. The
// claim hint appears because the answer carries a claim_url.
TEST_F(Push, PathsAreRelativeToTheDeployFolder) {
  file("site/index.html", "i");
  file("site/css/site.css", "c");
  RunResult r = push({"index.html", "css/site.css"}, "site");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(sentFiles(), (json{{"css/site.css", "c"}, {"index.html", "i"}}));
  EXPECT_EQ(r.out, "Live: https://shop.example\nVersion 7\n");
  EXPECT_EQ(r.err,
            "Pushing 2 files (2 B), removing 0, on shop...\n"
            "Not claimed yet: `ozm claim` shows the claim link.\n");
  EXPECT_EQ(peer_.requests("POST", "/v0.1/apps/shop/files").at(0).header("Authorization"),
            "Bearer " + kCanary);

  ASSERT_EQ(push({"site.css"}, "site/css").code, 0);
  EXPECT_EQ(sentFiles(), (json{{"css/site.css", "c"}}));
}

TEST_F(Push, AsRmAndFolders) {
  file("logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
  file("site/css/a.css", "a");
  file("site/css/anim.gif", "GIF89a");
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    json files;
  } cases[] = {
      {{"../logo.png", "--as", "img/logo.png"},
       "site",
       {{"img/logo.png", {{"base64", "iVBORw0KGgo="}}}}},
      {{"logo.png", "--as", "/img/x.png"}, "", {{"img/x.png", {{"base64", "iVBORw0KGgo="}}}}},
      {{"logo.png", "--as", "img\\x.png"}, "", {{"img/x.png", {{"base64", "iVBORw0KGgo="}}}}},
      {{"css"}, "site", {{"css/a.css", "a"}}},
      {{"."}, "site/css", {{"css/a.css", "a"}}},
  };
  for (const auto& c : cases) {
    RunResult r = push(c.args, c.cwd);
    ASSERT_EQ(r.code, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(sentFiles(), c.files) << c.args[0];
  }
  RunResult rm = push({"--rm", "old.html", "--rm", "b.css", "--no-promote"});
  ASSERT_EQ(rm.code, 0);
  // A push that just removes still sends files, as an empty object, and lists the removals in the
  // order they were given.
  EXPECT_EQ(
      lastBody("/v0.1/apps/shop/files"),
      (json{{"files", json::object()}, {"promote", false}, {"remove", {"old.html", "b.css"}}}));
}

TEST_F(Push, AnswerForAnotherAppStoresNothing) {
  file("site/index.html", "i");
  const json before = apps();
  // Had this answer been applied, the null claim_url would have marked shop as claimed and the url
  // would have changed. Comparing all records with before covers both.
  answer_ = {{"app_id", "other-app"}, {"url", "https://other.example"}, {"claim_url", nullptr}};
  RunResult r = push({"index.html"}, "site");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: OZM answered for app other-app, not shop\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(apps(), before);
}

// The file ../x.html does exist, so it is refused for where it lies and not because it can't be
// read. A file that can't be read exits with 4, the other refusals with 2.
TEST_F(Push, Refusals) {
  file("notes.docx", "x");
  file("site/notes.docx", "x");
  file("x.html", "x");
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int code;
    std::string err;
  } cases[] = {
      {{}, "", 2, "error: give files to upload or --rm PATH\n"},
      {{"a.png", "b.png", "--as", "x.png"}, "", 2, "error: --as works with exactly one FILE\n"},
      {{"missing.html"}, "site", 4, "error: cannot read missing.html\nhint: check the path\n"},
      {{"../x.html"},
       "site",
       2,
       "error: ../x.html is outside the app folder: run push from the folder you deployed, or use "
       "--as PATH\n"},
      {{"notes.docx"}, "site", 2, "error: notes.docx: "},
  };
  for (const auto& c : cases) {
    RunResult r = push(c.args, c.cwd);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
  // The table compares just the start of the message, so the docx case runs once more to look for
  // the hint behind it.
  RunResult refused = push({"notes.docx"}, "site");
  EXPECT_NE(refused.err.find("\nhint: OZM would refuse this file\n"), std::string::npos);
  EXPECT_TRUE(peer_.requests("POST", "/v0.1/apps/shop/files").empty());
}

}  // namespace
