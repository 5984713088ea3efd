// The agent's web page as a browser meets it in-process: signing in for a session cookie,
// what the cookie may do and what another site cannot make it do, signing out, and the
// page's own files.
#include <gtest/gtest.h>

#include <string>

#include "agent/backoff.h"
#include "agent/web.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;
using ozmd::Request;
using ozmd::Response;

std::string header(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

class WebPage : public ozmd_testing::ServiceTest {
 protected:
  void SetUp() override { open(); }

  // What a browser sends: no password, its cookie, the page's Origin and CSRF token.
  struct Browser {
    std::string cookie, origin, csrf, proto;
  };
  Response browse(const Agent& a, const std::string& method, const std::string& path,
                  const Browser& b, const std::string& body = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.host = ozmd_testing::hostOf(a.name);
    r.cookie = b.cookie;
    r.origin = b.origin;
    r.csrfToken = b.csrf;
    r.forwardedProto = b.proto;
    r.body = body;
    return service_->handle(r);
  }
  static std::string origin(const Agent& a) { return "http://" + ozmd_testing::hostOf(a.name); }

  // Signs a browser in with the password; its cookie and token.
  Browser signIn(const Agent& a) {
    Response r = browse(a, "POST", "/api/web/session", {"", origin(a), "", ""},
                        json{{"password", a.password}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    std::string set = header(r, "Set-Cookie");
    std::string value = set.substr(0, set.find(';'));
    return {value, origin(a), parsed(r).value("csrf", ""), ""};
  }
};

TEST_F(WebPage, APasswordBuysASessionCookieThatNeverHoldsThePassword) {
  Agent a = makeAgent("zed");
  Response in = browse(a, "POST", "/api/web/session", {"", origin(a), "", ""},
                       json{{"password", a.password}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  std::string set = header(in, "Set-Cookie");
  EXPECT_TRUE(set.starts_with("zorbu_session=")) << set;
  for (std::string part : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=43200"}) {
    EXPECT_NE(set.find(part), std::string::npos) << part << " in " << set;
  }
  EXPECT_EQ(set.find("Secure"), std::string::npos) << "plain http cannot keep a Secure cookie";
  EXPECT_EQ(set.find(a.password), std::string::npos);
  EXPECT_EQ(in.body.find(a.password), std::string::npos);
  EXPECT_EQ(header(in, "Cache-Control"), "no-store");
  json who = parsed(in);
  EXPECT_EQ(who["name"], "zed");
  EXPECT_GE(who["csrf"].get<std::string>().size(), 40u);

  // Behind a proxy that took the request over TLS the cookie is Secure.
  Response tls =
      browse(a, "POST", "/api/web/session", {"", "https://zed.localhost:8780", "", "https"},
             json{{"password", a.password}}.dump());
  EXPECT_NE(header(tls, "Set-Cookie").find("; Secure"), std::string::npos);

  // A reloaded page reads its token back with the cookie alone.
  Browser b = signIn(a);
  Response again = browse(a, "GET", "/api/web/session", {b.cookie, "", "", ""});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(parsed(again)["csrf"], b.csrf);
  EXPECT_EQ(browse(a, "GET", "/api/sessions", {b.cookie, "", "", ""}).status, 200);
  EXPECT_EQ(browse(a, "GET", "/api/web/session", {}).status, 401);
  EXPECT_EQ(browse(a, "GET", "/api/sessions", {"zorbu_session=made-up", "", "", ""}).status, 401);
}

TEST_F(WebPage, ChangesNeedTheTokenAndThePagesOwnOrigin) {
  Agent a = makeAgent("zed"), bee = makeAgent("bee");
  Browser b = signIn(a);
  std::string evil = "http://evil.localhost:8780";
  struct Case {
    std::string method, csrf, origin;
    int status;  // 404: let through to the route (there is no such chat)
  };
  const Case cases[] = {
      {"DELETE", b.csrf, origin(a), 404},
      {"DELETE", b.csrf, "", 404},  // a browser that names no Origin
      {"DELETE", "", origin(a), 403},
      {"DELETE", b.csrf + "x", origin(a), 403},
      {"DELETE", b.csrf, evil, 403},
      {"DELETE", b.csrf, "null", 403},
      {"DELETE", b.csrf, "https://" + ozmd_testing::hostOf(a.name), 403},  // another scheme
      {"GET", "", evil, 200},  // reading is not changing (and CORS keeps answers home)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " csrf=" + (c.csrf.empty() ? "none" : "given") + " origin=" + c.origin);
    std::string path = c.method == "GET" ? "/api/sessions" : "/api/sessions/nosuchchat";
    Response r = browse(a, c.method, path, {b.cookie, c.origin, c.csrf, ""});
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // One agent's session is nothing to another, even where the cookie reaches it.
  EXPECT_EQ(browse(bee, "GET", "/api/sessions", {b.cookie, "", "", ""}).status, 401);
  // Nor can another site sign a browser in.
  Response planted = browse(a, "POST", "/api/web/session", {"", evil, "", ""},
                            json{{"password", a.password}}.dump());
  EXPECT_EQ(planted.status, 403);
  EXPECT_TRUE(header(planted, "Set-Cookie").empty());
}

TEST_F(WebPage, SigningOutEndsTheSessionOnTheServer) {
  Agent a = makeAgent("zed");
  Browser b = signIn(a), other = signIn(a);
  EXPECT_EQ(browse(a, "DELETE", "/api/web/session", {b.cookie, origin(a), "", ""}).status, 403)
      << "another site cannot sign the browser out either";
  Response out = browse(a, "DELETE", "/api/web/session", b);
  EXPECT_EQ(out.status, 200) << out.body;
  std::string set = header(out, "Set-Cookie");
  EXPECT_TRUE(set.starts_with("zorbu_session=;")) << set;
  EXPECT_NE(set.find("Max-Age=0"), std::string::npos) << set;
  // The old cookie, kept by whoever copied it, is worth nothing now; other sessions live.
  EXPECT_EQ(browse(a, "GET", "/api/sessions", {b.cookie, "", "", ""}).status, 401);
  EXPECT_EQ(browse(a, "GET", "/api/sessions", {other.cookie, "", "", ""}).status, 200);
  // Deleting the agent ends every session of it.
  ASSERT_EQ(call("DELETE", "/v0.1/apps/zed", R"({"confirm":true})", a.token).status, 200);
  EXPECT_NE(browse(a, "GET", "/api/web/session", {other.cookie, "", "", ""}).status, 200);
}

TEST_F(WebPage, WrongPasswordsAtSignInBackOffAsTheApisDo) {
  Agent a = makeAgent("zed");
  int last = 0;
  for (int i = 0; i <= ozmd::agent::PasswordBackoff::kFreeTries + 1; ++i) {
    Response r = browse(a, "POST", "/api/web/session", {"", origin(a), "", ""},
                        json{{"password", "zbp_wrong"}}.dump());
    last = r.status;
    EXPECT_TRUE(header(r, "Set-Cookie").empty());
  }
  EXPECT_EQ(last, 429);
  Response bad = browse(a, "POST", "/api/web/session", {"", origin(a), "", ""}, "{}");
  EXPECT_EQ(bad.status, 400) << bad.body;
}

TEST_F(WebPage, ThePageIsAnAgentsOwnAndRunsOnlyItsOwnScript) {
  Agent a = makeAgent("zed");
  for (const auto& file : ozmd::agent::webFiles()) {
    std::string path = file.name == "index.html" ? "/" : "/assets/" + std::string(file.name);
    SCOPED_TRACE(path);
    Response r = browse(a, "GET", path, {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, file.data);
    std::string policy = header(r, "Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    Request cached;
    cached.method = "GET";
    cached.path = path;
    cached.host = ozmd_testing::hostOf(a.name);
    cached.ifNoneMatch = header(r, "ETag");
    EXPECT_EQ(service_->handle(cached).status, 304);
  }
  EXPECT_EQ(browse(a, "GET", "/assets/no-such-file.js", {}).status, 404);
  EXPECT_EQ(browse(a, "POST", "/", {}).status, 405);
  // An app that is not an agent keeps its own site at "/".
  Response made = call("POST", "/v0.1/deploy", R"({"source":{"files":{"index.html":"my shop"}}})");
  Request shop;
  shop.method = "GET";
  shop.path = "/";
  shop.host = ozmd_testing::hostOf(parsed(made).value("app_id", ""));
  Response site = service_->handle(shop);
  ASSERT_TRUE(site.file);
  EXPECT_EQ(site.file->bytes, "my shop");
}

}  // namespace
