// The event-stream reader under every way the network may cut a stream into pieces.
#include "http/outbound.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "agent/mcp.h"

namespace {

std::vector<std::string> read(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> events;
  ozmd::EventStream s([&](const std::string& data) {
    events.push_back(data);
    return true;
  });
  for (auto p : pieces) EXPECT_TRUE(s.feed(p));
  s.finish();
  return events;
}

TEST(BlankedOut, TheKeyGoesInAnyCaseAndSoDoesAnythingShapedLikeIt) {
  // A made-up key of 32 characters.
  const std::string key = "sk-test-0123456789abcdefghijklmn";
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text, want;
  } cases[] = {
      {"bad key " + key + ".", "bad key [key]."},
      {"bad key " + upper, "bad key [key]"},
      {"Bearer" + key + "!", "Bearer[key]!"},
      {"cut: " + key.substr(0, 28) + " padded: x" + key + "XYZ", "cut: [key] padded: x[key]XYZ"},
      // Short words and long ones far from its length stay.
      {"model gpt-4o-mini is not found", "model gpt-4o-mini is not found"},
      {std::string(80, 'a'), std::string(80, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ozmd::blankedOut(c.text, key, "[key]"), c.want) << c.want;
  }
  EXPECT_EQ(ozmd::blankedOut("abc abc", "abc", "[key]"), "abc abc");  // too short to blank
}

TEST(EventStream, EveryCutGivesTheSameEvents) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  Case cases[] = {
      {"plain", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"CRLF and CR line ends",
       "data: one\r\n\r\ndata: two\r\rdata: three\r\n\r\n",
       {"one", "two", "three"}},
      {"comments and other fields", ": keep-alive\nevent: message\nid: 4\ndata: x\n\n", {"x"}},
      {"data over lines", "data: a\ndata:b\ndata:  c\n\n", {"a\nb\n c"}},
      {"no space after the colon", "data:tight\n\n", {"tight"}},
      {"blank lines alone deliver nothing", "\n\n: c\n\n", {}},
      {"the last event without its blank line", "data: first\n\ndata: last", {"first", "last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read({c.stream}), c.events);
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      std::string_view s = c.stream;
      EXPECT_EQ(read({s.substr(0, cut), s.substr(cut)}), c.events) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.stream.size(); ++i)
      bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(read(bytes), c.events) << "byte by byte";
  }
}

TEST(EventStream, TheReaderStopsWhenAskedAndNamesTheHostOnly) {
  int seen = 0;
  ozmd::EventStream s([&](const std::string&) { return ++seen < 2; });
  EXPECT_FALSE(s.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_EQ(seen, 2);

  EXPECT_EQ(ozmd::urlHost("https://user:secret@api.example.com:8443/v1?key=x"),
            "api.example.com:8443");
  EXPECT_EQ(ozmd::urlHost("http://127.0.0.1:99"), "127.0.0.1:99");
}

// What a failed exchange says: a closed connection is no timeout, and a web page at an
// MCP address is named for what it is.
class PeerFaults : public testing::Test {
 protected:
  void SetUp() override {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(PeerFaults, AClosedConnectionIsNoTimeout) {
  server_.Post("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("data: {}\n\n", 10);
      return false;  // the connection is dropped before the stream ends
    });
  });
  server_.Post("/silent", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("{}", "application/json");
  });
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/cut",
       "127.0.0.1:" + std::to_string(port_) + " closed the connection in the middle of its answer"},
      {"/silent", "127.0.0.1:" + std::to_string(port_) + " did not answer within 1 seconds"},
  };
  for (const auto& c : cases) {
    ozmd::OutboundRequest req;
    req.url = url(c.path);
    req.readTimeout = std::chrono::seconds(1);
    ozmd::OutboundAnswer a = ozmd::sendOutbound(req, [](std::string_view) { return true; });
    EXPECT_EQ(a.error, c.error) << c.path;
  }
}

TEST_F(PeerFaults, AnMcpAddressThatAnswersNoJsonRpcSaysWhatCame) {
  server_.Post("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>Sign in</title>", "text/html; charset=utf-8");
  });
  server_.Post("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  server_.Post("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(": nothing for you\n\n", "text/event-stream");
  });
  std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/page", host + " answered initialize with HTTP 200 text/html, not JSON-RPC (is this an "
                       "MCP address?)"},
      {"/empty", host + " answered initialize with HTTP 200 text/plain, not JSON-RPC (is this "
                        "an MCP address?)"},
      {"/events", host + " ended the stream without answering initialize"},
  };
  for (const auto& c : cases) {
    ozmd::agent::McpClient mcp(url(c.path), "");
    std::vector<ozmd::agent::ConnectorTool> tools;
    EXPECT_EQ(mcp.connect(tools), c.error) << c.path;
  }
}

// The address is the owner's to choose: what a server there says about a failure (its
// body, a JSON-RPC error's message or own code) never reaches a message, only its status.
TEST_F(PeerFaults, AnMcpServersFailureIsToldByItsStatusAlone) {
  const std::string inside = "inside-only-Zq7";
  auto answer = [&](int status, const std::string& body) {
    return [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  auto rpcError = [&](int code) {
    return ozcli::json{
        {"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", code}, {"message", inside}}}}
        .dump();
  };
  server_.Post("/down", answer(502, inside + " from 10.0.0.7"));
  server_.Post("/key", answer(401, R"({"error":")" + inside + R"("})"));
  server_.Post("/odd", answer(599, inside));
  server_.Post("/params", answer(200, rpcError(-32602)));
  server_.Post("/own", answer(200, rpcError(7)));
  std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* path;
    std::string error;
  } cases[] = {
      {"/down", host + " answered HTTP 502 Bad Gateway to initialize"},
      {"/key", host + " wants a token or a sign-in (HTTP 401 Unauthorized)"},
      {"/odd", host + " answered HTTP 599 to initialize"},
      {"/params", host + " refused initialize (JSON-RPC error -32602 Invalid params)"},
      {"/own", host + " refused initialize (JSON-RPC error)"},
  };
  for (const auto& c : cases) {
    ozmd::agent::McpClient mcp(url(c.path), "");
    std::vector<ozmd::agent::ConnectorTool> tools;
    EXPECT_EQ(mcp.connect(tools), c.error) << c.path;
  }
}

}  // namespace

namespace {

// Where ozmd's own requests may go: the test's server stands in turn for ozmd itself, an
// app, and a model server on this machine.
TEST_F(PeerFaults, RequestsToOzmdItselfOrItsAppsAreRefusedAfterResolution) {
  server_.Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  std::string port = std::to_string(port_);
  struct Case {
    const char* what;
    int ownPort, appPort;  // 0: no app
    bool refusePrivate;
    std::string host;
    bool refused;
  } cases[] = {
      {"a model server here", 1, 0, false, "127.0.0.1", false},
      {"ozmd itself", port_, 0, false, "127.0.0.1", true},
      {"ozmd by name", port_, 0, false, "localhost", true},
      {"ozmd at the unspecified address", port_, 0, false, "0.0.0.0", true},
      {"an app", 1, port_, false, "127.0.0.1", true},
      {"an app at another port", 1, port_ + 1, false, "127.0.0.1", false},
      {"a private one, when those are off", 1, 0, true, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    int app = c.appPort;
    ozmd::setOutboundRules({c.ownPort, [app](int p) { return p == app; }, c.refusePrivate});
    ozmd::OutboundRequest req;
    req.url = "http://" + c.host + ":" + port + "/v1/chat/completions";
    ozmd::OutboundAnswer a = ozmd::sendOutbound(req, [](std::string_view) { return true; });
    if (c.refused) {
      EXPECT_EQ(a.status, 0) << c.what;
      EXPECT_EQ(a.error.rfind("refused: " + c.host + ":" + port + " is ", 0), 0u)
          << c.what << ": " << a.error;
    } else {
      EXPECT_EQ(a.status, 200) << c.what << ": " << a.error;
    }
  }
  ozmd::setOutboundRules({});
}

}  // namespace
