// The service driven in-process: routing, tokens, refusals, versions and site data.
#include "sites/service.h"

#include <gtest/gtest.h>

#include <map>

#include "cli/json_read.h"
#include "hosting/accept.h"
#include "process.h"
#include "running_ozmd.h"
#include "service_fixture.h"
#include "storage/db.h"

namespace {

using nlohmann::json;
using ozmd::Response;

// A value planted as an environment variable, in EnvValuesAreWriteOnly. call() looks for it in the
// body of each answer, so it must stay distinctive enough never to turn up in a page or message by
// chance.
const std::string kCanary = "ozmd-canary-Vb27qX";
// The two constants are one file in two forms: 8 signature bytes plus the 6 of "pixels" make 14
// bytes, which encode to the 20 characters below. Change both together, or the comparison of the
// served image fails.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kPNGBase64 = "iVBORw0KGgpwaXhlbHM=";

// open() and call() here hide the base class's functions of the same names, so the tests get the
// default limit and the canary check without asking. Code that names ServiceTest::call directly
// skips that check.
class Service : public ozmd_testing::ServiceTest {
 protected:
  void SetUp() override {
    // The clock has to be chosen before the service is opened. With a fixed start, tests move time
    // by adding seconds to clock_, and nothing expires while a slow test runs.
    useClock(1700000000);
    open();
  }

  // The limit is written to config_ on each opening, so a plain open() puts it back to 0 and a
  // limit from an earlier open(3) does not linger. Under 0, KeepsTheLastFiveVersionsAndTheLiveOne
  // makes nine changes to one app within the same hour and none is refused.
  void open(int64_t changesPerHour = 0) {
    config_.changesPerHour = changesPerHour;
    ServiceTest::open();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& token = "", const std::string& host = ozmd_testing::kApiHost) {
    Response res = ServiceTest::call(method, target, body, token, host);
    // A site's file comes as bytes the cache keeps; the tests read them as the body.
    if (res.file && res.file->fd < 0) res.body.assign(res.file->bytes);
    // This runs after the file bytes were copied into the body, so it covers pages served from
    // memory as well as API answers. It looks at the body alone, not at headers. The failure is
    // not fatal because the function still has to return an answer.
    EXPECT_EQ(res.body.find(kCanary), std::string::npos) << method << " " << target;
    return res;
  }
  // The same call, sent to an app's own address. The app part may also carry a version, as in
  // "v2--shop" for "v2--shop.localhost:8780". Path comes before method here, the reverse of
  // call().
  Response site(const std::string& app, const std::string& path, const std::string& method = "GET",
                const std::string& body = "", const std::string& token = "") {
    return call(method, path, body, token, ozmd_testing::hostOf(app));
  }

  struct Made {
    std::string app, token;
    json answer;
  };
  // Without a token this makes a new app, and the returned token is the deploy token from the
  // answer. With one it updates the app that token belongs to, and the same token is handed back,
  // so the result can be used alike in both cases.
  Made deploy(json files, json extra = json::object(), const std::string& token = "") {
    // extra gives the other members of the request. Tests may pass {}, which is a null json;
    // assigning to a key of it turns it into an object. A "source" in extra would be overwritten
    // by the files.
    json body = std::move(extra);
    body["source"] = {{"files", std::move(files)}};
    Response r = call("POST", "/v0.1/deploy", body.dump(), token);
    // ASSERT_EQ cannot be used in a function that returns a value, so a refused deploy is reported
    // here and the test goes on with an empty app name. Look at this first failure before the ones
    // after it.
    EXPECT_EQ(r.status, 200) << r.body;
    json a = parsed(r);
    return {ozcli::jsonString(a, "app_id"),
            token.empty() ? ozcli::jsonString(a, "deploy_token") : token, a};
  }
  // The name is left out, so the service picks one; two calls in one test give two separate apps
  // even with the same page.
  Made site1(const std::string& html = "<h1>one</h1>") { return deploy({{"index.html", html}}); }

  // Rows in every table: equal before and after a refused request means nothing stored.
  std::map<std::string, int64_t> counts() {
    // A second connection reads the same database file while the service is running, so it sees
    // what has been committed and not what the service holds in memory. A table added to the
    // schema has to be added to the list below to be covered.
    std::string error;
    auto db = ozmd::Db::open(dir_ / "ozmd.db", error);
    std::map<std::string, int64_t> out;
    for (const char* table : {"apps", "tokens", "link_tokens", "versions", "blobs", "files", "env",
                              "logs", "changes", "rows", "rules"}) {
      int64_t n = 0;
      bool found = false;
      EXPECT_TRUE(db->scalar(std::string("SELECT COUNT(*) FROM ") + table, {}, n, found));
      out[table] = n;
    }
    return out;
  }
};

TEST_F(Service, ServesTheLiveVersionAndPreviewsByHost) {
  // A file is given either as text or as an object with base64 for binary content. The explicit
  // name makes the addresses below predictable, and docs/index.html is there for the folder
  // redirect.
  Made m = deploy({{"index.html", "<h1>one</h1>"},
                   {"css/site.css", "body{}"},
                   {"docs/index.html", "docs"},
                   {"img/logo.png", {{"base64", kPNGBase64}}}},
                  {{"name", "shop"}});
  ASSERT_EQ(m.app, "shop");
  EXPECT_EQ(m.answer["url"], "http://shop.localhost:8780/");
  EXPECT_EQ(m.answer["claim_url"].get<std::string>().rfind("http://127.0.0.1:8780/claim/", 0), 0u);

  // Type and body are compared for status 200 only, so the empty strings in other rows expect
  // nothing. The rows also fix that host names ignore case, that "/../index.html" is not folded
  // into "/index.html", and that an unknown app and an unknown version both give 404.
  struct Case {
    std::string host, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"shop", "/", 200, "text/html; charset=utf-8", "<h1>one</h1>"},
      {"SHOP", "/index.html", 200, "text/html; charset=utf-8", "<h1>one</h1>"},
      {"shop", "/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
      {"shop", "/docs", 301, "", ""},  // to "/docs/": the page's relative links need it
      {"shop", "/docs/", 200, "text/html; charset=utf-8", "docs"},
      {"shop", "/img/logo.png", 200, "image/png", kPNG},
      {"shop", "/missing.html", 404, "", ""},
      {"shop", "/../index.html", 404, "", ""},
      {"nobody", "/", 404, "", ""},
      {"v1--shop", "/", 200, "text/html; charset=utf-8", "<h1>one</h1>"},
      {"v9--shop", "/", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    Response r = site(c.host, c.path);
    EXPECT_EQ(r.status, c.status) << c.host << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r.contentType, c.type) << c.path;
      EXPECT_EQ(r.body, c.body) << c.path;
    }
  }

  // A preview version leaves the live one alone and answers at its own address.
  Made v2 = deploy({{"index.html", "<h1>two</h1>"}}, {{"promote", false}}, m.token);
  // The first deploy was version 1, so this one is 2 and its number forms the preview host. With
  // promote false the bare app address must go on serving version 1.
  EXPECT_EQ(v2.answer["preview_url"], "http://v2--shop.localhost:8780/");
  EXPECT_EQ(site("shop", "/").body, "<h1>one</h1>");
  EXPECT_EQ(site("v2--shop", "/").body, "<h1>two</h1>");
  // The bare address is the API, not a site.
  EXPECT_EQ(call("GET", "/.well-known/ozm.json").status, 200);
}

TEST_F(Service, EveryAppRouteChecksItsToken) {
  // Both apps are real, so the token of the second is a valid token that belongs elsewhere. That
  // is a different case from a made-up token, and both must be refused.
  Made mine = site1();
  Made other = site1();
  // What each route of an app is sent: a body, and a query, that it would act on were the
  // token not checked.
  struct Ask {
    std::string body, query;
  };
  // The keys are the names routeName() gives. The loop removes each entry as it is used, so the
  // test fails both when the table gains an app route without an entry here and when an entry
  // matches no route any more.
  std::map<std::string, Ask> asks = {
      {"GET /v0.1/apps/{app?}", {"", ""}},
      {"DELETE /v0.1/apps/{app?}", {R"({"confirm":true})", ""}},
      {"POST /v0.1/apps/{app?}/files", {R"({"files":{"a.html":"x"}})", ""}},
      {"GET /v0.1/apps/{app?}/logs", {"", "?type=deploy"}},
      {"GET /v0.1/apps/{app?}/env", {"", ""}},
      {"POST /v0.1/apps/{app?}/env", {R"({"set":{"A":"1"}})", ""}},
      {"GET /v0.1/apps/{app?}/versions", {"", ""}},
      {"POST /v0.1/apps/{app?}/rollback", {R"({"version":1})", ""}},
      {"POST /v0.1/apps/{app?}/promote", {R"({"version":1})", ""}},
      {"POST /v0.1/apps/{app?}/settings", {R"({"brain":"off"})", ""}},
      {"GET /v0.1/apps/{app?}/data/{collection}", {"", ""}},
      {"POST /v0.1/apps/{app?}/data/{collection}", {R"({"a":1})", ""}},
      {"DELETE /v0.1/apps/{app?}/data/{collection}/{row}", {"", ""}},
      {"GET /v0.1/apps/{app?}/data-rules", {"", ""}},
      {"PUT /v0.1/apps/{app?}/data-rules", {R"({"notes":{"read":"public"}})", ""}},
  };
  // Counted after both apps exist, so any difference at the end comes from the refused requests.
  // The logs table is included: a refusal must not leave a line there either.
  auto before = counts();
  for (const auto& route : ozmd::Service::apiRoutes()) {
    if (!route.shape.starts_with("/v0.1/apps/")) continue;
    SCOPED_TRACE(ozmd_testing::routeName(route));
    auto ask = asks.find(ozmd_testing::routeName(route));
    if (ask == asks.end()) {
      ADD_FAILURE() << "a route of an app that this test sends nothing";
      continue;
    }
    // Body and query are copied out of the map entry before it is erased, since erasing makes the
    // iterator unusable. Moving the erase up would read freed memory.
    std::string method(route.method), body = ask->second.body;
    std::string path =
        ozmd_testing::pathOf(route.shape,
                             {{"app", mine.app}, {"collection", "notes"}, {"row", "1"}}) +
        ask->second.query;
    asks.erase(ask);
    // Three refusals are told apart: no token is 401, an unknown token is 403, and a valid token
    // of another app is 403 as well.
    EXPECT_EQ(call(method, path, body).status, 401) << method << path;
    EXPECT_EQ(call(method, path, body, "ozd_wrong").status, 403) << method << path;
    EXPECT_EQ(call(method, path, body, other.token).status, 403) << method << path;
  }
  for (const auto& [route, ask] : asks) ADD_FAILURE() << route << " is no route of the table";
  // An update names its app by the token alone.
  EXPECT_EQ(call("POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"x"}}})", "ozd_wrong")
                .status,
            403);
  EXPECT_EQ(counts(), before);
  // The app still answers to its own token, so the DELETE with confirm sent above, without the
  // right token, removed nothing. For a name that does not exist the answer is 404, where another
  // existing app gives 403.
  EXPECT_EQ(call("GET", "/v0.1/apps/" + mine.app, "", mine.token).status, 200);
  EXPECT_EQ(call("GET", "/v0.1/apps/nosuchapp", "", mine.token).status, 404);
}

TEST_F(Service, RefusesBadBodiesAndStoresNothing) {
  Made m = site1();
  std::string app = "/v0.1/apps/" + m.app;
  // Builds a deploy that is valid apart from the one name under test. Because index.html is
  // present, a 400 cannot come from the missing index that another row checks.
  auto files = [](const std::string& name) {
    return json{{"source", {{"files", {{"index.html", "x"}, {name, "y"}}}}}}.dump();
  };
  // Each row is sent with the app's own token, so the refusal is about the body or path and not
  // about access. A deploy row is therefore an attempted update of the app. Some rows sit beyond a
  // size: a 161 character file name, a 65 character collection name, a row of about 70000 bytes
  // and JSON nested 100 deep.
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      // Malformed JSON and wrong shapes.
      {"POST", "/v0.1/deploy", "{\"source\":", 400},
      {"POST", "/v0.1/deploy", "", 400},
      {"POST", "/v0.1/deploy", "[1,2]", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":["index.html"]}})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"x"}},"promote":"no"})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"x"}},"name":7})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"x"}},"runtime":"ruby"})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"x"}},"env":{"A":1}})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":{"base64":"!!"}}}})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"logo.png":"text"}}})", 400},
      {"POST", "/v0.1/deploy", R"({"source":{"files":{"a.html":"no index"}}})", 400},
      {"POST", "/v0.1/deploy", std::string(100, '[') + std::string(100, ']'), 400},
      {"POST", app + "/files", R"({"files":{},"remove":"a.html"})", 400},
      {"POST", app + "/files", R"({"files":{},"remove":["gone.html"]})", 400},
      {"POST", app + "/files", R"({"files":{},"remove":["index.html"]})", 400},
      {"POST", app + "/env", R"({"set":{"A":1}})", 400},
      {"POST", app + "/env", R"({"set":{"1A":"x"}})", 400},
      {"POST", app + "/env", R"({"unset":"A"})", 400},
      {"POST", app + "/rollback", R"({"version":"1"})", 400},
      {"POST", app + "/promote", R"({"version":1.5})", 400},
      {"POST", app + "/settings", R"({"brain":true})", 400},
      {"DELETE", app, R"({"confirm":false})", 400},
      {"DELETE", app, "", 400},
      {"POST", app + "/data/notes", "[1]", 400},
      {"POST", app + "/data/notes", R"({"a":")" + std::string(70000, 'x') + "\"}", 400},
      {"DELETE", app + "/data/notes/abc", "", 400},
      {"PUT", app + "/data-rules", R"({"notes":{"read":"everyone"}})", 400},
      {"PUT", app + "/data-rules", R"({"notes":{"write":"public"}})", 400},
      {"PUT", app + "/data-rules", R"({"../x":{"read":"public"}})", 400},
      {"POST", "/v0.1/agent-link/exchange", R"({"link_token":5})", 400},
      // Path tricks in file names and collection names.
      {"POST", "/v0.1/deploy", files("../x.html"), 400},
      {"POST", "/v0.1/deploy", files("/etc/passwd.txt"), 400},
      {"POST", "/v0.1/deploy", files("a//b.html"), 400},
      {"POST", "/v0.1/deploy", files("x/../../y.html"), 400},
      {"POST", "/v0.1/deploy", files("a\\b.html"), 400},
      {"POST", "/v0.1/deploy", files("%2e%2e/x.html"), 400},
      {"POST", "/v0.1/deploy", files(".env"), 400},
      {"POST", "/v0.1/deploy", files(std::string(157, 'a') + ".txt"), 400},
      {"POST", app + "/data/..", R"({"a":1})", 400},
      {"POST", app + "/data/a.b", R"({"a":1})", 400},
      {"POST", app + "/data/a b", R"({"a":1})", 400},
      {"GET", app + "/data/" + std::string(65, 'c'), "", 400},
  };
  auto before = counts();
  for (const auto& c : cases) {
    // The body is cut to 80 characters in messages because one row would otherwise print 70000.
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 80));
    Response r = call(c.method, c.path, c.body, m.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    // A refusal must still be JSON with an error object and a message that is not empty, so a
    // client can show the reason whichever check failed.
    json e = parsed(r);
    EXPECT_TRUE(e["error"].is_object() && !e["error"]["message"].get<std::string>().empty())
        << r.body;
  }
  // One comparison after all rows is enough: if any refused request had stored a version, a file
  // or a row, some count would differ.
  EXPECT_EQ(counts(), before);

  // A member that is null counts as absent, and keys match exactly.
  Made named =
      deploy({{"index.html", "x"}}, {{"name", nullptr}, {"promote", nullptr}, {"Name", "z"}});
  // "Name" is not "name", so it must be ignored, and the null name leaves the service to pick one
  // itself.
  EXPECT_NE(named.app, "z");
  EXPECT_FALSE(named.answer.contains("preview_url"));  // promoted, as when promote is absent
}

TEST_F(Service, NamesAreUniqueAndPreviewShapedOnesAreRefused) {
  deploy({{"index.html", "x"}}, {{"name", "taken"}});
  auto body = [](const std::string& name) {
    return json{{"name", name}, {"source", {{"files", {{"index.html", "x"}}}}}}.dump();
  };
  // A taken name is a conflict, 409, with an error code in the body. The malformed names below are
  // 400, because no other choice of time or owner would make them valid.
  Response taken = call("POST", "/v0.1/deploy", body("taken"));
  EXPECT_EQ(taken.status, 409);
  EXPECT_NE(taken.body.find("name_unavailable"), std::string::npos);
  // "v2--taken" as an app name would have the same address as the preview of version 2 of "taken",
  // so names of that shape are refused.
  EXPECT_EQ(call("POST", "/v0.1/deploy", body("v2--taken")).status, 400);
  EXPECT_EQ(call("POST", "/v0.1/deploy", body("-bad")).status, 400);
  // The name the service makes up has to pass the check the command-line tool applies to app
  // names, or the tool could not address the app.
  Made random = site1();
  EXPECT_TRUE(ozcli::ozmValidAppID(random.app)) << random.app;
}

TEST_F(Service, KeepsTheLastFiveVersionsAndTheLiveOne) {
  Made m = site1();
  std::string app = "/v0.1/apps/" + m.app;
  // Version 2 goes live and the rollback then makes 1 live again without taking a new number, so
  // the next deploy is 3. Versions 3 to 8 are not promoted, which keeps 1 live while newer ones
  // pile up.
  deploy({{"index.html", "v2"}}, {}, m.token);
  ASSERT_EQ(call("POST", app + "/rollback", R"({"version":1})", m.token).status, 200);
  for (int v = 3; v <= 8; ++v) {
    deploy({{"index.html", "v" + std::to_string(v)}}, {{"promote", false}}, m.token);
  }
  json list = parsed(call("GET", app + "/versions", "", m.token));
  std::vector<int64_t> kept;
  for (const auto& v : list["versions"]) kept.push_back(v["version"].get<int64_t>());
  // The newest five are 8 to 4. Version 1 is older than these but live, so it stays as a sixth,
  // while 2 and 3 are gone. The list runs newest first.
  EXPECT_EQ(kept, (std::vector<int64_t>{8, 7, 6, 5, 4, 1}));
  EXPECT_EQ(list["active"], 1);
  EXPECT_EQ(site(m.app, "/").body, "<h1>one</h1>");

  Response gone = call("POST", app + "/promote", R"({"version":2})", m.token);
  EXPECT_EQ(gone.status, 404);
  // The message is checked so that a 404 for an unknown app or path does not pass for one about
  // the removed version.
  EXPECT_NE(parsed(gone)["error"]["message"].get<std::string>().find("version"), std::string::npos);
  ASSERT_EQ(call("POST", app + "/promote", R"({"version":8})", m.token).status, 200);
  EXPECT_EQ(site(m.app, "/").body, "v8");
}

TEST_F(Service, PushAddsReplacesAndRemovesOnTopOfTheLiveVersion) {
  // The first version has a file to replace and a file to remove, and the push adds a third, so
  // one request covers the three effects. Files are merged into the live version and the result
  // becomes version 2.
  Made m = deploy({{"index.html", "home"}, {"old.html", "old"}});
  std::string app = "/v0.1/apps/" + m.app;
  Response r = call("POST", app + "/files",
                    R"({"files":{"index.html":"new home","new.html":"new"},"remove":["old.html"]})",
                    m.token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["version"], 2);
  EXPECT_EQ(parsed(r)["claim_url"], m.answer["claim_url"]);  // same link on every update
  EXPECT_EQ(site(m.app, "/").body, "new home");
  EXPECT_EQ(site(m.app, "/new.html").status, 200);
  EXPECT_EQ(site(m.app, "/old.html").status, 404);
}

TEST_F(Service, ChangesPerHourLimitAnswersBusy) {
  // SetUp() has already opened the service without this limit, so it is opened again over the same
  // folder with 3 changes per hour.
  open(3);
  Made m = site1();  // making the app is not a change of it
  std::string app = "/v0.1/apps/" + m.app;
  // Setting the same value again still counts as a change: three identical requests use up the
  // limit, and the push after them is refused although it is of another kind.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("POST", app + "/env", R"({"set":{"A":"1"}})", m.token).status, 200);
  }
  Response busy = call("POST", app + "/files", R"({"files":{"a.html":"x"}})", m.token);
  EXPECT_EQ(busy.status, 429);
  EXPECT_NE(busy.body.find("busy"), std::string::npos);
  EXPECT_EQ(call("GET", app, "", m.token).status, 200);  // reading is no change
  // One second more than an hour, so the three changes fall outside the window and the very
  // request that was refused now succeeds.
  clock_ += 3601;
  EXPECT_EQ(call("POST", app + "/files", R"({"files":{"a.html":"x"}})", m.token).status, 200);
}

TEST_F(Service, ClaimRetiresTheDeployTokenAndGivesAnOwnerTokenOnce) {
  Made m = site1();
  std::string claim = m.answer["claim_url"].get<std::string>().substr(21);  // after the base
  std::string app = "/v0.1/apps/" + m.app;

  // Looking at the claim page claims nothing.
  EXPECT_EQ(call("GET", claim).status, 200);
  EXPECT_EQ(call("GET", app, "", m.token).status, 200);

  // POST does the claiming. From here the deploy token is refused, the owner token takes its
  // place, and the link is used up for both POST and GET, so a lost owner token cannot be fetched
  // through it again.
  Response claimed = call("POST", claim);
  ASSERT_EQ(claimed.status, 200);
  std::string owner = parsed(claimed)["owner_token"].get<std::string>();
  EXPECT_EQ(call("GET", app, "", m.token).status, 403);
  json doc = parsed(call("GET", app, "", owner));
  EXPECT_EQ(doc["claimed"], true);
  EXPECT_FALSE(doc.contains("expires_at"));
  EXPECT_EQ(call("POST", claim).status, 404);
  EXPECT_EQ(call("GET", claim).status, 404);
  // Updates with the owner token report the claim with a null claim link.
  Made update = deploy({{"index.html", "x"}}, {}, owner);
  EXPECT_TRUE(update.answer["claim_url"].is_null());
}

TEST_F(Service, UnclaimedAppsPauseAfter72Hours) {
  Made m = site1();
  // Exactly 72 hours, not a second more: the app is paused from that moment on. Its site answers
  // 503 while the API still answers its token and reports the state.
  clock_ += 72 * 3600;
  EXPECT_EQ(site(m.app, "/").status, 503);
  EXPECT_EQ(parsed(call("GET", "/v0.1/apps/" + m.app, "", m.token))["state"], "paused");
}

TEST_F(Service, AgentLinksWorkOnceWithinTenMinutes) {
  Made m = site1();
  // The token is the part of the link after '#', which a browser does not send to a server, so it
  // has to be posted in the body.
  auto exchange = [&](const std::string& link) {
    std::string token = link.substr(link.find('#') + 1);
    return call("POST", "/v0.1/agent-link/exchange", json{{"link_token", token}}.dump());
  };
  ozmd::Minted minted;
  // mint() gives a result that tests false when it succeeded, hence ASSERT_FALSE here and
  // EXPECT_TRUE for the app that does not exist.
  ASSERT_FALSE(service_->mint(m.app, "http://127.0.0.1:8780", minted));
  EXPECT_EQ(minted.agentLink.rfind("http://127.0.0.1:8780/agent#", 0), 0u);
  EXPECT_EQ(call("GET", "/v0.1/apps/" + m.app, "", minted.ownerToken).status, 200);

  Response first = exchange(minted.agentLink);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(parsed(first)["app_id"], m.app);
  std::string agent = parsed(first)["agent_token"].get<std::string>();
  EXPECT_EQ(call("GET", "/v0.1/apps/" + m.app, "", agent).status, 200);
  EXPECT_EQ(exchange(minted.agentLink).status, 403);

  // A new link is needed because the first is used up and would be refused anyway. This one has
  // never been exchanged, so after 601 seconds its age is the one reason left for the 403.
  ASSERT_FALSE(service_->mint(m.app, "http://127.0.0.1:8780", minted));
  clock_ += 601;
  EXPECT_EQ(exchange(minted.agentLink).status, 403);
  EXPECT_TRUE(service_->mint("nosuchapp", "http://x", minted));
}

TEST_F(Service, SiteDataFollowsTheAccessRules) {
  Made m = site1();
  std::string api = "/v0.1/apps/" + m.app;
  // Nothing is public until the owner says so.
  EXPECT_EQ(site(m.app, "/_ozm/db/guestbook").status, 401);
  EXPECT_EQ(site(m.app, "/_ozm/db/guestbook", "GET", "", "ozd_wrong").status, 403);
  EXPECT_EQ(site(m.app, "/_ozm/db/guestbook", "GET", "", m.token).status, 200);

  Response set = call("PUT", api + "/data-rules",
                      R"({"guestbook":{"read":"public","create":"public"}})", m.token);
  ASSERT_EQ(set.status, 200);
  // The request left out "delete", and the answer fills it in as "owner". A right that is not
  // mentioned is therefore closed, not public.
  EXPECT_EQ(parsed(set)["rules"]["guestbook"],
            json({{"read", "public"}, {"create", "public"}, {"delete", "owner"}}));

  Response added = site(m.app, "/_ozm/db/guestbook", "POST", R"({"name":"Ada"})");
  ASSERT_EQ(added.status, 200);
  int64_t id = parsed(added)["id"].get<int64_t>();
  json rows = parsed(site(m.app, "/_ozm/db/guestbook"))["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"], json({{"name", "Ada"}}));

  std::string row = "/_ozm/db/guestbook/" + std::to_string(id);
  EXPECT_EQ(site(m.app, row, "DELETE").status, 401);
  // The rules hold for the collection they name: "private" has none, so a visitor still cannot
  // write there.
  EXPECT_EQ(site(m.app, "/_ozm/db/private", "POST", R"({"a":1})").status, 401);
  EXPECT_EQ(site(m.app, row, "DELETE", "", m.token).status, 200);
  // The row was deleted at the site's address and is gone through the API too, as both work on the
  // same rows. The id is well formed, so 404 means no such row, where "abc" would give 400.
  EXPECT_EQ(call("DELETE", api + "/data/guestbook/" + std::to_string(id), "", m.token).status, 404);
}

TEST_F(Service, DataListingPagesByIdAndOrder) {
  Made m = site1();
  std::string api = "/v0.1/apps/" + m.app + "/data/notes";
  // The database is new, so the four rows get ids equal to n. The query "?after=2" below relies on
  // that: it skips ids 1 and 2 and returns 3 and 4.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(call("POST", api, json{{"n", i}}.dump(), m.token).status, 200);
  }
  auto ns = [&](const std::string& query) {
    std::vector<int> out;
    json answer = parsed(call("GET", api + query, "", m.token));
    for (const auto& row : answer["rows"]) {
      out.push_back(row["data"]["n"].get<int>());
    }
    return out;
  };
  EXPECT_EQ(ns(""), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(ns("?limit=2&order=desc"), (std::vector<int>{4, 3}));
  EXPECT_EQ(ns("?after=2"), (std::vector<int>{3, 4}));
  // A limit of 0 and an unknown order are refused instead of being replaced by defaults.
  EXPECT_EQ(call("GET", api + "?limit=0", "", m.token).status, 400);
  EXPECT_EQ(call("GET", api + "?order=up", "", m.token).status, 400);
}

TEST_F(Service, EnvValuesAreWriteOnly) {
  // package.json and server.js make this a node app without naming a runtime. The canary goes in
  // with the deploy and again through the env route, so both ways of setting a value are covered.
  Made m = deploy({{"package.json", "{}"}, {"server.js", "x"}}, {{"env", {{"API_KEY", kCanary}}}});
  EXPECT_EQ(m.answer["runtime"], "node");
  std::string app = "/v0.1/apps/" + m.app;
  Response set = call("POST", app + "/env", json{{"set", {{"B", kCanary}}}}.dump(), m.token);
  EXPECT_EQ(parsed(set)["env"], json({"API_KEY", "B"}));
  EXPECT_EQ(parsed(call("GET", app, "", m.token))["env"], json({"API_KEY", "B"}));
  Response unset = call("POST", app + "/env", R"({"unset":["B"]})", m.token);
  // json::array is spelled out because a single value in braces can be taken as the value itself
  // and not as a list of one.
  EXPECT_EQ(parsed(unset)["env"], json::array({"API_KEY"}));
  // call() checks every answer for the value; the logs get the same check.
  call("GET", app + "/logs?type=deploy&tail=500", "", m.token);
}

TEST_F(Service, LogsGiveWindowsOfTheNewestLines) {
  Made m = site1();
  std::string app = "/v0.1/apps/" + m.app;
  deploy({{"index.html", "2"}}, {}, m.token);
  call("POST", app + "/rollback", R"({"version":1})", m.token);
  site(m.app, "/");
  site(m.app, "/nope.html");

  json events = parsed(call("GET", app + "/logs?type=deploy&tail=2", "", m.token))["lines"];
  // Three events were logged: two deploys and a rollback. The tail of 2 drops the oldest, and the
  // rest come oldest first.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["operation"], "deploy");
  EXPECT_EQ(events[0]["version"], 2);
  EXPECT_EQ(events[1]["operation"], "rollback");
  json requests = parsed(call("GET", app + "/logs?type=request", "", m.token))["lines"];
  // Exactly the two site requests are here; the API calls made above are not written to the app's
  // request log.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["line"], "GET /nope.html 404");
  EXPECT_EQ(call("GET", app + "/logs?type=events", "", m.token).status, 400);
  EXPECT_EQ(call("GET", app + "/logs?tail=501", "", m.token).status, 400);
}

// The request log keeps each app's newest 500 lines in order, however many came in one
// batch and however they interleave with another app's.
TEST_F(Service, RequestLogKeepsEachAppsNewestLinesOfABatch) {
  Made a = site1();
  Made b = site1("<h1>b</h1>");
  // The first app gets 620 requests, of which the newest 500 stay: 620 - 500 = 120, so the list
  // begins at /p120. The second gets one for each multiple of 3 from 0 to 618, which is 207, and
  // keeps them all although the other app overflowed.
  for (int i = 0; i < 620; ++i) {
    site(a.app, "/p" + std::to_string(i));
    if (i % 3 == 0) site(b.app, "/q" + std::to_string(i));
  }
  auto lines = [&](const Made& m) {
    return parsed(
        call("GET", "/v0.1/apps/" + m.app + "/logs?type=request&tail=500", "", m.token))["lines"];
  };
  json la = lines(a);
  ASSERT_EQ(la.size(), 500u);
  EXPECT_EQ(la[0]["line"], "GET /p120 404");
  EXPECT_EQ(la[499]["line"], "GET /p619 404");
  EXPECT_EQ(la[499]["status"], 404);
  json lb = lines(b);
  ASSERT_EQ(lb.size(), 207u);
  EXPECT_EQ(lb[0]["line"], "GET /q0 404");
  EXPECT_EQ(lb[206]["line"], "GET /q618 404");
}

TEST_F(Service, TokensAreStoredOnlyAsDigests) {
  Made m = site1();
  std::string claim = m.answer["claim_url"].get<std::string>().substr(21);
  std::string owner = parsed(call("POST", claim))["owner_token"].get<std::string>();
  ozmd::Minted minted;
  ASSERT_FALSE(service_->mint(m.app, "http://127.0.0.1:8780", minted));
  std::string link = minted.agentLink.substr(minted.agentLink.find('#') + 1);
  // With SQLite's write-ahead log, recent writes sit in the -wal file until they are moved to the
  // main one. Searching ozmd.db alone could miss a token that was just stored.
  std::string stored =
      testing_support::readFile(dir_ / "ozmd.db") + testing_support::readFile(dir_ / "ozmd.db-wal");
  for (const std::string& secret :
       {m.token, owner, minted.ownerToken, link, claim.substr(claim.rfind('/') + 1)}) {
    SCOPED_TRACE(secret);
    // Guards the cutting of links and paths above: had it produced a short fragment and not a
    // token, the search below would prove little.
    ASSERT_GT(secret.size(), 20u);
    EXPECT_EQ(stored.find(secret), std::string::npos) << "a token stored in the clear";
  }
}

TEST_F(Service, DeleteRemovesEverythingOfTheApp) {
  Made m = site1();
  Made keep = site1("<h1>kept</h1>");
  std::string app = "/v0.1/apps/" + m.app;
  // Puts a row in place first, so that the count of 0 rows at the end shows a removal and not a
  // table that was empty all along.
  call("POST", app + "/data/notes", R"({"a":1})", m.token);
  Response gone = call("DELETE", app, R"({"confirm":true})", m.token);
  ASSERT_EQ(gone.status, 200);
  EXPECT_EQ(call("GET", app, "", m.token).status, 404);
  EXPECT_EQ(site(m.app, "/").status, 404);
  EXPECT_EQ(site(keep.app, "/").body, "<h1>kept</h1>");
  auto left = counts();
  EXPECT_EQ(left["apps"], 1);
  EXPECT_EQ(left["rows"], 0);
  // The two pages differ, so each app had contents of its own. The one blob left is the page of
  // the app that stays, which the request before this has just served.
  EXPECT_EQ(left["blobs"], 1);
}

}  // namespace

// `ozmd mint` writes to the database from a process of its own while the service runs.
// Closing, it must find the service still on the database, and leave its log of recent
// writes in place: what the service writes afterwards must still be there after a restart.
TEST_F(Service, AnotherProcessOnTheDatabaseTakesNoWriteAway) {
  Made first = site1();
  // Captures what the service prints in this process from here on. The other program's output is
  // collected separately in minted.err.
  testing::internal::CaptureStderr();
  // The last SQLite connection to close moves the write-ahead log into the database and deletes
  // it. Were the exiting program to believe it is the last, the service would go on writing to a
  // deleted file.
  testing_support::RunResult minted =
      testing_support::run({testing_support::ozmdBinary().string(), "mint", "--data",
                            dir_.path().string(), first.app, "--json", "--base", config_.base});
  ASSERT_EQ(minted.code, 0) << minted.err;
  Made second = site1("<h1>after</h1>");
  EXPECT_EQ(site(second.app, "/").body, "<h1>after</h1>");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no storage error";
  // The check before this could be met by what the running service still holds. Opening again over
  // the same folder makes the pages come from what really reached the disk.
  open();
  EXPECT_EQ(site(first.app, "/").body, "<h1>one</h1>");
  EXPECT_EQ(site(second.app, "/").status, 200) << "a write after the other process left is lost";
  EXPECT_EQ(site(second.app, "/").body, "<h1>after</h1>");
}
