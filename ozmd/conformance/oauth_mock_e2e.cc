// An OAuth-protected MCP server signed in to by a real ozmd, with real outside software:
// npm's oauth2-mock-server as the authorization server and a small Node MCP server that
// checks its tokens against the server's keys (scripts/oauth-mock/). The client is the
// real zorbu; the browser is played by following the authorization address's redirect.
// Run by scripts/mcp-oauth-e2e.sh, which brings the Node packages (OZM_OAUTH_MOCK_DIR).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/oauth.h"
#include "process.h"
#include "running_ozmd.h"

namespace {

using nlohmann::json;
using testing_support::Child;
using testing_support::OzmdTest;
using testing_support::RunResult;
using Clock = std::chrono::steady_clock;
namespace oauth = ozmd::agent::oauth;

// Access tokens live this long: under ozmd's minute of margin, so that the first use of
// one renews it.
constexpr const char* kTokenTTL = "30";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The text after prefix on the line of a child's output that starts with it, once there
// (20 s at most).
std::string lineOf(const Child& c, const std::string& prefix) {
  for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
    std::string out = c.output();
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = out.substr(at, nl - at);
      if (line.starts_with(prefix)) return line.substr(prefix.size());
      at = nl + 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

// A model that calls the connector's tool once, then answers with what it returned.
class ToolCallingModel {
 public:
  ToolCallingModel() {
    server_.Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          json body = json::parse(req.body, nullptr, false);
          std::string toolOutput;
          for (const json& m : body.value("messages", json::array())) {
            if (m.value("role", "") == "tool") toolOutput = m.value("content", "");
          }
          auto event = [](const json& delta, const char* finish) {
            json choice = {{"index", 0}, {"delta", delta}};
            choice["finish_reason"] = finish ? json(finish) : json();
            return "data: " + json({{"id", "c1"}, {"choices", {choice}}}).dump() + "\n\n";
          };
          std::string out;
          if (toolOutput.empty()) {
            out = event({{"tool_calls",
                          {{{"index", 0},
                            {"id", "call_1"},
                            {"type", "function"},
                            {"function", {{"name", "cloud__whoami"}, {"arguments", "{}"}}}}}}},
                        nullptr) +
                  event(json::object(), "tool_calls");
          } else {
            std::lock_guard lock(mu_);
            seen = toolOutput;
            out = event({{"content", "The tool said: " + toolOutput}}, nullptr) +
                  event(json::object(), "stop");
          }
          res.set_content(out + "data: [DONE]\n\n", "text/event-stream");
        });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ToolCallingModel() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string toolOutput() {
    std::lock_guard lock(mu_);
    return seen;
  }

 private:
  std::mutex mu_;
  std::string seen;  // guarded by mu_
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class McpOAuth : public OzmdTest {
 protected:
  void SetUp() override {
    std::string dir = env("OZM_OAUTH_MOCK_DIR");
    ASSERT_FALSE(dir.empty()) << "run scripts/mcp-oauth-e2e.sh";
    std::string node = dir + "/node_modules/node/bin/node";
    std::string scripts = std::string(OZM_SOURCE_DIR) + "/scripts/oauth-mock/";
    testing_support::RunOptions asEnv;
    asEnv.env = {{"OZM_OAUTH_MOCK_DIR", dir}, {"TOKEN_TTL", kTokenTTL}};
    as_ =
        std::make_unique<Child>(std::vector<std::string>{node, scripts + "auth-server.mjs"}, asEnv);
    issuer_ = lineOf(*as_, "issuer ");
    ASSERT_FALSE(issuer_.empty()) << as_->output();
    testing_support::RunOptions mcpEnv;
    mcpEnv.env = {{"ISSUER", issuer_}};
    mcp_ =
        std::make_unique<Child>(std::vector<std::string>{node, scripts + "mcp-server.mjs"}, mcpEnv);
    mcpURL_ = lineOf(*mcp_, "mcp ");
    ASSERT_FALSE(mcpURL_.empty()) << mcp_->output();

    startOzmd();
    password_ = deployAgent("zed");
    ASSERT_FALSE(password_.empty());
    RunResult login =
        zorbu({"login", ozmd_.appURL("zed"), "--password-stdin"}, {.input = password_ + "\n"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
  void TearDown() override {
    // No token, code or verifier in anything ozmd printed.
    std::string log = ozmd_.output();
    for (const char* word : {"eyJ", "code_verifier", "code="}) {
      EXPECT_EQ(log.find(word), std::string::npos) << word << " in ozmd's output";
    }
  }

  std::unique_ptr<Child> as_, mcp_;
  std::string issuer_, mcpURL_, password_;
};

TEST_F(McpOAuth, MockServer) {
  RunResult add = zorbu({"mcp", "add", "cloud", mcpURL_, "--oauth", "--auto"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find("needs sign-in in the web page (Settings > Connectors)"),
            std::string::npos)
      << add.out;

  // The sign-in starts with the password and goes to the authorization server...
  auto start = ozmd_.request("zed", "POST", "/api/mcp/cloud/signin", "", password_);
  ASSERT_TRUE(start && start->status == 200) << (start ? start->body : "no answer");
  std::string url = json::parse(start->body)["url"];
  ASSERT_TRUE(url.starts_with(issuer_ + "/authorize?")) << url;
  EXPECT_EQ(oauth::queryValue(url, "resource"), mcpURL_);
  EXPECT_EQ(oauth::queryValue(url, "code_challenge_method"), "S256");

  // ...which sends the browser straight back to the callback with a code.
  httplib::Client browser(issuer_);
  auto sent = browser.Get(url.substr(issuer_.size()));
  ASSERT_TRUE(sent && sent->status == 302) << (sent ? sent->body : "no answer");
  std::string back = sent->get_header_value("Location");
  std::string prefix = ozmd_.appURL("zed") + "/oauth/callback?";
  ASSERT_TRUE(back.starts_with(prefix)) << back;
  std::string path = back.substr(ozmd_.appURL("zed").size());

  // The callback needs no password: the state is what admits it, once.
  auto done = ozmd_.request("zed", "GET", path);
  ASSERT_TRUE(done && done->status == 303) << (done ? done->body : "no answer");
  EXPECT_EQ(done->get_header_value("Location"), "/#settings");
  auto replay = ozmd_.request("zed", "GET", path);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 400);

  std::string listed = zorbuUntil({"mcp", "ls"}, "1 tools");
  EXPECT_NE(listed.find("1 tools"), std::string::npos) << listed;

  // A tool call through a model reaches the server with a good token.
  ToolCallingModel model;
  auto keys = ozmd_.request(
      "zed", "POST", "/api/keys",
      json({{"set",
             {{"LLM_BASE_URL", model.base()}, {"LLM_MODEL", "m"}, {"LLM_API_KEY", "k-1234"}}}})
          .dump(),
      password_);
  ASSERT_TRUE(keys && keys->status == 200) << (keys ? keys->body : "no answer");
  RunResult asked = zorbu({"ask", "who am I to the cloud?"});
  EXPECT_EQ(asked.code, 0) << asked.err;
  EXPECT_EQ(model.toolOutput(), "signed in as johndoe");

  // Tokens that live under a minute were renewed with the refresh token before use; the
  // server never saw one it refused once signed in.
  std::string grants = as_->output();
  EXPECT_NE(grants.find("token grant=authorization_code resource=" + mcpURL_), std::string::npos)
      << grants;
  EXPECT_NE(grants.find("token grant=refresh_token resource=" + mcpURL_), std::string::npos)
      << grants;
  std::string calls = mcp_->output();
  EXPECT_NE(calls.find("mcp tools/list token=good"), std::string::npos) << calls;
  EXPECT_NE(calls.find("mcp tools/call token=good"), std::string::npos) << calls;
  size_t firstGood = calls.find("token=good");
  EXPECT_EQ(calls.find("token=refused", firstGood), std::string::npos) << calls;
}

}  // namespace
