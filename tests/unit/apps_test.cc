// App registry, target resolution, the hosting API request wrapper and the formatters.
#include "ozm/apps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_peer.h"
#include "process.h"
#include "store/config.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::FakePeer;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

// Runs the test body inside a fresh working folder with a private config folder.
class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(tmp_.path());
  }
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time tmp_ goes away.
  void TearDown() override { fs::current_path(old_); }

  // An Err is false on success, so a command line that does not parse fails the test here.
  Args args(std::vector<std::string> argv) {
    Args a;
    EXPECT_FALSE(parseArgs(argv, a));
    return a;
  }

  // Must stay declared before config_, whose initializer takes its path. The variables below it
  // are unset so that values from the developer's own shell cannot reach a test.
  TempDir tmp_;
  ScopedEnv config_{"OZM_CONFIG_DIR", (tmp_.path() / "cfg").string()};
  ScopedEnv app_{"OZM_APP", std::nullopt};
  ScopedEnv api_{"OZM_API", std::nullopt};
  ScopedEnv token_{"OZM_TOKEN", std::nullopt};
  fs::path old_;
};

using Target = InFolder;

// The order is --app, then $OZM_APP, then the link file, and an empty value counts as not given.
// Each step adds a stronger source while the weaker ones stay in place, so a wrong order shows up
// as the wrong id or source.
TEST_F(Target, PrecedenceOfAppSources) {
  EXPECT_EQ(ozmTarget(args({})).id, "");
  writeFile(".ozm/app", "  my-shop \n\n");
  EXPECT_EQ(ozmTarget(args({})).id, "my-shop");
  EXPECT_EQ(ozmTarget(args({})).source, ".ozm/app");
  {
    ScopedEnv env("OZM_APP", "from-env");
    EXPECT_EQ(ozmTarget(args({})).source, "$OZM_APP");
    auto t = ozmTarget(args({"--app", "flag"}));
    EXPECT_EQ(t.id, "flag");
    EXPECT_EQ(t.source, "--app");
    // The empty flag is skipped, not taken as an empty id, so the variable set above answers.
    EXPECT_EQ(ozmTarget(args({"--app="})).id, "from-env");
  }
  {
    // Both stronger sources are present but empty, so the lookup falls through to the link file,
    // whose surrounding blanks and newlines are trimmed.
    ScopedEnv env("OZM_APP", "");
    EXPECT_EQ(ozmTarget(args({"--app="})).id, "my-shop");
  }
}

TEST_F(Target, ApiAddressRules) {
  ozmApp rec;
  rec.API = "http://stored/";
  EXPECT_EQ(ozmAPI(args({}), nullptr), ozmDefaultAPI());
  EXPECT_EQ(ozmAPI(args({}), &rec), "http://stored/");
  {
    ScopedEnv env("OZM_API", "http://env//");
    EXPECT_EQ(ozmAPI(args({}), &rec), "http://env");
    EXPECT_EQ(ozmAPI(args({"--api", "http://flag///"}), &rec), "http://flag");
  }
}

// Both failures are decided from local state: no peer is set up, and the fixture has unset
// $OZM_APP and $OZM_TOKEN. The missing app is reported with code 2; once --app supplies one, the
// missing token is next, with code 3.
TEST_F(Target, NeedAppFailsBeforeAnyRequest) {
  ozmCtx ctx;
  Err none = ozmNeedApp(args({}), ctx);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->msg, "no app: this folder is not linked to a OZM instance");
  EXPECT_EQ(none->code, 2);

  ozmCtx ctx2;
  Err noToken = ozmNeedApp(args({"--app", "shop"}), ctx2);
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->msg, "no token for shop");
  EXPECT_EQ(noToken->hint, "import it with `ozm link shop --token-stdin` (or set $OZM_TOKEN)");
  EXPECT_EQ(noToken->code, 3);
}

TEST_F(Target, EnvTokenBeatsStoredAndUnknownAppsStayUnsaved) {
  ozmAppMap apps;
  apps["shop"].Token = "stored-canary";
  ASSERT_FALSE(ozmSaveApps(apps));
  {
    ScopedEnv env("OZM_TOKEN", "env-token");
    ozmCtx ctx;
    ASSERT_FALSE(ozmNeedApp(args({"--app", "shop"}), ctx));
    EXPECT_EQ(ctx.Token, "env-token");
    // Compares addresses: Rec has to point at the entry inside Apps, not at a copy, so that a
    // change made through Rec is a change to the map.
    EXPECT_EQ(ctx.Rec, &ctx.Apps["shop"]);

    ozmCtx other;
    ASSERT_FALSE(ozmNeedApp(args({"--app", "other"}), other));
    EXPECT_EQ(other.Token, "env-token");
    // Rec can be used even for an app the registry does not hold, but such a record must not end
    // up in the file when the context is saved.
    other.Rec->URL = "changed";
    ASSERT_FALSE(other.save());
    EXPECT_EQ(ozmLoadApps().count("other"), 0u);
  }
  // The variable went away with the scope above, so the stored token applies again.
  ozmCtx ctx;
  ASSERT_FALSE(ozmNeedApp(args({"--app", "shop"}), ctx));
  EXPECT_EQ(ctx.Token, "stored-canary");
}

using Registry = InFolder;

// A file that is not a JSON object reads as no apps. Inside an object each key counts as an app
// whatever its value is, so null, a record and the number 5 make three.
TEST_F(Registry, BrokenOrOddFilesReadAsEmptyOrLenient) {
  fs::create_directories("cfg");
  struct Case {
    const char* content;
    size_t apps;
  } cases[] = {
      {"{broken", 0},
      {"null", 0},
      {"[1,2]", 0},
      {R"({"a": null, "b": {"token": "t", "claimed": "yes"}, "c": 5})", 3},
  };
  for (const auto& c : cases) {
    writeFile("cfg/apps.json", c.content);
    ozmAppMap apps = ozmLoadApps();
    EXPECT_EQ(apps.size(), c.apps) << c.content;
  }
  // A damaged field costs only itself.
  EXPECT_EQ(ozmLoadApps()["b"].Token, "t");
}

// The file is compared byte for byte. Apps come out sorted by id, so "alpha" precedes "zeta"
// although it was added second, and fields left unset are omitted, which makes an untouched record
// "{}". There is no newline at the end.
TEST_F(Registry, RecordsKeepFieldOrderAndOmitEmpty) {
  ozmAppMap apps;
  ozmApp& r = apps["zeta"];
  r.Token = "t";
  r.Runtime = "node";
  r.Claimed = true;
  apps["alpha"] = ozmApp{};
  ASSERT_FALSE(ozmSaveApps(apps));
  EXPECT_EQ(
      testing_support::readFile("cfg/apps.json"),
      "{\n  \"alpha\": {},\n  \"zeta\": {\n    \"token\": \"t\",\n    \"runtime\": \"node\",\n"
      "    \"claimed\": true\n  }\n}");
}

TEST_F(Registry, LinkFileIsWrittenAndTrimmed) {
  ASSERT_FALSE(ozmWriteLink("my-shop"));
  EXPECT_EQ(testing_support::readFile(".ozm/app"), "my-shop\n");
  EXPECT_EQ(ozmLinked(), "my-shop");
}

// The longest accepted id has 40 characters and the first rejected long one has 41. A dash may
// stand only between other characters, and a trailing newline counts as a bad character instead of
// being ignored.
TEST(AppID, Pattern) {
  for (auto ok : {"a", "my-shop", "0", "a-b-c", "abcdefghijabcdefghijabcdefghijabcdefghij"}) {
    EXPECT_TRUE(ozmValidAppID(ok)) << ok;
  }
  for (auto bad : {"", "-a", "a-", "My-Shop", "a_b", "a.b",
                   "abcdefghijabcdefghijabcdefghijabcdefghijk", "a\n"}) {
    EXPECT_FALSE(ozmValidAppID(bad)) << bad;
  }
}

// The offset is taken off to reach UTC: 01:08 at +02:00 is 23:08 the day before, and 23:30 at
// -01:00 on 31 December is 00:30 in the next year. Seconds and fractions are dropped. Text that is
// not a valid time comes back unchanged, such as 29 February in 2026, hour 24, a missing zone or a
// dot with no digits after it.
TEST(Formatters, When) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-09-28T23:08:05Z", "2026-09-28 23:08 UTC"},
      {"2026-09-28T23:08:05.123456789Z", "2026-09-28 23:08 UTC"},
      {"2026-09-29T01:08:05+02:00", "2026-09-28 23:08 UTC"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01 00:30 UTC"},
      {"2024-02-29T00:00:00Z", "2024-02-29 00:00 UTC"},
      {"2026-02-29T00:00:00Z", "2026-02-29T00:00:00Z"},
      {"2026-09-28 23:08:05Z", "2026-09-28 23:08:05Z"},
      {"2026-09-28T23:08:05", "2026-09-28T23:08:05"},
      {"2026-09-28T24:00:00Z", "2026-09-28T24:00:00Z"},
      {"2026-09-28T23:08:05.Z", "2026-09-28T23:08:05.Z"},
      {"yesterday", "yesterday"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ozmWhen(c.in), c.want) << c.in;
  std::string now = ozmNow();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(ozmWhen(now).size(), 20u);  // reads back as a time
}

// Everything but a string reads as "", including null, a number, a missing key and a lookup in an
// array. A key that differs only in case is still found, so "mixed" reads "Mixed".
TEST(Formatters, Str) {
  json obj = {{"s", "x"}, {"n", 1}, {"z", nullptr}, {"Mixed", "m"}};
  EXPECT_EQ(ozmStr(obj, "s"), "x");
  EXPECT_EQ(ozmStr(obj, "n"), "");
  EXPECT_EQ(ozmStr(obj, "z"), "");
  EXPECT_EQ(ozmStr(obj, "missing"), "");
  EXPECT_EQ(ozmStr(obj, "mixed"), "m");
  EXPECT_EQ(ozmStr(json::array(), "s"), "");
}

// Each limit falls back to its own default when its value is missing, zero, negative or not a
// number. With static 2.5 and dynamic 0 the result is 2 and 300: the fraction is cut off and only
// the zero is replaced. 1e30 does not fit 64 bits and is held at INT64_MAX, and key names match in
// any case.
TEST(Limits, DocumentRules) {
  struct Case {
    const char* doc;
    int status;
    HostingLimits want;
  } cases[] = {
      {"", 404, {10485760, 100, 300}},
      {"not json", 200, {10485760, 100, 300}},
      {R"({"version":1})", 200, {10485760, 100, 300}},
      {R"({"limits":{"bytes_per_app":0}})", 200, {10485760, 100, 300}},
      {R"({"limits":{"bytes_per_app":-5}})", 200, {10485760, 100, 300}},
      {R"({"limits":{"bytes_per_app":"9"}})", 200, {10485760, 100, 300}},
      {R"({"limits":{"bytes_per_app":12.9,"files_per_app":{"static":2.5,"dynamic":0}}})",
       200,
       {12, 2, 300}},
      {R"({"limits":{"bytes_per_app":1e30,"files_per_app":5}})", 200, {INT64_MAX, 100, 300}},
      {R"({"Limits":{"Bytes_Per_App":7,"files_per_app":{"static":1,"dynamic":9}}})",
       200,
       {7, 1, 9}},
  };
  for (const auto& c : cases) {
    // A new peer for each case keeps the request count below at exactly one.
    FakePeer peer;
    peer.answer("GET", "/.well-known/ozm.json", c.status, c.doc);
    HostingLimits got = ozmGetLimits(peer.url());
    EXPECT_EQ(got.bytesPerApp, c.want.bytesPerApp) << c.doc;
    EXPECT_EQ(got.filesStatic, c.want.filesStatic) << c.doc;
    EXPECT_EQ(got.filesDynamic, c.want.filesDynamic) << c.doc;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_FALSE(peer.requests()[0].hasHeader("Authorization"));
  }
  // When nothing answers at the address, the defaults apply as they do for a 404.
  EXPECT_EQ(ozmGetLimits("http://127.0.0.1:1").bytesPerApp, 10485760);
}

// The status selects the hint first, then the path or body refines it. 401 and 403 give the token
// hint, with the app id taken from the path, or APP where the path has none, as in /v0.1/deploy. A
// 404 that mentions a version, in any case, points to the version list; other 404s point to the
// app id, even when the body says name_unavailable, which only brings the --name hint with 409.
TEST(Call, HintsInTheirOrder) {
  const std::string tokenHint =
      "the token was not accepted (a claim retires the deploy token): ask the person for an agent "
      "link from their manage page, then `ozm link 'LINK'` (or `ozm link my-shop --token-stdin` "
      "with the owner token)";
  const std::string rate =
      "OZM is limiting this right now: wait a while and try again (20 changes per app per hour)";
  struct Case {
    std::string path;
    int status;
    std::string body;
    int code;
    std::string hint;
  } cases[] = {
      {"/v0.1/apps/my-shop/env", 401, R"({"error":"bad token"})", 3, tokenHint},
      {"/v0.1/apps/my-shop", 403, "", 3, tokenHint},
      {"/v0.1/deploy", 401, "", 3,
       "the token was not accepted (a claim retires the deploy token): ask the person for an "
       "agent link from their manage page, then `ozm link 'LINK'` (or `ozm link APP "
       "--token-stdin` with the owner token)"},
      {"/v0.1/apps/my-shop/rollback", 404, R"({"error":"no such Version"})", 4,
       "see the saved versions with `ozm versions`"},
      {"/v0.1/apps/my-shop", 404, R"({"error":"unknown app"})", 4,
       "check the app id with `ozm apps` or `ozm status --app my-shop`"},
      {"/v0.1/deploy", 409, R"({"error":{"code":"name_unavailable","message":"taken"}})", 1,
       "pick another --name, or leave it out for a random one"},
      {"/v0.1/deploy", 404, R"({"error":"name_unavailable"})", 4,
       "check the app id with `ozm apps` or `ozm status --app APP`"},
      {"/v0.1/apps/x/files", 429, "", 1, rate},
      {"/v0.1/apps/x/files", 503, R"({"error":"server busy"})", 1, rate},
      {"/v0.1/apps/x/files", 500, "oops", 1, ""},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    peer.answer("POST", c.path, c.status, c.body);
    Err e = ozmCall(peer.url(), "POST", c.path, "tok", Body::none(), Into::nothing());
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e->code, c.code) << e->msg;
    EXPECT_EQ(e->hint, c.hint) << e->msg;
    EXPECT_EQ(peer.requests().at(0).header("Authorization"), "Bearer tok");
  }
}

TEST(Call, UnreachableAlwaysGetsTheApiHint) {
  Err e =
      ozmCall("http://127.0.0.1:1", "GET", "/v0.1/apps/my-shop", "", Body::none(), Into::nothing());
  ASSERT_TRUE(e);
  // rfind() with position 0 is a prefix test; the reason that follows comes from the system and
  // may differ between platforms.
  EXPECT_EQ(e->msg.rfind("cannot reach 127.0.0.1:1: ", 0), 0u) << e->msg;
  EXPECT_EQ(e->hint,
            "check your connection and the API address (http://127.0.0.1:1, set with --api or "
            "$OZM_API), or run `ozm doctor`");
  EXPECT_EQ(e->code, 1);
}

// Unescaped, "a/b" would add a segment, ".." could climb out of the apps path and "a?b" would
// start a query. The dots need escaping too, although a plain percent-encoder leaves them alone.
TEST(Call, AppIdIsOnePathSegment) {
  FakePeer peer;
  peer.answer("GET", "/v0.1/apps/*", 200, "{}");
  struct ozmCtxProbe {
    std::string id, path;
  } cases[] = {
      {"a/b", "/v0.1/apps/a%2Fb"}, {"..", "/v0.1/apps/%2E%2E"}, {"a?b", "/v0.1/apps/a%3Fb"}};
  for (const auto& c : cases) {
    ozmCtx ctx;
    ctx.App = c.id;
    ctx.API = peer.url();
    ASSERT_FALSE(ctx.do_("GET", "/versions", Body::none(), Into::nothing()));
  }
  auto reqs = peer.requests();
  // Has to be fatal, since the lines below index three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v0.1/apps/a%2Fb/versions");
  EXPECT_EQ(reqs[1].target, "/v0.1/apps/%2E%2E/versions");
  EXPECT_EQ(reqs[2].target, "/v0.1/apps/a%3Fb/versions");
}

}  // namespace
}  // namespace ozcli
