// A Zorbu on a real ozmd whose model server speaks the Responses API instead of chat
// completions: found out from the server's 404 (once per server) or chosen with LLM_API.
// The reply streams and the model's tool calls run and go back as their outputs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "running_ozmd.h"

namespace {

using nlohmann::json;
using testing_support::OzmdTest;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelKey = "sk-responses-canary-T4v9Qe";

// A model server with only the Responses API: chat completions are not found, and each
// request to /v1/responses gets the next scripted stream of events.
class ResponsesServer {
 public:
  ResponsesServer() {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++chatAsked_;
      res.status = 404;
      res.set_content(R"({"error":{"message":"no chat here"}})", "application/json");
    });
    server_.Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(json::parse(req.body, nullptr, false));
      if (script_.empty()) {
        res.status = 500;
        return;
      }
      res.set_content(script_.front(), "text/event-stream");
      script_.pop_front();
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ResponsesServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  static std::string event(const json& e) {
    return "event: " + e["type"].get<std::string>() + "\ndata: " + e.dump() + "\n\n";
  }
  static std::string completed() {
    return event({{"type", "response.completed"}, {"response", {{"status", "completed"}}}});
  }
  // Text in pieces, as output_text deltas.
  void text(const std::vector<std::string>& pieces) {
    std::string s = event({{"type", "response.created"}, {"response", {{"status", "queued"}}}});
    for (const auto& p : pieces) {
      s += event({{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", p}});
    }
    then(s + completed());
  }
  // One function call, its arguments in two deltas.
  void call(const std::string& name, const json& args, const std::string& id) {
    std::string a = args.dump();
    json item = {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", ""}};
    std::string s =
        event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
    for (const std::string& part : {a.substr(0, 4), a.substr(4)}) {
      s += event({{"type", "response.function_call_arguments.delta"},
                  {"output_index", 0},
                  {"delta", part}});
    }
    then(s + completed());
  }
  void then(std::string stream) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(stream));
  }
  std::vector<json> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int chatAsked() {
    std::lock_guard lock(mu_);
    return chatAsked_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<std::string> script_;
  std::vector<json> requests_;
  int chatAsked_ = 0;
};

class ZorbuWithResponses : public OzmdTest {
 protected:
  void TearDown() override {
    EXPECT_EQ(ozmd_.output().find(kModelKey), std::string::npos) << "the key in ozmd's output";
  }
  // ozmd with an agent whose own model is at model, and these keys besides.
  void start(const ResponsesServer& model, json keys) {
    startOzmd({.flags = {"--llm-timeout", "5"}});
    password_ = deployAgent("zed");
    ASSERT_FALSE(password_.empty());
    keys["LLM_BASE_URL"] = model.base();
    keys["LLM_MODEL"] = "resp-model";
    keys["LLM_API_KEY"] = kModelKey;
    ok("POST", "/api/keys", {{"set", keys}});
  }
  json ok(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = ozmd_.request("zed", method, path, method == "POST" ? body.dump() : "", password_);
    EXPECT_TRUE(r && r->status == 200) << method << " " << path << ": " << (r ? r->body : "none");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json ask(const std::string& message) {
    std::string job = ok("POST", "/api/chat", {{"message", message}, {"async", true}})["job"];
    json state;
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      state = ok("GET", "/api/jobs/" + job);
      if (state["done"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(state["done"], true) << state;
    return state["result"];
  }
  std::string password_;
};

TEST_F(ZorbuWithResponses, AModelWithOnlyTheResponsesApiStreamsAndRunsTools) {
  ResponsesServer model;
  ASSERT_NO_FATAL_FAILURE(start(model, {}));

  // Chat completions are not found: the Responses API answers, with a call that runs.
  model.call("write_file", {{"path", "note.txt"}, {"content", "from responses"}}, "fc_1");
  model.text({"Saved ", "it."});
  json reply = ask("keep a note");
  EXPECT_EQ(reply["reply"], "Saved it.") << reply;
  ASSERT_EQ(reply["steps"].size(), 1u) << reply;
  EXPECT_EQ(reply["steps"][0]["tool"], "write_file");
  auto file = ozmd_.request("zed", "GET", "/files/work/note.txt", "", password_);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "from responses");
  EXPECT_EQ(model.chatAsked(), 1);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["model"], "resp-model");
  EXPECT_EQ(requests[0]["stream"], true);
  EXPECT_FALSE(requests[0]["instructions"].get<std::string>().empty());
  EXPECT_EQ(requests[0]["input"].back(), json({{"role", "user"}, {"content", "keep a note"}}));
  bool offered = false;
  for (const auto& t : requests[0]["tools"]) offered = offered || t["name"] == "write_file";
  EXPECT_TRUE(offered) << requests[0]["tools"];
  // The call and its output go back as items of their own, tied by the call's id.
  const json& input = requests[1]["input"];
  ASSERT_GE(input.size(), 2u);
  json call = input[input.size() - 2], output = input.back();
  EXPECT_EQ(call["type"], "function_call");
  EXPECT_EQ(call["call_id"], "fc_1");
  EXPECT_EQ(call["arguments"], json({{"path", "note.txt"}, {"content", "from responses"}}).dump());
  EXPECT_EQ(output["type"], "function_call_output");
  EXPECT_EQ(output["call_id"], "fc_1");

  // Found out once: the next turn goes to the Responses API at once.
  model.text({"again"});
  EXPECT_EQ(ask("and again?")["reply"], "again");
  EXPECT_EQ(model.chatAsked(), 1);

  // A failure event ends the reply with a readable error, not the server's text.
  model.then(ResponsesServer::event(
      {{"type", "response.failed"}, {"response", {{"error", {{"message", "secret-inside"}}}}}}));
  reply = ask("fail");
  EXPECT_NE(reply["error"].get<std::string>().find("error event"), std::string::npos) << reply;
  EXPECT_EQ(reply.dump().find("secret-inside"), std::string::npos) << reply;
}

// LLM_API chooses the protocol: "responses" goes there at once, "chat" never leaves chat
// completions, so its 404 is the answer.
TEST_F(ZorbuWithResponses, LlmApiChoosesTheProtocol) {
  ResponsesServer model;
  ASSERT_NO_FATAL_FAILURE(start(model, {{"LLM_API", "responses"}}));
  model.text({"straight"});
  EXPECT_EQ(ask("hi")["reply"], "straight");
  EXPECT_EQ(model.chatAsked(), 0);

  ok("POST", "/api/keys", {{"set", {{"LLM_API", "chat"}}}});
  json reply = ask("hi again");
  EXPECT_NE(reply["error"].get<std::string>().find("404"), std::string::npos) << reply;
  EXPECT_EQ(model.chatAsked(), 1);
  EXPECT_EQ(model.requests().size(), 1u);
}

}  // namespace
