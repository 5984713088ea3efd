// OAuth sign-in of MCP connectors: the pure pieces as tables, then the whole flow through
// the service in-process against a scripted authorization server and MCP server on
// 127.0.0.1 (sign-in route, callback handler, tool calls with the token, refresh before
// expiry and on a refusal, a refresh that fails).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent/host.h"
#include "agent/oauth.h"
#include "agent/work.h"
#include "cli/json_read.h"
#include "service_fixture.h"

namespace {

namespace oauth = ozmd::agent::oauth;
using nlohmann::json;

// Each row gives a whole WWW-Authenticate value and the exact map expected, so an extra parameter
// fails as well as a missing one. The rows cover what makes splitting on commas unsafe: commas
// part both parameters and schemes, and a quoted value may hold spaces or escaped quotes.
TEST(OAuthChallenge, ReadsTheBearerParameters) {
  struct Case {
    std::string header;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {R"(Bearer resource_metadata="https://a.example/.well-known/x", scope="read write")",
       {{"resource_metadata", "https://a.example/.well-known/x"}, {"scope", "read write"}}},
      {R"(bearer error="insufficient_scope",scope="admin")",
       {{"error", "insufficient_scope"}, {"scope", "admin"}}},
      // Another scheme first, and a token value without quotes.
      {R"(Basic realm="x", Bearer scope=read, realm="mcp")", {{"scope", "read"}, {"realm", "mcp"}}},
      // The Bearer challenge ends where the next scheme starts.
      {R"(Bearer scope="a", DPoP algs="ES256")", {{"scope", "a"}}},
      {R"(Bearer realm="a \"quoted\" word")", {{"realm", R"(a "quoted" word)"}}},
      {"Bearer", {{"", ""}}},
      {R"(Basic realm="x")", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(oauth::bearerChallenge(c.header), c.want) << c.header;
}

// The lists are compared as vectors, so the order is part of the contract and not only the set of
// addresses.
TEST(OAuthDiscovery, WellKnownAddressesInOrder) {
  struct Case {
    std::string url;
    std::vector<std::string> resource, server;
  };
  // The well-known part goes between host and path, so /public/mcp ends up behind it. A resource
  // then falls back to the bare host, while a server with a path has a third form with the OpenID
  // suffix after the path. With no path the forms coincide and each address is listed once. The
  // last row shows that a scheme other than http or https gives no addresses at all.
  const Case cases[] = {
      {"https://mcp.example.com/public/mcp",
       {"https://mcp.example.com/.well-known/oauth-protected-resource/public/mcp",
        "https://mcp.example.com/.well-known/oauth-protected-resource"},
       {"https://mcp.example.com/.well-known/oauth-authorization-server/public/mcp",
        "https://mcp.example.com/.well-known/openid-configuration/public/mcp",
        "https://mcp.example.com/public/mcp/.well-known/openid-configuration"}},
      {"HTTPS://Auth.Example.com:443/",
       {"https://auth.example.com/.well-known/oauth-protected-resource"},
       {"https://auth.example.com/.well-known/oauth-authorization-server",
        "https://auth.example.com/.well-known/openid-configuration"}},
      {"http://127.0.0.1:8080/tenant1/?q=1#f",
       {"http://127.0.0.1:8080/.well-known/oauth-protected-resource/tenant1",
        "http://127.0.0.1:8080/.well-known/oauth-protected-resource"},
       {"http://127.0.0.1:8080/.well-known/oauth-authorization-server/tenant1",
        "http://127.0.0.1:8080/.well-known/openid-configuration/tenant1",
        "http://127.0.0.1:8080/tenant1/.well-known/openid-configuration"}},
      {"ftp://x.example/", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(oauth::resourceMetadataURLs(c.url), c.resource) << c.url;
    EXPECT_EQ(oauth::authServerMetadataURLs(c.url), c.server) << c.url;
  }
}

TEST(OAuthDiscovery, CanonicalResource) {
  // Scheme and host are lowered but the path keeps its case, so /MCP stays /MCP. A default port, a
  // lone slash and the fragment go; another port and the query stay, since they can tell two
  // resources apart.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://MCP.Example.com/MCP", "https://mcp.example.com/MCP"},
      {"https://mcp.example.com:443/", "https://mcp.example.com"},
      {"http://mcp.example.com:80/mcp#part", "http://mcp.example.com/mcp"},
      {"http://127.0.0.1:9000/mcp?team=a", "http://127.0.0.1:9000/mcp?team=a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(oauth::canonicalResource(in), want) << in;
}

TEST(OAuthPkce, S256ChallengeAndFreshVerifiers) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(oauth::s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  std::string a = oauth::newVerifier(), b = oauth::newVerifier();
  // PKCE allows verifiers of 43 to 128 characters, so 43 is the shortest a server must accept.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  // The set is the URL-safe base64 alphabet without padding, so a verifier needs no escaping in a
  // form or a query.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(OAuthPending, StatesAreSingleUseAndExpire) {
  struct Case {
    std::string name;
    // Added to the fixed start time of 1000, so the test needs no real clock.
    int64_t takenAfter;  // seconds after begin
    bool wrongState;
    bool found;
  };
  // The lifetime is exclusive at its end: an age of kLifetime - 1 still works, an age of exactly
  // kLifetime does not.
  const Case cases[] = {
      {"at once", 0, false, true},
      {"just before expiry", oauth::Pending::kLifetime - 1, false, true},
      {"at expiry", oauth::Pending::kLifetime, false, false},
      {"another state", 0, true, false},
  };
  for (const Case& c : cases) {
    oauth::Pending p;
    oauth::Pending::SignIn s;
    s.agent = "zed";
    s.connector = "cloud";
    std::string state = p.begin(s, 1000);
    ASSERT_FALSE(state.empty());
    // The appended x makes a state that was never handed out. The second take below goes back to
    // time 1000, when the sign-in would still be in date; that it finds nothing in the expiry row
    // shows that the late attempt removed the entry too.
    auto got = p.take(c.wrongState ? state + "x" : state, 1000 + c.takenAfter);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->connector, "cloud") << c.name;
    }
    // Once taken, the state does not work a second time; another one leaves it open.
    EXPECT_EQ(p.take(state, 1000).has_value(), c.wrongState) << c.name;
  }
}

TEST(OAuthPending, UnfinishedSignInsMakeWayOldestFirst) {
  oauth::Pending p;
  std::vector<std::string> states;
  // The bound is inclusive, so kMost + 1 sign-ins are begun, one more than are kept, and exactly
  // the first has to go.
  for (size_t i = 0; i <= oauth::Pending::kMost; ++i) {
    states.push_back(p.begin({}, 1000 + static_cast<int64_t>(i)));
  }
  // At 1001 the first sign-in is one second old, so it is missing because of the limit and not
  // because of its age. The second oldest and the newest are still there, which shows that only
  // one was dropped.
  EXPECT_FALSE(p.take(states.front(), 1001).has_value());
  EXPECT_TRUE(p.take(states[1], 1001).has_value());
  EXPECT_TRUE(p.take(states.back(), 1001).has_value());
}

TEST(OAuthQuery, ValuesAreDecoded) {
  // An escaped plus stays a plus while a bare one becomes a space, so a%2Bb+c reads as "a+b c".
  // The second code stands in the fragment and must not be taken for a query value.
  std::string loc = "http://h/cb?code=a%2Bb+c&state=s1&error=&x=1#code=frag";
  EXPECT_EQ(oauth::queryValue(loc, "code"), "a+b c");
  EXPECT_EQ(oauth::queryValue(loc, "state"), "s1");
  EXPECT_EQ(oauth::queryValue(loc, "error"), "");
  EXPECT_EQ(oauth::queryValue(loc, "missing"), "");
}

// ---- the whole flow ---------------------------------------------------------------------

const std::string kSecret = "client-secret-canary-7QpX2vLm";

// An authorization server and the MCP server it guards, as far as the flow needs them.
class Peers {
 public:
  // All routes are set up before the ports are bound and the threads started, so no request can
  // meet a half-built server.
  Peers() {
    as_.Get("/.well-known/oauth-authorization-server", [this](const auto&, auto& res) {
      // The addresses are built on each request, not when the route is registered: the port is
      // still 0 at that point and is known only after the bind at the end of the constructor.
      json m = {{"issuer", asURL()},
                {"authorization_endpoint", asURL() + "/authorize"},
                {"token_endpoint", asURL() + "/token"},
                {"registration_endpoint", asURL() + "/register"},
                {"code_challenge_methods_supported", {"S256"}}};
      res.set_content(m.dump(), "application/json");
    });
    as_.Post("/register", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++registrations;
      // A body that does not parse becomes null, and indexing null makes an object, so redirects
      // ends up null and the test's comparison fails instead of the handler throwing.
      auto body = ozcli::parseJSON(req.body).value_or(json());
      redirects = body["redirect_uris"];
      res.status = 201;
      res.set_content(json({{"client_id", "ozmd-client"},
                            {"client_secret", kSecret},
                            {"token_endpoint_auth_method", "client_secret_post"}})
                          .dump(),
                      "application/json");
    });
    // Stands in for the user's consent: there is no page, the redirect comes at once and hands the
    // state back unchanged. The challenge is kept for /token to check, and only the latest one, so
    // sign-ins must run one after another.
    as_.Get("/authorize", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu_);
      challenge_ = req.get_param_value("code_challenge");
      authorizeQuery = req.params;
      res.set_redirect(req.get_param_value("redirect_uri") +
                           "?code=the-code&state=" + req.get_param_value("state"),
                       302);
    });
    as_.Post("/token", [this](const auto& req, auto& res) {
      std::lock_guard lock(mu_);
      // Noted before any check, so refused grants are in the list too.
      grants.push_back(req.get_param_value("grant_type"));
      // Both kinds of grant must carry the client secret in the form and name the MCP server as
      // the resource; a client that leaves either out on a refresh is refused just as on the first
      // exchange.
      bool good = req.get_param_value("client_secret") == kSecret &&
                  req.get_param_value("resource") == mcpURL();
      if (req.get_param_value("grant_type") == "authorization_code") {
        // Hashing the verifier sent now must give the challenge seen at /authorize, which proves
        // that the same client is at both ends of the flow.
        good = good && req.get_param_value("code") == "the-code" &&
               oauth::s256Challenge(req.get_param_value("code_verifier")) == challenge_;
      } else {
        // Only the latest refresh token is good, because each grant replaces it. A client that
        // keeps using its first one fails at the second refresh.
        good = good && !refuseRefresh && req.get_param_value("refresh_token") == refresh_;
      }
      if (!good) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      // The running number lets the tests tell which token a request carried: the sign-in gives 1,
      // the first refresh 2. Earlier access tokens stay live until revoke().
      std::string access = "access-token-canary-" + std::to_string(++issued) + "-Xk29sPq";
      refresh_ = "refresh-token-canary-" + std::to_string(issued) + "-Lm03Zt";
      live.insert(access);
      res.set_content(json({{"access_token", access},
                            {"token_type", "Bearer"},
                            {"expires_in", 3600},
                            {"refresh_token", refresh_}})
                          .dump(),
                      "application/json");
    });
    mcp_.Get("/.well-known/oauth-protected-resource/mcp", [this](const auto&, auto& res) {
      res.set_content(json({{"resource", mcpURL()}, {"authorization_servers", {asURL()}}}).dump(),
                      "application/json");
    });
    mcp_.Post("/mcp", [this](const auto& req, auto& res) {
      std::string auth = req.get_header_value("Authorization");
      {
        std::lock_guard lock(mu_);
        // The header is recorded as it came, before the check, so refused requests count as well
        // and back() is the last attempt.
        bearers.push_back(auth);
        // The prefix test comes first, so substr(7) is in range and leaves just the token after
        // "Bearer ".
        if (!auth.starts_with("Bearer ") || !live.contains(auth.substr(7))) {
          res.status = 401;
          // This challenge is where discovery starts: it names the metadata address, which names
          // the authorization server. The scope given here is the one the test later expects in
          // the authorize query.
          res.set_header("WWW-Authenticate",
                         "Bearer resource_metadata=\"" + prmURL() + "\", scope=\"tools\"");
          return;
        }
      }
      auto msg = ozcli::parseJSON(req.body).value_or(json());
      std::string method = ozcli::jsonString(msg, "method");
      // A JSON-RPC message without an id is a notification and gets no answer, only 202. A body
      // that does not parse is null, has no id and ends here too.
      if (!msg.contains("id")) {
        res.status = 202;
        return;
      }
      json answer = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
      if (method == "initialize") {
        answer["result"] = {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
      } else if (method == "tools/list") {
        // The extra pair of braces makes the value an array holding one object; without it the
        // JSON library would build the object itself.
        answer["result"] = {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}};
      } else if (method == "tools/call") {
        answer["result"] = {{"content", {{{"type", "text"}, {"text", "echoed"}}}}};
      } else {
        answer["error"] = {{"code", -32601}, {"message", "no"}};
      }
      res.set_content(answer.dump(), "application/json");
    });
    // Bound sockets listen already: a request waits for the loop, not refused.
    asPort_ = as_.bind_to_any_port("127.0.0.1");
    mcpPort_ = mcp_.bind_to_any_port("127.0.0.1");
    asThread_ = std::thread([this] { as_.listen_after_bind(); });
    mcpThread_ = std::thread([this] { mcp_.listen_after_bind(); });
  }
  ~Peers() {
    // Stopping makes the listen calls return, so the joins can finish. Without the joins,
    // destroying a running std::thread would end the whole test program.
    as_.stop();
    mcp_.stop();
    asThread_.join();
    mcpThread_.join();
  }
  std::string asURL() const { return "http://127.0.0.1:" + std::to_string(asPort_); }
  std::string mcpURL() const { return "http://127.0.0.1:" + std::to_string(mcpPort_) + "/mcp"; }
  std::string prmURL() const {
    return "http://127.0.0.1:" + std::to_string(mcpPort_) +
           "/.well-known/oauth-protected-resource/mcp";
  }
  // Forgets every token handed out: the next MCP request is refused.
  void revoke() {
    // Takes mu_ itself, and std::mutex is not recursive, so a test must let go of its own lock
    // before calling this.
    std::lock_guard lock(mu_);
    // The refresh token is left alone, so the client can still renew after the refusal.
    live.clear();
  }

  std::mutex mu_;  // guards what follows
  int registrations = 0, issued = 0;
  // Affects refresh grants only; a new sign-in with a code still succeeds.
  bool refuseRefresh = false;
  json redirects;
  httplib::Params authorizeQuery;
  std::vector<std::string> grants, bearers;
  std::set<std::string> live;

 private:
  std::string challenge_, refresh_;
  httplib::Server as_, mcp_;
  // Written once in the constructor before the threads start, so the handlers read them without
  // the lock.
  int asPort_ = 0, mcpPort_ = 0;
  std::thread asThread_, mcpThread_;
};

class OAuthFlow : public ozmd_testing::ServiceTest {
 protected:
  void SetUp() override {
    useClock(1792843200);
    // A fatal failure inside open() returns only from open() itself; the macro makes SetUp stop
    // too, before an agent is made on a service that did not open.
    ASSERT_NO_FATAL_FAILURE(open());
    zed_ = makeAgent("zed");
  }
  ozmd::Response at(const std::string& method, const std::string& path, const json& body = {}) {
    // The default body is a null json, which is sent as an empty body and not as the text "null".
    ozmd::Response r = call(method, path, body.is_null() ? "" : body.dump(), zed_.password,
                            ozmd_testing::hostOf("zed"));
    // Runs on each reply fetched through at(), so every step of the flow also checks for leaks.
    // The token prefixes carry no number and so match each token handed out.
    for (const char* secret : {"access-token-canary", "refresh-token-canary", kSecret.c_str()}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << path;
    }
    return r;
  }
  // The browser back from the authorization server: without the password or a session.
  ozmd::Response callback(const std::map<std::string, std::string>& query) {
    std::string target = "/oauth/callback";
    for (const auto& [k, v] : query) {
      // The first parameter gets the question mark and the rest an ampersand. Values go in as they
      // are, so they must not need escaping.
      target += (target.find('?') == std::string::npos ? "?" : "&") + k + "=" + v;
    }
    return call("GET", target, "", "", ozmd_testing::hostOf("zed"));
  }
  // The connector's row once it is no longer connecting.
  json row(const std::string& name) {
    // Connecting goes on in the background, so the settings are polled: 3000 rounds of 10 ms,
    // about 30 seconds at the least before giving up. A reply that does not parse has no rows and
    // just costs one round. A name that never shows up ends in the same failure.
    for (int i = 0; i < 3000; ++i) {
      json doc = ozcli::parseJSON(at("GET", "/api/settings").body).value_or(json());
      for (const json& r : doc["mcp"]) {
        if (r["name"] == name && r["state"] != "connecting") return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << " is still connecting";
    return json();
  }
  ozmd::agent::ToolOutput runTool(const std::string& name) {
    ozmd::agent::Tool tool;
    // Fetches the tool from the service directly, not over HTTP, so a test sees the same output
    // and failed flag that a run gets.
    EXPECT_TRUE(service_->agents().work().connectorTool("zed", name, "echo", tool));
    // The expectation above does not stop the function, so a tool that was not found is turned
    // into a failed output here instead of being called.
    if (!tool.run) return {"no tool", true};
    ozmd::agent::ToolRun run;
    run.agent = "zed";
    run.input = "{}";
    return tool.run(run);
  }
  // Starts a sign-in and comes back through the authorization server: the callback's query.
  std::map<std::string, std::string> signIn(const std::string& name) {
    ozmd::Response r = at("POST", "/api/mcp/" + name + "/signin");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string url = ozcli::jsonString(parsed(r), "url");
    httplib::Client browser(peers_.asURL());
    // The client already holds scheme, host and port, so only the rest of the address is passed.
    // It does not follow redirects by default, which leaves the 302 and its Location to be read
    // here.
    auto res = browser.Get(url.substr(peers_.asURL().size()));
    EXPECT_TRUE(res && res->status == 302);
    std::string location = res ? res->get_header_value("Location") : "";
    EXPECT_TRUE(location.starts_with("http://zed.localhost:8780/oauth/callback?")) << location;
    // The callback is not called yet: the test decides whether to send this query, change it or
    // send it twice.
    return {{"code", oauth::queryValue(location, "code")},
            {"state", oauth::queryValue(location, "state")}};
  }

  Peers peers_;
  Agent zed_;
};

// The steps build on each other. The token numbers count every grant so far (1 from the sign-in, 2
// from the expiry, 3 from the refusal), so a step that causes one more grant shifts the numbers
// expected after it.
TEST_F(OAuthFlow, SignInConnectsRefreshesAndForgets) {
  ozmd::Response add =
      at("POST", "/api/mcp", {{"name", "cloud"}, {"url", peers_.mcpURL()}, {"oauth", true}});
  ASSERT_EQ(add.status, 200) << add.body;
  json r = row("cloud");
  // Without a token the MCP server answered 401, which is a state of its own and not an error.
  EXPECT_EQ(r["signed_in"], false);
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["state"], "not_signed_in");

  EXPECT_EQ(at("POST", "/api/mcp/nosuch/signin").status, 404);
  at("POST", "/api/mcp", {{"name", "plain"}, {"url", peers_.mcpURL()}, {"key", "tok-1234"}});
  // A connector with a fixed key exists but has no sign-in to start, so it gets 400 where an
  // unknown name gets 404.
  EXPECT_EQ(at("POST", "/api/mcp/plain/signin").status, 400);

  auto query = signIn("cloud");
  {
    // The handlers write these fields on the server threads, so each look at them takes the lock,
    // in a block that ends before the next request needs it.
    std::lock_guard lock(peers_.mu_);
    EXPECT_EQ(peers_.registrations, 1);
    EXPECT_EQ(peers_.redirects, json({"http://zed.localhost:8780/oauth/callback"}));
    auto q = [&](const char* k) {
      auto i = peers_.authorizeQuery.find(k);
      return i == peers_.authorizeQuery.end() ? std::string() : i->second;
    };
    EXPECT_EQ(q("code_challenge_method"), "S256");
    EXPECT_EQ(q("resource"), peers_.mcpURL());
    EXPECT_EQ(q("scope"), "tools");
    EXPECT_EQ(q("client_id"), "ozmd-client");
  }
  // A state that was never handed out, then the real one, then the real one again.
  EXPECT_EQ(callback({{"code", "the-code"}, {"state", "made-up"}}).status, 400);
  ozmd::Response back = callback(query);
  EXPECT_EQ(back.status, 303);
  EXPECT_NE(std::find(back.headers.begin(), back.headers.end(),
                      std::make_pair(std::string("Location"), std::string("/#settings"))),
            back.headers.end());
  // The state was used up by the first callback. The page for the replay must not repeat the code
  // from the query either.
  ozmd::Response replay = callback(query);
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body.find("the-code"), std::string::npos);

  r = row("cloud");
  EXPECT_EQ(r["signed_in"], true) << r;
  // Tokens from a sign-in are not reported as a key, so the two ways of authorizing stay apart in
  // the settings.
  EXPECT_EQ(r["has_key"], false) << r;
  EXPECT_EQ(r["error"], "") << r;
  // The name comes from tools/list, so the connector was connected again with the new token after
  // the callback.
  EXPECT_EQ(r["tool_names"], json({"echo"})) << r;
  EXPECT_EQ(r["state"], "connected") << r;

  // A tool call sends the token.
  ozmd::agent::ToolOutput out = runTool("cloud");
  EXPECT_FALSE(out.failed) << out.output;
  EXPECT_EQ(out.output, "echoed");
  {
    std::lock_guard lock(peers_.mu_);
    EXPECT_EQ(peers_.bearers.back(), "Bearer access-token-canary-1-Xk29sPq");
  }
  // Near its expiry the token is renewed before the request goes.
  clock_ += 3600 - 30;
  // The clock stands 3570 seconds on, with 30 of the 3600 left. The MCP server still accepts token
  // 1, so the renewal seen below comes from the time alone and not from a refusal.
  out = runTool("cloud");
  EXPECT_FALSE(out.failed) << out.output;
  {
    std::lock_guard lock(peers_.mu_);
    EXPECT_EQ(peers_.grants.back(), "refresh_token");
    EXPECT_EQ(peers_.bearers.back(), "Bearer access-token-canary-2-Xk29sPq");
  }
  // A refused token is renewed and the call made once more.
  peers_.revoke();
  out = runTool("cloud");
  EXPECT_FALSE(out.failed) << out.output;
  {
    std::lock_guard lock(peers_.mu_);
    // One grant for the code and two refreshes: the refused call cost a single renewal.
    EXPECT_EQ(peers_.issued, 3);
    EXPECT_EQ(peers_.bearers.back(), "Bearer access-token-canary-3-Xk29sPq");
  }
  // A refresh that fails signs the connector out, saying what to do.
  peers_.revoke();
  {
    std::lock_guard lock(peers_.mu_);
    peers_.refuseRefresh = true;
  }
  // Token 3 is refused, and the refresh after it gets 400, so the call has nothing left to try and
  // fails.
  out = runTool("cloud");
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.output.find("sign in again"), std::string::npos) << out.output;
  r = row("cloud");
  EXPECT_EQ(r["signed_in"], false) << r;
  EXPECT_NE(ozcli::jsonString(r, "error").find("sign in again"), std::string::npos) << r;

  // Signed in again (the client registered once is used again), then removed: added anew,
  // it holds no tokens.
  {
    std::lock_guard lock(peers_.mu_);
    peers_.refuseRefresh = false;
  }
  EXPECT_EQ(callback(signIn("cloud")).status, 303);
  EXPECT_EQ(row("cloud")["signed_in"], true);
  {
    std::lock_guard lock(peers_.mu_);
    // Still one, although this is the second sign-in and the first ended in a failed refresh:
    // losing the tokens does not lose the client.
    EXPECT_EQ(peers_.registrations, 1);
  }
  EXPECT_EQ(at("DELETE", "/api/mcp/cloud").status, 200);
  at("POST", "/api/mcp", {{"name", "cloud"}, {"url", peers_.mcpURL()}, {"oauth", true}});
  // Same name and address as before, so tokens left behind by the removal would show up here as
  // signed in.
  EXPECT_EQ(row("cloud")["signed_in"], false);

  // Nothing secret lies in the database in the clear.
  for (const auto& f : std::filesystem::directory_iterator(dir_.path())) {
    // Looks at each regular file directly in the directory whatever its name, so files the
    // database keeps beside the main one are searched too.
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    for (const char* secret : {"access-token-canary", "refresh-token-canary", kSecret.c_str()}) {
      EXPECT_EQ(bytes.str().find(secret), std::string::npos) << f.path();
    }
  }
}

TEST_F(OAuthFlow, RefusedSignInIsShownAndDiscoveryFailureIsA502) {
  at("POST", "/api/mcp", {{"name", "cloud"}, {"url", peers_.mcpURL()}, {"oauth", true}});
  auto query = signIn("cloud");
  // The refusal comes back with a valid state but no code. The browser is still sent on with 303,
  // and the reason is shown in the connector's row.
  ozmd::Response back = callback({{"error", "access_denied"}, {"state", query["state"]}});
  EXPECT_EQ(back.status, 303);
  json r = row("cloud");
  EXPECT_EQ(r["signed_in"], false);
  EXPECT_EQ(r["error"], "the authorization server refused the sign-in (access_denied)");

  // A server that asks for no sign-in.
  std::string down = "http://127.0.0.1:1/mcp";
  // Nothing is expected to listen on port 1, so it is the connection that fails, before any
  // metadata can be read.
  at("POST", "/api/mcp", {{"name", "gone"}, {"url", down}, {"oauth", true}});
  ozmd::Response s = at("POST", "/api/mcp/gone/signin");
  EXPECT_EQ(s.status, 502) << s.body;
  // The message names the connector and the host with its port, so the user can see which address
  // could not be reached.
  EXPECT_NE(s.body.find("cannot start the sign-in to gone: cannot connect to 127.0.0.1:1"),
            std::string::npos)
      << s.body;
}

}  // namespace
