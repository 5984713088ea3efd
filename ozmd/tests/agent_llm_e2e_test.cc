// A Zorbu on a real ozmd that thinks with a language model: a scripted OpenAI-compatible
// model server and a small MCP server, both on loopback in this process, stand in for the
// outside world. The agent client is the real one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "running_ozmd.h"
#include "storage/db.h"

namespace {

using nlohmann::json;
using testing_support::OzmdTest;
using testing_support::RunResult;
using testing_support::Terminal;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelKey = "sk-model-canary-Q8z1Lm";
constexpr const char* kMcpToken = "mcp-token-canary-Wd4Fp0";
constexpr const char* kQueryKey = "mcp-query-canary-Hs5Tn3";

// Waits for cond for up to 30 s (only so that a fault ends the test instead of hanging
// it); whether it came true.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// An HTTP server on a loopback port, run on a thread of its own.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() { stop(); }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// An OpenAI-compatible chat-completions server that answers each request with the next
// step of its script and keeps every request it got.
class ScriptedModel {
 public:
  using Step = std::function<void(httplib::Response&)>;

  ScriptedModel() {
    http_.server().Post(
        "/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
          Step step;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(json::parse(req.body, nullptr, false));
            auths_.push_back(req.get_header_value("Authorization"));
            if (!script_.empty()) {
              step = std::move(script_.front());
              script_.pop_front();
            }
          }
          cv_.notify_all();
          if (step) {
            step(res);
          } else {
            res.status = 500;
            res.set_content(R"({"error":{"message":"the script is over"}})", "application/json");
          }
        });
    http_.start();
  }
  ~ScriptedModel() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    http_.stop();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(http_.port()) + "/v1"; }
  void then(Step s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  // Lets a gated stream write its next piece.
  void release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  std::vector<json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> auths() {
    std::lock_guard lock(mu_);
    return auths_;
  }
  bool aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  // ---- steps ----
  static std::string event(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }
  static json delta(const json& d, const char* finish = nullptr) {
    json choice = {{"index", 0}, {"delta", d}};
    choice["finish_reason"] = finish ? json(finish) : json();
    return {{"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}};
  }

  // Text in pieces; with gated, each piece after the first waits for a release().
  Step text(std::vector<std::string> pieces, bool gated = false) {
    return [this, pieces, gated](httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this, pieces, gated](size_t, httplib::DataSink& sink) {
            int want = 0;
            for (size_t i = 0; i < pieces.size(); ++i) {
              if (gated && i > 0 && !waitRelease(++want)) return false;
              // Events cut at odd places: the reader must put them together.
              std::string e = event(delta({{"content", pieces[i]}}));
              size_t half = e.size() / 2;
              if (!sink.write(e.data(), half) || !sink.write(e.data() + half, e.size() - half)) {
                return false;
              }
            }
            std::string end =
                ": done\r\n\r\n" + event(delta(json::object(), "stop")) + "data: [DONE]\n\n";
            sink.write(end.data(), end.size());
            sink.done();
            return true;
          });
    };
  }

  // One call of a tool, its arguments in two fragments.
  static Step toolCall(const std::string& name, const json& args,
                       const std::string& id = "call_1") {
    return [=](httplib::Response& res) {
      std::string a = args.dump();
      std::string body =
          event(delta({{"role", "assistant"}, {"content", nullptr}})) +
          event(delta({{"tool_calls",
                        {{{"index", 0},
                          {"id", id},
                          {"type", "function"},
                          {"function", {{"name", name}, {"arguments", a.substr(0, 3)}}}}}}})) +
          event(delta(
              {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", a.substr(3)}}}}}}})) +
          event(delta(json::object(), "tool_calls")) + "data: [DONE]\n\n";
      res.set_content(body, "text/event-stream");
    };
  }

  static Step status(int code, const std::string& body, httplib::Headers headers = {}) {
    return [=](httplib::Response& res) {
      res.status = code;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "application/json");
    };
  }

  static Step raw(const std::string& body) {
    return [=](httplib::Response& res) { res.set_content(body, "text/event-stream"); };
  }

  // A piece of text, then nothing (keep-alive comments only) until the client goes away.
  Step stall(const std::string& first) {
    return [this, first](httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this, first](size_t, httplib::DataSink& sink) {
            std::string e = first.empty() ? ": hello\n\n" : event(delta({{"content", first}}));
            if (!sink.write(e.data(), e.size())) return false;
            std::unique_lock lock(mu_);
            while (!closing_) {
              lock.unlock();
              bool gone = !sink.write(": ping\n\n", 8);
              lock.lock();
              if (gone) {
                aborted_ = true;
                return false;
              }
              cv_.wait_for(lock, std::chrono::milliseconds(20));
            }
            return false;
          });
    };
  }

  // A piece of text, then silence until the test ends.
  Step fallSilent(const std::string& first) {
    return [this, first](httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this, first](size_t, httplib::DataSink& sink) {
            std::string e = event(delta({{"content", first}}));
            sink.write(e.data(), e.size());
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closing_; });
            return false;
          });
    };
  }

  // A piece of text, then the connection is dropped before the stream ends.
  static Step cutOff(const std::string& first) {
    return [first](httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [first](size_t, httplib::DataSink& sink) {
                                         std::string e = event(delta({{"content", first}}));
                                         sink.write(e.data(), e.size());
                                         return false;
                                       });
    };
  }

  // Silence: not even a header until the client gives up (or the test ends).
  Step silence() {
    return [this](httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closing_; });
      res.status = 504;
    };
  }

 private:
  bool waitRelease(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return released_ >= n || closing_; });
    return released_ >= n;
  }

  LoopbackServer http_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> script_;
  std::vector<json> requests_;
  std::vector<std::string> auths_;
  int released_ = 0;
  bool closing_ = false, aborted_ = false;
};

// An MCP server over Streamable HTTP at /mcp with one tool, echo. It wants the bearer
// token it was made with (and the query parameter key, when made with one), hands out a
// session on initialize (sess-7, sess-8, ...) and wants it back: 404 for one it forgot or
// that was ended with DELETE. Made stateless, it speaks only the revision 2026-07-28:
// no initialize, no sessions, the version and method in every request's headers.
class EchoMcp {
 public:
  explicit EchoMcp(std::string token, std::string key = "")
      : token_(std::move(token)), key_(std::move(key)) {
    http_.server().Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      if (req.get_header_value("Authorization") != "Bearer " + token_ ||
          (!key_.empty() && req.get_param_value("key") != key_)) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        return;
      }
      json m = json::parse(req.body, nullptr, false);
      std::string method = m.value("method", "");
      methods_.push_back(method);
      if (stateless_) return stateless(req, m, res);
      if (emptyResults_ && method == "server/discover") {
        res.set_content(
            json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", json::object()}}).dump(),
            "application/json");
        return;
      }
      std::string session = req.get_header_value("Mcp-Session-Id");
      if (method != "initialize" && !live_.contains(session)) {
        res.status = session.empty() ? 400 : 404;
        res.set_content(R"({"error":"no session"})", "application/json");
        return;
      }
      json answer = {{"jsonrpc", "2.0"}, {"id", m.value("id", json())}};
      if (method == "initialize") {
        released_.wait(lock, [&] { return !held_; });
        answer["result"] = {{"protocolVersion", "2025-06-18"},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "echo"}, {"version", "1"}}}};
        std::string id = "sess-" + std::to_string(nextSession_++);
        live_.insert(id);
        res.set_header("Mcp-Session-Id", id);
      } else if (method == "notifications/initialized") {
        res.status = 202;
        return;
      } else if (method == "tools/list") {
        json schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
        json tool = {
            {"name", "echo"}, {"description", "Says the text back"}, {"inputSchema", schema}};
        answer["result"] = {{"tools", json::array({tool})}};
        // This one comes as an event stream, after a notification of the server's own.
        json note = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {}}};
        res.set_content("event: message\ndata: " + note.dump() +
                            "\n\nevent: message\ndata: " + answer.dump() + "\n\n",
                        "text/event-stream");
        return;
      } else if (method == "tools/call") {
        calls_.push_back(m["params"]);
        answer["result"] = {
            {"content",
             {{{"type", "text"}, {"text", "echo: " + m["params"]["arguments"].value("text", "")}}}},
            {"isError", false}};
        if (cut_) {
          // The stream ends after a first event; the answer waits for a GET that resumes it.
          unsent_ = answer;
          res.set_content("id: ev-1\nretry: 30\ndata: \n\n", "text/event-stream");
          return;
        }
      } else {
        answer["error"] = {{"code", -32601}, {"message", "no such method"}};
      }
      res.set_content(answer.dump(), "application/json");
    });
    http_.server().Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_header_value("Authorization") != "Bearer " + token_ ||
          !live_.contains(req.get_header_value("Mcp-Session-Id"))) {
        res.status = 404;
        return;
      }
      resumedAfter_.push_back(req.get_header_value("Last-Event-ID"));
      if (unsent_.is_null()) {
        res.status = 405;
        return;
      }
      res.set_content("id: ev-2\ndata: " + unsent_.dump() + "\n\n", "text/event-stream");
      unsent_ = json();
    });
    http_.server().Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (req.get_header_value("Authorization") != "Bearer " + token_) {
        res.status = 401;
        return;
      }
      ended_.push_back(req.get_header_value("Mcp-Session-Id"));
      live_.erase(ended_.back());
    });
    http_.start();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_.port()) + "/mcp"; }
  std::vector<json> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }
  // The session ids ended with DELETE, in order.
  std::vector<std::string> ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  // Answers a method it does not know with an empty result, as some servers do.
  void emptyResults() {
    std::lock_guard lock(mu_);
    emptyResults_ = true;
  }
  // Ends the streams of tools/call before their answer, which a GET then resumes.
  void cutCalls() {
    std::lock_guard lock(mu_);
    cut_ = true;
  }
  // The Last-Event-ID of each GET that resumed a stream.
  std::vector<std::string> resumedAfter() {
    std::lock_guard lock(mu_);
    return resumedAfter_;
  }
  // Answers as a server of the stateless revision alone.
  void statelessOnly() {
    std::lock_guard lock(mu_);
    stateless_ = true;
  }
  // Holds answers to initialize back until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    released_.notify_all();
  }
  ~EchoMcp() { release(); }
  // Forgets every session, as a restarted server does.
  void forgetSessions() {
    std::lock_guard lock(mu_);
    live_.clear();
  }
  size_t count(const std::string& method) {
    std::lock_guard lock(mu_);
    return std::count(methods_.begin(), methods_.end(), method);
  }

 private:
  std::string token_, key_;
  LoopbackServer http_;
  std::mutex mu_;
  std::vector<json> calls_;
  std::vector<std::string> methods_, ended_;
  std::set<std::string> live_;
  int nextSession_ = 7;
  std::condition_variable released_;
  bool held_ = false;
  bool stateless_ = false, cut_ = false, emptyResults_ = false;
  int sessionHeaders_ = 0;
  json unsent_;
  std::vector<std::string> resumedAfter_;

 public:
  // Requests that carried an Mcp-Session-Id.
  int sessionHeaders() {
    std::lock_guard lock(mu_);
    return sessionHeaders_;
  }

 private:
  void stateless(const httplib::Request& req, const json& m, httplib::Response& res) {
    std::string method = m.value("method", "");
    const json params = m.value("params", json::object());
    const json meta = params.value("_meta", json::object());
    if (req.has_header("Mcp-Session-Id")) ++sessionHeaders_;
    bool headersMatch =
        req.get_header_value("MCP-Protocol-Version") == "2026-07-28" &&
        meta.value("io.modelcontextprotocol/protocolVersion", "") == "2026-07-28" &&
        meta.contains("io.modelcontextprotocol/clientCapabilities") &&
        req.get_header_value("Mcp-Method") == method &&
        (method != "tools/call" ||
         (req.get_header_value("Mcp-Name") == params.value("name", "") &&
          req.get_header_value("Mcp-Param-Text") == params["arguments"].value("text", "")));
    json answer = {{"jsonrpc", "2.0"}, {"id", m.value("id", json())}};
    if (!headersMatch) {
      res.status = 400;
      answer["error"] = {{"code", -32020}, {"message", "Header mismatch"}};
    } else if (method == "server/discover") {
      answer["result"] = {{"supportedVersions", {"2026-07-28"}},
                          {"capabilities", {{"tools", json::object()}}},
                          {"resultType", "complete"}};
    } else if (method == "tools/list") {
      // echo wants its text in a header too; bad asks for one where none may be.
      json text = {{"type", "string"}, {"x-mcp-header", "Text"}};
      json tool = {{"name", "echo"},
                   {"description", "Says the text back"},
                   {"inputSchema", {{"type", "object"}, {"properties", {{"text", text}}}}}};
      json bad = {
          {"name", "bad"},
          {"inputSchema",
           {{"type", "object"}, {"properties", {{"list", {{"type", "array"}, {"items", text}}}}}}}};
      answer["result"] = {{"tools", {tool, bad}}, {"resultType", "complete"}};
    } else if (method == "tools/call") {
      calls_.push_back(params);
      std::string text = params["arguments"].value("text", "");
      answer["result"] = {{"content", {{{"type", "text"}, {"text", "echo: " + text}}}},
                          {"resultType", "complete"}};
    } else {
      res.status = 404;
      answer["error"] = {{"code", -32601}, {"message", "no such method"}};
    }
    res.set_content(answer.dump(), "application/json");
  }
};

// A port nothing listens on: bound for a moment, then let go.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class ZorbuWithAModel : public OzmdTest {
 protected:
  void SetUp() override {
    canary(kModelKey, Kept::Never);
    canary(kMcpToken, Kept::Never);
  }
  void TearDown() override {
    // Neither the key nor a token is in anything ozmd wrote.
    std::string log = ozmd_.output();
    EXPECT_EQ(log.find(kModelKey), std::string::npos) << "the model key in ozmd's output";
    EXPECT_EQ(log.find(kMcpToken), std::string::npos) << "a token in ozmd's output";
  }

  void start(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--llm-timeout", "2"});
    startOzmd({.flags = std::move(flags)});
    password_ = deployAgent("zed");
    ASSERT_FALSE(password_.empty());
  }
  std::string url() const { return ozmd_.appURL("zed"); }

  // The agent's own model: the custom provider at the scripted server.
  void useModel(const std::string& base) {
    ok("POST", "/api/keys",
       {{"set",
         {{"LLM_BASE_URL", base}, {"LLM_MODEL", "test-model"}, {"LLM_API_KEY", kModelKey}}}});
  }

  httplib::Result request(const std::string& method, const std::string& path, const json& body) {
    return ozmd_.request("zed", method, path, method == "POST" ? body.dump() : "", password_);
  }
  json ok(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = request(method, path, body);
    EXPECT_TRUE(r && r->status == 200) << method << " " << path << ": " << (r ? r->body : "none");
    if (r) expectClean(r->body);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  std::string send(const std::string& message, const std::string& chat = "c1") {
    return ok("POST", "/api/chat",
              {{"message", message}, {"session", chat}, {"async", true}})["job"];
  }
  json finished(const std::string& job) {
    json state;
    EXPECT_TRUE(eventually([&] {
      state = ok("GET", "/api/jobs/" + job);
      return state["done"] == true;
    })) << state;
    return state["result"];
  }
  json ask(const std::string& message, const std::string& chat = "c1") {
    return finished(send(message, chat));
  }

  std::string password_;
};

TEST_F(ZorbuWithAModel, TheCommunityModelsWordsReachZorbuAskAsTheyStream) {
  ScriptedModel model;
  start({"--llm-base-url", model.base(), "--llm-model", "shared-model"});
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);

  model.then(model.text({"Hello", " there,", " owner."}, true));
  Terminal t({testing_support::zorbuBinary().string(), "ask", "say hello"}, options());
  // Each word is on the screen while the next one is still held back by the server.
  ASSERT_TRUE(t.waitFor("Hello")) << t.screen();
  EXPECT_EQ(t.screen().find("there"), std::string::npos);
  model.release();
  ASSERT_TRUE(t.waitFor(" there,")) << t.screen();
  EXPECT_EQ(t.screen().find("owner"), std::string::npos);
  model.release();
  ASSERT_TRUE(t.waitFor(" owner.")) << t.screen();
  EXPECT_EQ(t.wait(), 0) << t.screen();
  expectClean(t.screen());

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["model"], "shared-model");
  EXPECT_EQ(requests[0]["stream"], true);
  EXPECT_EQ(requests[0]["messages"].back(), json({{"role", "user"}, {"content", "say hello"}}));
  EXPECT_EQ(requests[0]["messages"][0]["role"], "system");
  EXPECT_EQ(model.auths()[0], "") << "the community model got no key";

  json history = ok("GET", "/api/history?session=" +
                               ok("GET", "/api/sessions")["sessions"][0]["id"].get<std::string>());
  EXPECT_EQ(history["turns"].back()["content"], "Hello there, owner.");

  // Its own key wins over the community model, and goes to its server as a bearer token.
  ScriptedModel own;
  useModel(own.base());
  own.then(own.text({"mine"}));
  json reply = ask("who answers?");
  EXPECT_EQ(reply["reply"], "mine");
  EXPECT_EQ(reply["provider"], "custom/test-model");
  EXPECT_EQ(own.auths()[0], std::string("Bearer ") + kModelKey);
  json settings = ok("GET", "/api/settings");
  EXPECT_EQ(settings["active"], json({"custom/test-model"}));
  // A server that does not stream answers with the whole completion at once.
  json whole = {{"choices",
                 {{{"index", 0},
                   {"message", {{"role", "assistant"}, {"content", "all at once"}}},
                   {"finish_reason", "stop"}}}}};
  own.then(ScriptedModel::status(200, whole.dump()));
  EXPECT_EQ(ask("and now?")["reply"], "all at once");

  // With the brain off and no key, nothing answers, and says how to change that.
  ok("POST", "/api/keys", {{"unset", {"LLM_BASE_URL"}}});
  ASSERT_EQ(ozm({"brain", "off"}).code, 0);
  reply = ask("anyone?");
  EXPECT_NE(reply["error"].get<std::string>().find("zorbu keys set"), std::string::npos) << reply;
  EXPECT_EQ(model.requests().size(), 1u);
}

TEST_F(ZorbuWithAModel, ToolCallsRunWaitForApprovalAndStopAtMaxSteps) {
  ScriptedModel model;
  start();
  useModel(model.base());

  // A tool that needs no OK runs at once; its outcome goes back to the model.
  model.then(model.toolCall("write_file", {{"path", "note.txt"}, {"content", "from the model"}}));
  model.then(model.text({"Saved ", "it."}));
  json reply = ask("keep a note");
  EXPECT_EQ(reply["reply"], "Saved it.") << reply;
  ASSERT_EQ(reply["steps"].size(), 1u) << reply;
  EXPECT_EQ(reply["steps"][0]["tool"], "write_file");
  auto file = request("GET", "/files/work/note.txt", json());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "from the model");
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  json names = json::array();
  for (const auto& t : requests[0]["tools"]) names.push_back(t["function"]["name"]);
  for (const char* n : {"shell", "read_file", "write_file", "remind", "start_task", "read_skill"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n << " in " << names;
  }
  json assistant = requests[1]["messages"][requests[1]["messages"].size() - 2];
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"],
            json({{"path", "note.txt"}, {"content", "from the model"}}).dump());
  EXPECT_EQ(requests[1]["messages"].back()["role"], "tool");
  EXPECT_EQ(requests[1]["messages"].back()["tool_call_id"], "call_1");

  // The shell waits for the owner; after the OK it runs and the model goes on.
  model.then(model.toolCall("shell", {{"command", "echo ran-$((6*7))"}}, "call_sh"));
  reply = ask("run it");
  ASSERT_EQ(reply["approvals"].size(), 1u) << reply;
  EXPECT_EQ(reply["approvals"][0]["tool"], "shell");
  EXPECT_EQ(reply["approvals"][0]["detail"], "echo ran-$((6*7))");
  EXPECT_EQ(model.requests().size(), 3u);
  model.then(model.text({"It printed ran-42."}));
  json after = ok("POST", "/api/approve",
                  {{"id", reply["approvals"][0]["id"]}, {"ok", true}, {"async", false}});
  EXPECT_EQ(after["reply"], "It printed ran-42.") << after;
  ASSERT_EQ(after["steps"].size(), 1u);
  EXPECT_NE(after["steps"][0]["output"].get<std::string>().find("ran-42"), std::string::npos);
  json last = model.requests().back()["messages"];
  EXPECT_EQ(last.back()["role"], "tool");
  EXPECT_NE(last.back()["content"].get<std::string>().find("ran-42"), std::string::npos) << last;

  // A denied call goes back to the model as such.
  model.then(model.toolCall("shell", {{"command", "rm -rf ."}}));
  reply = ask("clean up");
  model.then(model.text({"Left it alone."}));
  after = ok("POST", "/api/approve", {{"id", reply["approvals"][0]["id"]}, {"ok", false}});
  EXPECT_EQ(after["reply"], "Left it alone.");
  EXPECT_EQ(model.requests().back()["messages"].back()["content"], "the owner denied this call");

  // A background task works with the model too, and reports back in the chat.
  model.then(model.toolCall("start_task", {{"brief", "count the notes"}}));
  model.then(model.text({"On it."}));
  model.then(model.text({"On it."}));
  reply = ask("count them in the background", "bg");
  EXPECT_EQ(reply["reply"], "On it.") << reply;
  json tasks;
  ASSERT_TRUE(eventually([&] {
    tasks = ok("GET", "/api/sessions/bg/tasks")["tasks"];
    return tasks.size() == 1 && tasks[0]["status"] == "done";
  })) << tasks;
  EXPECT_EQ(tasks[0]["result"], "On it.");
  bool briefed = false;
  for (const auto& r : model.requests()) {
    briefed = briefed || r["messages"].back()["content"].get<std::string>().ends_with(
                             "found: count the notes");
  }
  EXPECT_TRUE(briefed) << "the task's own request to the model";

  // A model that never stops calling tools is stopped after max_steps rounds.
  ok("POST", "/api/settings", {{"max_steps", 2}});
  size_t before = model.requests().size();
  for (int i = 0; i < 3; ++i) model.then(model.toolCall("read_file", {{"path", "note.txt"}}));
  reply = ask("loop");
  EXPECT_NE(reply["error"].get<std::string>().find("max_steps"), std::string::npos) << reply;
  EXPECT_EQ(reply["steps"].size(), 2u);
  EXPECT_EQ(model.requests().size() - before, 3u);
}

TEST_F(ZorbuWithAModel, CancelAbortsTheUpstreamRequestMidStream) {
  ScriptedModel model;
  start();
  useModel(model.base());
  model.then(model.stall("Thinking about it"));
  std::string job = send("take your time");
  json state;
  ASSERT_TRUE(eventually([&] {
    state = ok("GET", "/api/jobs/" + job);
    return state["partial"] == "Thinking about it";
  })) << state;
  ok("POST", "/api/jobs/" + job + "/cancel");
  json reply = finished(job);
  EXPECT_EQ(reply["stopped"], true) << reply;
  EXPECT_EQ(reply["reply"], "Thinking about it");
  EXPECT_TRUE(eventually([&] { return model.aborted(); })) << "the model server still streams";
}

TEST_F(ZorbuWithAModel, UpstreamFailuresEndTheReplyWithAReadableError) {
  ScriptedModel model;
  start();
  struct Case {
    const char* name;
    ScriptedModel::Step step;
    std::string expected;
  };
  std::string echoed =
      std::string(R"({"error":{"message":"Incorrect API key provided: )") + kModelKey + R"("}})";
  // What a server says about its failure is never relayed, not even as an error message.
  const std::string inside = "inside-only-Zq7";
  std::string said = R"({"error":{"message":")" + inside + R"("}})";
  Case cases[] = {
      {"refused key", ScriptedModel::status(401, echoed),
       "refused the key (HTTP 401 Unauthorized); set a working one"},
      {"forbidden", ScriptedModel::status(403, said), "refused the key (HTTP 403 Forbidden);"},
      {"rate limit", ScriptedModel::status(429, said, {{"Retry-After", "7"}}),
       "rate limiting this key (HTTP 429 Too Many Requests); try again in 7 s"},
      {"no model", ScriptedModel::status(404, said),
       "has no such model or address (HTTP 404 Not Found)"},
      {"server error", ScriptedModel::status(500, inside + " at 10.1.2.3"),
       "answered HTTP 500 Internal Server Error"},
      {"error event",
       ScriptedModel::raw(ScriptedModel::event(json{{"error", {{"message", inside}}}})),
       "broke off the reply with an error event"},
      {"malformed stream", ScriptedModel::raw("data: {\"choices\": [\n\n"), "malformed stream"},
      {"cut stream",
       ScriptedModel::raw(ScriptedModel::event(ScriptedModel::delta({{"content", "half"}}))),
       "ended the stream before the reply was complete"},
      {"timeout", model.silence(), "did not answer within 2 seconds"},
      {"silent mid-reply", model.fallSilent("Let me"),
       "stopped in the middle of the reply: 127.0.0.1"},
      {"closed mid-reply", ScriptedModel::cutOff("Let me"),
       "closed the connection in the middle of its answer"},
  };
  useModel(model.base());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.then(c.step);
    json reply = ask("hello");
    std::string error = reply.value("error", "");
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find(kModelKey), std::string::npos);
    EXPECT_EQ(error.find(inside), std::string::npos) << error;
    EXPECT_EQ(error.find("Incorrect API key"), std::string::npos) << error;
  }
  // Nothing listens at the address.
  useModel("http://127.0.0.1:" + std::to_string(closedPort()) + "/v1");
  json reply = ask("anyone?");
  EXPECT_NE(reply.value("error", "").find("cannot connect to 127.0.0.1:"), std::string::npos)
      << reply;

  // The zorbu client shows such an error, without the key.
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);
  useModel(model.base());
  model.then(ScriptedModel::status(401, echoed));
  RunResult r = zorbu({"ask", "hello again"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE((r.out + r.err).find("refused the key"), std::string::npos) << r.out << r.err;
}

TEST_F(ZorbuWithAModel, McpConnectorsConnectListAndServeTheModelsCalls) {
  ScriptedModel model;
  EchoMcp mcp(kMcpToken);
  start();
  useModel(model.base());
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);

  RunResult add = zorbu({"mcp", "add", "echo", mcp.url(), "--token", "-", "--auto"},
                        {.input = std::string(kMcpToken) + "\n"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find("1 tools"), std::string::npos) << add.out;
  EXPECT_EQ(mcp.methods(), (std::vector<std::string>{"server/discover", "initialize",
                                                     "notifications/initialized", "tools/list"}));
  json settings = ok("GET", "/api/settings");
  json row = settings["mcp"][0];
  EXPECT_EQ(row["tool_names"], json({"echo"}));
  EXPECT_EQ(row["has_key"], true);
  EXPECT_EQ(row["error"], "");

  // The model sees the tool and calls it; the call reaches the server in a session.
  model.then(model.toolCall("echo__echo", {{"text", "ping"}}));
  model.then(model.text({"The server said echo: ping."}));
  json reply = ask("use the echo server");
  EXPECT_EQ(reply["reply"], "The server said echo: ping.") << reply;
  ASSERT_EQ(mcp.calls().size(), 1u);
  EXPECT_EQ(mcp.calls()[0], json({{"name", "echo"}, {"arguments", {{"text", "ping"}}}}));
  EXPECT_EQ(reply["steps"][0]["server"], "echo");
  bool offered = false;
  json first = model.requests()[0];
  for (const auto& t : first["tools"]) {
    offered = offered || t["function"]["name"] == "echo__echo";
  }
  EXPECT_TRUE(offered);
  EXPECT_EQ(model.requests()[1]["messages"].back()["content"], "echo: ping");

  // Set to ask, a call waits for the owner like the shell does.
  ASSERT_EQ(zorbu({"mcp", "add", "echo", mcp.url(), "--token", "-"},
                  {.input = std::string(kMcpToken) + "\n"})
                .code,
            0);
  model.then(model.toolCall("echo__echo", {{"text", "later"}}));
  reply = ask("again");
  ASSERT_EQ(reply["approvals"].size(), 1u) << reply;
  EXPECT_EQ(reply["approvals"][0]["server"], "echo");
  EXPECT_EQ(mcp.calls().size(), 1u);
  model.then(model.text({"Done."}));
  json after = ok("POST", "/api/approve", {{"id", reply["approvals"][0]["id"]}, {"ok", true}});
  EXPECT_EQ(after["reply"], "Done.") << after;
  EXPECT_EQ(mcp.calls().size(), 2u);

  // A refused token and a server that is down: saved, with the reason, and add fails.
  RunResult refused = zorbu({"mcp", "add", "wrong", mcp.url(), "--token", "not-the-token"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("saved wrong, but it did not connect: "), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("refused the token (HTTP 401 Unauthorized)"), std::string::npos)
      << refused.err;
  std::string down = "http://127.0.0.1:" + std::to_string(closedPort()) + "/mcp";
  RunResult gone = zorbu({"mcp", "add", "gone", down});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << gone.err;
  // An OAuth connector waits for its sign-in in the web page, not faked.
  RunResult oauth = zorbu({"mcp", "add", "cloud", "https://mcp.example.com/mcp", "--oauth"});
  EXPECT_EQ(oauth.code, 0) << oauth.err;
  EXPECT_NE(oauth.out.find("needs sign-in in the web page (Settings > Connectors)"),
            std::string::npos)
      << oauth.out;

  settings = ok("GET", "/api/settings");
  ASSERT_EQ(settings["mcp"].size(), 4u);
  // Broken connectors offer the model nothing.
  model.then(model.text({"ok"}));
  ask("list your tools");
  json lastAsk = model.requests().back();
  for (const auto& t : lastAsk["tools"]) {
    EXPECT_FALSE(t["function"]["name"].get<std::string>().starts_with("wrong__"))
        << t["function"]["name"];
  }

  RunResult rm = zorbu({"mcp", "rm", "gone"});
  EXPECT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(ok("GET", "/api/settings")["mcp"].size(), 3u);
  auto missing = request("DELETE", "/api/mcp/gone", json());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // Credentials in the address are refused, never stored.
  auto userinfo =
      request("POST", "/api/mcp",
              {{"name", "creds"}, {"url", "http://someone:canary-pass@127.0.0.1:1/mcp"}});
  ASSERT_TRUE(userinfo);
  EXPECT_EQ(userinfo->status, 400);
  EXPECT_EQ(userinfo->body.find("canary-pass"), std::string::npos);
  EXPECT_EQ(ok("GET", "/api/settings")["mcp"].size(), 3u);
}

// One session per connector: opened when it is added, kept for every call, opened anew
// once the server forgot it, ended when the connector is replaced or removed.
TEST_F(ZorbuWithAModel, McpConnectorsKeepOneSessionAndEndIt) {
  ScriptedModel model;
  EchoMcp mcp(kMcpToken);
  start();
  useModel(model.base());
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);
  auto add = [&] {
    return zorbu({"mcp", "add", "echo", mcp.url(), "--token", "-", "--auto"},
                 {.input = std::string(kMcpToken) + "\n"})
        .code;
  };
  ASSERT_EQ(add(), 0);

  for (const char* text : {"one", "two", "three"}) {
    model.then(model.toolCall("echo__echo", {{"text", text}}));
  }
  model.then(model.text({"done"}));
  EXPECT_EQ(ask("call it three times")["reply"], "done");
  EXPECT_EQ(mcp.calls().size(), 3u);
  EXPECT_EQ(mcp.count("initialize"), 1u);

  mcp.forgetSessions();
  model.then(model.toolCall("echo__echo", {{"text", "four"}}));
  model.then(model.text({"done"}));
  json reply = ask("once more");
  EXPECT_EQ(reply["reply"], "done");
  EXPECT_EQ(model.requests().back()["messages"].back()["content"], "echo: four") << reply;
  EXPECT_EQ(mcp.count("initialize"), 2u);
  EXPECT_EQ(mcp.count("tools/call"), 5u) << "the refused call and its retry";
  EXPECT_TRUE(mcp.ended().empty());

  // Replaced: the old session ends once the new one is there.
  ASSERT_EQ(add(), 0);
  EXPECT_TRUE(eventually([&] { return !mcp.ended().empty(); }));
  EXPECT_EQ(mcp.ended(), std::vector<std::string>{"sess-8"});
  ASSERT_EQ(zorbu({"mcp", "rm", "echo"}).code, 0);
  EXPECT_EQ(mcp.ended(), (std::vector<std::string>{"sess-8", "sess-9"}));

  // Replaced by one that does not connect: the session ends all the same.
  ASSERT_EQ(add(), 0);
  EXPECT_EQ(zorbu({"mcp", "add", "echo", mcp.url(), "--token", "not-the-token"}).code, 1);
  EXPECT_TRUE(eventually([&] { return mcp.ended().size() == 3; }));
  EXPECT_EQ(mcp.ended().back(), "sess-10");
}

// A call's event stream that ends before its answer is resumed after its last event.
TEST_F(ZorbuWithAModel, McpCallsResumeAStreamCutBeforeTheAnswer) {
  ScriptedModel model;
  EchoMcp mcp(kMcpToken);
  mcp.cutCalls();
  start();
  useModel(model.base());
  ok("POST", "/api/mcp",
     {{"name", "echo"}, {"url", mcp.url()}, {"key", kMcpToken}, {"approve", "auto"}});
  EXPECT_TRUE(
      eventually([&] { return ok("GET", "/api/settings")["mcp"][0]["state"] == "connected"; }));
  model.then(model.toolCall("echo__echo", {{"text", "cut"}}));
  model.then(model.text({"done"}));
  EXPECT_EQ(ask("use the echo server")["reply"], "done");
  EXPECT_EQ(model.requests().back()["messages"].back()["content"], "echo: cut");
  EXPECT_EQ(mcp.resumedAfter(), std::vector<std::string>{"ev-1"});
}

// A server of the stateless revision alone: found with server/discover, then every
// request stands alone, without initialize or a session, with the headers it names.
TEST_F(ZorbuWithAModel, McpConnectorsSpeakTheStatelessRevision) {
  ScriptedModel model;
  EchoMcp mcp(kMcpToken);
  mcp.statelessOnly();
  start();
  useModel(model.base());
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);
  RunResult add = zorbu({"mcp", "add", "echo", mcp.url(), "--token", "-", "--auto"},
                        {.input = std::string(kMcpToken) + "\n"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find("1 tools"), std::string::npos) << add.out;

  for (const char* text : {"one", "two"}) {
    model.then(model.toolCall("echo__echo", {{"text", text}}));
  }
  model.then(model.text({"done"}));
  EXPECT_EQ(ask("call it twice")["reply"], "done");
  EXPECT_EQ(model.requests().back()["messages"].back()["content"], "echo: two");
  // The era is found once and kept.
  EXPECT_EQ(mcp.methods(), (std::vector<std::string>{"server/discover", "tools/list", "tools/call",
                                                     "tools/call"}));
  EXPECT_EQ(mcp.sessionHeaders(), 0);
  ASSERT_EQ(zorbu({"mcp", "rm", "echo"}).code, 0);
  EXPECT_TRUE(mcp.ended().empty());

  // An empty result to server/discover is no stateless server's.
  EchoMcp old(kMcpToken);
  old.emptyResults();
  add = zorbu({"mcp", "add", "old", old.url(), "--token", "-"},
              {.input = std::string(kMcpToken) + "\n"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(old.count("initialize"), 1u);
}

// Adding a connector answers at once; the settings document shows it connecting until
// the server answered, then with its tools.
TEST_F(ZorbuWithAModel, AddingAConnectorAnswersAtOnceAndConnectsInTheBackground) {
  EchoMcp mcp(kMcpToken);
  start();
  mcp.hold();
  json body = {{"name", "echo"}, {"url", mcp.url()}, {"key", kMcpToken}, {"approve", "auto"}};
  json added = ok("POST", "/api/mcp", body);
  ASSERT_EQ(added["mcp"].size(), 1u) << added;
  EXPECT_EQ(added["mcp"][0]["state"], "connecting");
  EXPECT_EQ(added["mcp"][0]["error"], "");
  EXPECT_EQ(added["mcp"][0]["tools"], 0);
  EXPECT_EQ(ok("GET", "/api/settings")["mcp"][0]["state"], "connecting");

  mcp.release();
  json row;
  EXPECT_TRUE(eventually([&] {
    row = ok("GET", "/api/settings")["mcp"][0];
    return row["state"] != "connecting";
  }));
  EXPECT_EQ(row["state"], "connected") << row;
  EXPECT_EQ(row["tool_names"], json({"echo"}));
  EXPECT_EQ(row["error"], "");
}

// A credential in a connector's query is sealed like its token, shown masked by ozmd and
// the client alike, and sent whole; a database from before, with the query in the stored
// address, has it sealed when ozmd opens it.
TEST_F(ZorbuWithAModel, AConnectorsQueryIsSealedShownMaskedAndSentWhole) {
  ScriptedModel model;
  EchoMcp mcp(kMcpToken, kQueryKey);
  canary(kQueryKey, Kept::Never);
  start();
  useModel(model.base());
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);

  const std::string query = std::string("?key=") + kQueryKey + "&team=7";
  const std::string shown = mcp.url() + "?key=***&team=***";
  RunResult add = zorbu({"mcp", "add", "echo", mcp.url() + query, "--token", "-", "--auto"},
                        {.input = std::string(kMcpToken) + "\n"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_NE(add.out.find(shown), std::string::npos) << add.out;
  EXPECT_NE(add.err.find("connecting to " + shown), std::string::npos) << add.err;
  EXPECT_EQ(ok("GET", "/api/settings")["mcp"][0]["url"], shown);
  EXPECT_NE(zorbu({"mcp", "ls"}).out.find(shown), std::string::npos);

  // The server answers only with the whole query.
  auto callEcho = [&] {
    model.then(model.toolCall("echo__echo", {{"text", "ping"}}));
    model.then(model.text({"done"}));
    return ask("use the echo server");
  };
  EXPECT_EQ(callEcho()["reply"], "done");
  EXPECT_EQ(mcp.calls().size(), 1u);
  auto stored = [&] {
    return testing_support::readFile(ozmd_.data() / "ozmd.db") +
           testing_support::readFile(ozmd_.data() / "ozmd.db-wal");
  };
  EXPECT_EQ(stored().find(kQueryKey), std::string::npos) << "the query stored in the clear";

  // The table as it was before queries were sealed, the query kept in the address.
  ozmd_.stop();
  {
    std::string error;
    auto db = ozmd::Db::open(ozmd_.data() / "ozmd.db", error);
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(db->script(R"sql(
      ALTER TABLE agent_connectors RENAME TO sealed_connectors;
      CREATE TABLE agent_connectors(
        agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
        name TEXT NOT NULL,
        url TEXT NOT NULL,
        approve TEXT NOT NULL,
        oauth INTEGER NOT NULL,
        sealed BLOB,
        tools TEXT NOT NULL,
        error TEXT NOT NULL,
        PRIMARY KEY(agent, name));)sql"))
        << db->error();
    ASSERT_TRUE(
        db->exec("INSERT INTO agent_connectors SELECT agent, name, url || ?, approve, "
                 "oauth, sealed, tools, error FROM sealed_connectors",
                 {std::string_view(query)}))
        << db->error();
    ASSERT_TRUE(db->script("DROP TABLE sealed_connectors;")) << db->error();
  }
  ASSERT_NE(stored().find(kQueryKey), std::string::npos) << "the old database holds the query";
  restartOzmd();
  EXPECT_EQ(ok("GET", "/api/settings")["mcp"][0]["url"], shown);
  EXPECT_EQ(callEcho()["reply"], "done");
  EXPECT_EQ(mcp.calls().size(), 2u);
  ozmd_.stop();
  EXPECT_EQ(stored().find(kQueryKey), std::string::npos) << "the query left in the clear";
  EXPECT_EQ(ozmd_.output().find(kQueryKey), std::string::npos);
}

}  // namespace
