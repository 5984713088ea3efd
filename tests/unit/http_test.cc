#include "net/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/text.h"
#include "fake_peer.h"

namespace ozcli {
namespace {

using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::ScopedEnv;

constexpr const char* kCanary = "canary-7f3a91c2e5";
constexpr const char* kReachHint = "check your connection and the address";

// Exact header names as they went over the wire.
std::vector<std::string> namesSent(const PeerRequest& r, std::string_view lowerName) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (asciiLower(k) == lowerName) out.push_back(k);
  }
  return out;
}

// A peer that answers every connection with bytes of its own choosing, HTTP or not:
// first `head`, then, after holding still for up to `stall` (cut short when the peer
// goes), `rest`; then it closes the connection.
class RawPeer {
 public:
  RawPeer(std::string head, std::string rest = "",
          std::chrono::milliseconds stall = std::chrono::milliseconds(0))
      : head_(std::move(head)), rest_(std::move(rest)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head of the last request received.
  std::string lastRequest() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void serve() {
    for (;;) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        last_ = got;
      }
      (void)!::send(conn, head_.data(), head_.size(), MSG_NOSIGNAL);
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, stall_, [this] { return stopping_; });
      }
      (void)!::send(conn, rest_.data(), rest_.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  std::string head_, rest_;
  std::chrono::milliseconds stall_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::string last_;
};

TEST(HttpStatus, FailedAnswersBecomeErrors) {
  const std::string html = "<html>" + std::string(1994, 'h');
  const std::string longText(600, 'x');
  struct Case {
    int status;
    std::string body;
    std::string msg;
    int code;
  } cases[] = {
      {404, R"({"error":"not found"})", "HTTP 404 not found", 4},
      {403, R"({"error":{"code":"forbidden","message":"no"}})", "HTTP 403 forbidden: no", 3},
      {401, R"({"error":"bad token"})", "HTTP 401 bad token", 3},
      {400, R"({"error":{"code":"bad_request"}})", "HTTP 400 bad_request: ", 1},
      {422, R"({"error":{"message":"too big"}})", "HTTP 422 too big", 1},
      {409, R"({"ERROR":{"Code":"taken","MESSAGE":"name in use"}})", "HTTP 409 taken: name in use",
       1},
      {500, R"({"error":{}})", "HTTP 500 ", 1},
      {500, R"({"error":""})", "HTTP 500 ", 1},
      {500, R"({"error":42})", "HTTP 500 ", 1},
      {500, R"({"error":null})", "HTTP 500 ", 1},
      {500, R"({"error":{"code":5}})", "HTTP 500 ", 1},
      {500, R"({"error":{"code":"c","message":7}})", "HTTP 500 ", 1},
      {500, R"({"other":"x"})", R"(HTTP 500 {"other":"x"})", 1},
      {500, "[1,2]", "HTTP 500 [1,2]", 1},
      {500, "\n  upstream down\t\r\n", "HTTP 500 upstream down", 1},
      {500, "", "HTTP 500 ", 1},
      {502, html, "HTTP 502 " + html.substr(0, 500) + "\u2026", 1},
      {503, R"({"error":")" + longText + R"("})", "HTTP 503 " + longText.substr(0, 500) + "\u2026",
       1},
      {400, R"({"error":{"code":"c","message":")" + longText + R"("}})",
       "HTTP 400 c: " + longText.substr(0, 500) + "\u2026", 1},
      // A redirect without a place to go is not followed.
      {302, "moved", "HTTP 302 moved", 1},
  };
  FakePeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.answer("GET", "/x", c.status, c.body);
    Err e = call("GET", peer.url() + "/x", {}, Body::none(), Into::nothing());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->hint, "");
    // The parts callers act on, apart: the status, the service's code and its text.
    EXPECT_EQ(e->httpStatus, c.status);
    std::string parts =
        e->serviceCode.empty() ? e->serviceText : e->serviceCode + ": " + e->serviceText;
    EXPECT_EQ("HTTP " + std::to_string(c.status) + " " + parts, c.msg);
  }
  Err unreachable = call("GET", "http://127.0.0.1:1/x", {}, Body::none(), Into::nothing());
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(unreachable->httpStatus, 0);
  EXPECT_TRUE(unreachable->serviceCode.empty() && unreachable->serviceText.empty());
  EXPECT_TRUE(cliErr("HTTP 500 x").serviceCode.empty());
  cliErr said("m");
  said.serviceCode = "name_unavailable";
  said.serviceText = "the server is busy";
  EXPECT_TRUE(said.serviceSaid("name_unavailable"));
  EXPECT_TRUE(said.serviceSaid("busy"));
  EXPECT_FALSE(said.serviceSaid("409"));
}

TEST(HttpAnswer, SuccessfulAnswersFillTheResult) {
  FakePeer peer;
  peer.answer("GET", "/empty", 204);
  peer.answer("GET", "/json", 200, R"({"n":12345678901234567,"s":"a"})");
  peer.answer("GET", "/html", 200, "<html>not json</html>");

  json kept = {{"keep", true}};
  EXPECT_FALSE(call("GET", peer.url() + "/empty", {}, Body::none(), Into::value(kept)));
  EXPECT_EQ(kept, json({{"keep", true}}));

  json decoded;
  EXPECT_FALSE(call("GET", peer.url() + "/json", {}, Body::none(), Into::value(decoded)));
  EXPECT_EQ(decoded["n"].get<int64_t>(), 12345678901234567);
  EXPECT_EQ(decoded["s"], "a");

  json notJson = {{"keep", true}};
  Err e = call("GET", peer.url() + "/html", {}, Body::none(), Into::value(notJson));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->msg.starts_with("invalid JSON in answer: ")) << e->msg;
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->hint, "");

  std::string raw = "old";
  EXPECT_FALSE(call("GET", peer.url() + "/html", {}, Body::none(), Into::bytes(raw)));
  EXPECT_EQ(raw, "<html>not json</html>");

  EXPECT_FALSE(call("GET", peer.url() + "/html", {}, Body::none(), Into::nothing()));
}

TEST(HttpAnswer, CutAt64MiB) {
  FakePeer peer;
  peer.on("GET", "/huge", [](const PeerRequest&, PeerAnswer& a) {
    auto sent = std::make_shared<size_t>(0);
    a.contentType = "application/octet-stream";
    a.stream = [sent](std::string& piece) {
      if (*sent >= kMaxAnswerBytes + (1u << 20)) return false;
      piece.assign(1u << 20, 'z');
      *sent += piece.size();
      return true;
    };
  });
  std::string raw;
  EXPECT_FALSE(call("GET", peer.url() + "/huge", {}, Body::none(), Into::bytes(raw)));
  EXPECT_EQ(raw.size(), kMaxAnswerBytes);
  EXPECT_EQ(raw.find_first_not_of('z'), std::string::npos);
}

// What the decoder would quote (the token it stopped in: here the whole answer) stays
// out of the message.
TEST(HttpAnswer, NotJsonGivesAShortError) {
  const std::string filler(1u << 20, 'a');
  struct Case {
    std::string body;
    std::string msg;
  } cases[] = {
      {"<html>" + filler, "unexpected '<' at byte 1"},
      {"\"" + filler, "unterminated string at the end"},
      {"[\"" + filler + "\x01\"]", "control character in a string at byte 1048579"},
      {"{\"a\":\"" + filler + "\xC0\xAF\"}", "invalid UTF-8 in a string at byte 1048583"},
      {"{\"a\":1,}", "unexpected '}' at byte 8"},
      {"[1,2", "expected ',' or ']' at the end"},
      {"{\"a\" 1}", "expected ':' at byte 6"},
      {"01", "unexpected content after the value at byte 2"},
      {"-", "invalid number at the end"},
      {"\"\\ud800\"", "lone surrogate in a string at byte 8"},
      {"", ""},  // empty: nothing to decode
      {std::string(400, '1'), "number overflow parsing '"},
  };
  FakePeer peer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    peer.on("GET", "/a", [&c](const PeerRequest&, PeerAnswer& a) {
      a.contentType = "application/octet-stream";
      a.body = c.body;
    });
    json j = {{"keep", true}};
    Err e = call("GET", peer.url() + "/a", {}, Body::none(), Into::value(j));
    if (c.msg.empty()) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->msg.starts_with("invalid JSON in answer: " + c.msg)) << e->msg;
    EXPECT_LE(e->msg.size(), 300u);
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(j, json({{"keep", true}}));
  }

  // What the check lets through, the decoder takes.
  const std::string good =
      "\xEF\xBB\xBF {\"s\":\"\\ud83d\\ude00 \xC3\xA9 \xF4\x8F\xBF\xBF\","
      "\"n\":[-0.5e+3,0,true,false,null,{},[]]} ";
  peer.answer("GET", "/good", 200, good);
  json j;
  ASSERT_FALSE(call("GET", peer.url() + "/good", {}, Body::none(), Into::value(j)));
  EXPECT_EQ(j["n"][0], -500.0);
  EXPECT_EQ(j["s"], "\xF0\x9F\x98\x80 \xC3\xA9 \xF4\x8F\xBF\xBF");
}

// An answer that ends before it is whole is not taken as the answer.
TEST(HttpTransport, ShortAnswerIsAFailure) {
  struct Case {
    const char* what;
    std::string head;
    std::string reason;
  } cases[] = {
      {"shorter than its Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
       "{\"ok\":true}",
       "transfer closed with 29 bytes remaining to read"},
      {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n",
       "transfer closed with outstanding read data remaining"},
      {"a failure cut off", "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n{\"error\":\"half",
       "transfer closed with 86 bytes remaining to read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawPeer peer(c.head);
    std::string host = peer.url().substr(7);
    std::string raw;
    Err e = call("GET", peer.url() + "/x", {}, Body::none(), Into::bytes(raw));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "cannot reach " + host + ": " + c.reason);
    EXPECT_EQ(e->hint, kReachHint);
    EXPECT_EQ(e->code, 1);

    Answer ans;
    e = fetch("GET", peer.url() + "/x", {}, Body::none(), 1000, ans);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "cannot reach " + host + ": " + c.reason);
  }
}

// Answers come compressed only as gzip, which costs a server next to nothing, and are
// decoded before anyone reads them.
TEST(HttpAnswer, GzipIsAskedForAndDecoded) {
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4b\xcc\x4d\x55\xb2\x52\x4a"
      "\xce\x49\x2d\x4b\x2d\xd2\xcd\x4b\x2d\x2f\x51\xd2\x51\xca\xc9\x2c\x03\x0a\x1a\xd6"
      "\x02\x00\xf1\x09\x1f\x7a\x1f\x00\x00\x00",
      50);
  RawPeer peer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
      "Content-Length: 50\r\n\r\n" +
      gz);
  json got;
  ASSERT_FALSE(call("GET", peer.url() + "/x", {}, Body::none(), Into::value(got)));
  EXPECT_EQ(got, json({{"name", "clever-newt"}, {"live", 1}}));
  std::string head = asciiLower(peer.lastRequest());
  EXPECT_NE(head.find("\r\naccept-encoding: gzip\r\n"), std::string::npos) << head;
}

// A peer that stops sending is given up after the stall limit, not the request limit.
TEST(HttpTransport, StalledPeerIsGivenUp) {
  setStallLimitForTests(std::chrono::seconds(1));
  struct Case {
    const char* what;
    std::string head;
    std::string rest;
  } cases[] = {
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":", "true}"},
      {"before the head", "", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Holds still far longer than the limit, then would send a whole answer.
    RawPeer peer(c.head, c.rest, std::chrono::seconds(10));
    json j;
    Err e = call("GET", peer.url() + "/x", {}, Body::none(), Into::value(j));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "cannot reach " + peer.url().substr(7) + ": nothing received for 1 s");
  }
  setStallLimitForTests(kStallLimit);
}

// With a proxy that cannot be reached, the message names the proxy (without its
// credentials) rather than the host behind it; no_proxy's hosts go direct.
TEST(HttpProxy, UnreachableProxyIsNamed) {
  FakePeer peer;
  peer.answer("GET", "/x", 200, R"({"direct":true})");
  std::string dead = "127.0.0.1:" + std::to_string(testing_support::freePort());
  std::string proxyMsg = "proxy http://" + dead + " could not be reached: connection refused";
  // 0.0.0.0 reaches this machine without counting as loopback.
  std::string target = "http://0.0.0.0:" + std::to_string(peer.port()) + "/x";
  struct Case {
    std::optional<std::string> httpProxy, allProxy, noProxy;
    bool direct;
  } cases[] = {
      {"http://me:" + std::string(kCanary) + "@" + dead, std::nullopt, std::nullopt, false},
      {std::nullopt, "http://" + dead, std::nullopt, false},
      {"http://" + dead, std::nullopt, "10.0.0.0/8, example.com", false},
      {"http://" + dead, std::nullopt, "0.0.0.0", true},
      {"http://" + dead, std::nullopt, "example.com 0.0.0.0/8", true},
      {"http://" + dead, std::nullopt, "*", true},
      {std::nullopt, std::nullopt, std::nullopt, true},
  };
  ScopedEnv upper("HTTP_PROXY", std::nullopt), upperAll("ALL_PROXY", std::nullopt),
      upperNo("NO_PROXY", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.httpProxy.value_or("-") + " " + c.allProxy.value_or("-") + " " +
                 c.noProxy.value_or("-"));
    ScopedEnv h("http_proxy", c.httpProxy), a("all_proxy", c.allProxy), n("no_proxy", c.noProxy);
    json j;
    Err e = call("GET", target, {}, Body::none(), Into::value(j));
    if (c.direct) {
      EXPECT_FALSE(e) << e->msg;
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, proxyMsg);
    EXPECT_NE(e->hint.find("no_proxy"), std::string::npos) << e->hint;
    EXPECT_EQ(e->code, 1);
  }

  // This machine's own addresses never go through a proxy.
  ScopedEnv h("http_proxy", "http://" + dead);
  EXPECT_FALSE(call("GET", peer.url() + "/x", {}, Body::none(), Into::nothing()));
  EXPECT_FALSE(call("GET", peer.url("localhost") + "/x", {}, Body::none(), Into::nothing()));
}

TEST(HttpRequest, HeadersAndBodies) {
  const std::string big(2u << 20, 'b');  // large enough for curl to ask "Expect: 100-continue"
  struct Case {
    const char* what;
    const char* method;
    Headers headers;
    Body body;
    std::string wantBody;
    std::string wantContentType;
    std::string wantUserAgent;
  } cases[] = {
      {"raw bytes",
       "PUT",
       {},
       Body::raw("not json\x01"),
       "not json\x01",
       "application/json",
       "ozm-cli/0.1.0"},
      {"value",
       "POST",
       {},
       Body::of(json{{"b", 1}, {"a", "<&>"}}),
       R"({"a":"\u003c\u0026\u003e","b":1})",
       "application/json",
       "ozm-cli/0.1.0"},
      {"no body", "GET", {}, Body::none(), "", "", "ozm-cli/0.1.0"},
      {"post without body", "POST", {}, Body::none(), "", "", "ozm-cli/0.1.0"},
      {"delete", "DELETE", {}, Body::none(), "", "", "ozm-cli/0.1.0"},
      {"patch", "PATCH", {}, Body::raw("{}"), "{}", "application/json", "ozm-cli/0.1.0"},
      {"big body", "POST", {}, Body::raw(big), big, "application/json", "ozm-cli/0.1.0"},
      {"caller's user agent", "GET", {{"user-agent", "other/2"}}, Body::none(), "", "", "other/2"},
      {"caller's content type",
       "POST",
       {{"content-type", "text/plain"}},
       Body::raw("t"),
       "t",
       "text/plain",
       "ozm-cli/0.1.0"},
  };
  FakePeer peer;
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) peer.answer(m, "/r", 200, "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = peer.requests().size();
    ASSERT_FALSE(call(c.method, peer.url() + "/r", c.headers, c.body, Into::nothing()));
    auto all = peer.requests();
    ASSERT_EQ(all.size(), before + 1);
    const PeerRequest& r = all.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.wantBody);
    EXPECT_EQ(r.header("Content-Type"), c.wantContentType);
    EXPECT_EQ(namesSent(r, "user-agent").size(), 1u);
    EXPECT_EQ(r.header("User-Agent"), c.wantUserAgent);
    EXPECT_FALSE(r.hasHeader("Expect"));
  }
}

TEST(HttpRequest, HeaderNamesAreCanonical) {
  FakePeer peer;
  peer.answer("GET", "/r", 204);
  Headers h = {
      {"authorization", std::string("Bearer ") + kCanary}, {"x-api-key", "k"}, {"X-TRACE-id", "t"}};
  ASSERT_FALSE(call("GET", peer.url() + "/r", h, Body::none(), Into::nothing()));
  const PeerRequest r = peer.requests().at(0);
  EXPECT_EQ(namesSent(r, "authorization"), std::vector<std::string>{"Authorization"});
  EXPECT_EQ(namesSent(r, "x-api-key"), std::vector<std::string>{"X-Api-Key"});
  EXPECT_EQ(namesSent(r, "x-trace-id"), std::vector<std::string>{"X-Trace-Id"});
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kCanary);
}

TEST(HttpRequest, HeadSendsNoBody) {
  FakePeer peer;
  peer.answer("GET", "/r", 200, R"({"a":1})");
  json j = {{"keep", true}};
  ASSERT_FALSE(call("HEAD", peer.url() + "/r", {}, Body::none(), Into::value(j)));
  EXPECT_EQ(peer.requests().at(0).method, "HEAD");
  EXPECT_EQ(j, json({{"keep", true}}));
}

TEST(HttpTransport, RefusedConnection) {
  int port = testing_support::freePort();
  Headers h = {{"Authorization", std::string("Bearer ") + kCanary}};
  Err e = call("GET", "http://127.0.0.1:" + std::to_string(port) + "/v0.1/x", h, Body::none(),
               Into::nothing());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(e->hint, kReachHint);
  EXPECT_EQ(e->code, 1);
}

TEST(HttpTransport, RefusedBeforeSending) {
  std::string bearer = std::string("Bearer ") + kCanary;
  struct Case {
    const char* method;
    std::string address;
    Headers headers;
    std::string msg;
    std::string hint;
  } cases[] = {
      {"GET", "http://exa mple.com/x", {}, "parse \"http://exa mple.com/x\": ", ""},
      {"GET", "://nothing", {}, "parse \"://nothing\": missing protocol scheme", ""},
      {"GET",
       "http://127.0.0.1/\n",
       {},
       "parse \"http://127.0.0.1/\\n\": invalid control character in URL",
       ""},
      {"GET",
       std::string("http://me:") + kCanary + "@exa mple/",
       {},
       "parse \"http://me:xxxxx@exa mple/\": ",
       ""},
      {"GE T", "http://127.0.0.1:1/x", {}, "invalid method \"GE T\"", ""},
      {"GET",
       "ftp://127.0.0.1:1/x",
       {},
       "cannot reach 127.0.0.1:1: unsupported protocol scheme \"ftp\"",
       kReachHint},
      {"GET",
       "http://127.0.0.1:1/x",
       {{"authorization", bearer + "\r\nX-Evil: 1"}},
       "cannot reach 127.0.0.1:1: invalid header field value for \"Authorization\"",
       kReachHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Headers h = c.headers;
    h.emplace("Cookie", kCanary);
    Err e = call(c.method, c.address, h, Body::none(), Into::nothing());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->msg.starts_with(c.msg)) << e->msg;
    EXPECT_EQ(e->hint, c.hint);
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(e->msg.find(kCanary), std::string::npos);
  }
}

class HttpConnection : public ::testing::TestWithParam<FakePeer::Scheme> {};

TEST_P(HttpConnection, ReusedAcrossRequests) {
  FakePeer peer(GetParam());
  ScopedEnv file("SSL_CERT_FILE", peer.caFile().empty()
                                      ? std::nullopt
                                      : std::optional<std::string>(peer.caFile().string()));
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  peer.answer("GET", "/a", 200, R"({"ok":true})");
  peer.answer("POST", "/b", 204);
  json j;
  ASSERT_FALSE(call("GET", peer.url() + "/a", {}, Body::none(), Into::value(j)));
  ASSERT_FALSE(call("POST", peer.url() + "/b", {}, Body::of(json{{"x", 1}}), Into::nothing()));
  ASSERT_FALSE(call("GET", peer.url() + "/a", {}, Body::none(), Into::value(j)));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[0].remotePort, reqs[2].remotePort);
  EXPECT_EQ(j, json({{"ok", true}}));
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpConnection,
                         ::testing::Values(FakePeer::Scheme::Http, FakePeer::Scheme::Https),
                         [](const ::testing::TestParamInfo<FakePeer::Scheme>& p) {
                           return p.param == FakePeer::Scheme::Http ? "Http" : "Https";
                         });

TEST(HttpTls, UntrustedCertificateIsRefused) {
  FakePeer peer(FakePeer::Scheme::Https);
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  peer.answer("GET", "/a", 204);
  Err e = call("GET", peer.url() + "/a", {}, Body::none(), Into::nothing());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->msg.starts_with("cannot reach 127.0.0.1:" + std::to_string(peer.port()) + ": "))
      << e->msg;
  EXPECT_NE(e->msg.find("certificate"), std::string::npos) << e->msg;
  EXPECT_EQ(e->hint, kReachHint);
  EXPECT_TRUE(peer.requests().empty());

  // Trusted for the name it was made for, also under its other name.
  ScopedEnv trust("SSL_CERT_FILE", peer.caFile().string());
  EXPECT_FALSE(call("GET", peer.url("localhost") + "/a", {}, Body::none(), Into::nothing()));
}

TEST(HttpRedirect, CredentialStaysWithItsOrigin) {
  enum Target { Same, SameHostOtherPort, OtherNameSamePort, OtherHost, BackViaOther };
  struct Case {
    const char* what;
    int status;
    const char* method;
    Target target;
    bool keepsAuth;
    const char* landMethod;
    bool landBody;
  } cases[] = {
      {"same origin", 302, "GET", Same, true, "GET", false},
      {"other port", 302, "GET", SameHostOtherPort, false, "GET", false},
      {"other host name", 301, "GET", OtherNameSamePort, false, "GET", false},
      {"other host and port", 307, "GET", OtherHost, false, "GET", false},
      {"back to the first origin", 302, "GET", BackViaOther, false, "GET", false},
      {"303 keeps GET", 303, "GET", Same, true, "GET", false},
      {"307 keeps POST and body", 307, "POST", Same, true, "POST", true},
      {"308 keeps PUT and body", 308, "PUT", Same, true, "PUT", true},
  };
  FakePeer a, b;
  auto land = [](const PeerRequest&, PeerAnswer& r) { r.body = R"({"landed":true})"; };
  for (const char* m : {"GET", "POST", "PUT"}) {
    a.on(m, "/land", land);
    b.on(m, "/land", land);
  }
  b.on("GET", "/bounce", [&a](const PeerRequest&, PeerAnswer& r) {
    r.status = 302;
    r.headers = {{"Location", a.url() + "/land"}};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string location = c.target == Same                ? "/land"
                           : c.target == SameHostOtherPort ? b.url() + "/land"
                           : c.target == OtherNameSamePort ? a.url("localhost") + "/land"
                           : c.target == OtherHost         ? b.url("localhost") + "/land"
                                                           : b.url() + "/bounce";
    a.on(c.method, "/go", [&](const PeerRequest&, PeerAnswer& r) {
      r.status = c.status;
      r.headers = {{"Location", location}};
    });
    size_t beforeA = a.requests().size(), beforeB = b.requests().size();
    json j;
    Headers h = {{"Authorization", std::string("Bearer ") + kCanary}};
    Body body = std::string_view(c.method) == "GET" ? Body::none() : Body::raw("payload");
    ASSERT_FALSE(call(c.method, a.url() + "/go", h, body, Into::value(j)));
    EXPECT_EQ(j, json({{"landed", true}}));

    std::vector<PeerRequest> seen;
    auto ra = a.requests(), rb = b.requests();
    seen.insert(seen.end(), ra.begin() + static_cast<long>(beforeA), ra.end());
    seen.insert(seen.end(), rb.begin() + static_cast<long>(beforeB), rb.end());
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/go");
    EXPECT_TRUE(seen[0].hasHeader("Authorization"));
    const PeerRequest* landed = nullptr;
    for (const auto& r : seen) {
      if (r.path == "/land") landed = &r;
      if (r.path != "/go") {
        EXPECT_EQ(r.hasHeader("Authorization"), c.keepsAuth) << r.path;
      }
    }
    ASSERT_NE(landed, nullptr);
    EXPECT_EQ(landed->method, c.landMethod);
    EXPECT_EQ(landed->body, c.landBody ? "payload" : "");
    EXPECT_EQ(landed->hasHeader("Content-Type"), c.landBody);
  }
}

// A write is followed only to its own origin and only as itself; nothing at all goes
// from https to plain http.
TEST(HttpRedirect, WritesStayWhereTheyWereSent) {
  FakePeer a, b;
  FakePeer tls(FakePeer::Scheme::Https);
  ScopedEnv trust("SSL_CERT_FILE", tls.caFile().string());
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    a.answer(m, "/land", 200, R"({"landed":true})");
    b.answer(m, "/land", 200, R"({"landed":true})");
  }
  struct Case {
    const char* what;
    FakePeer* from;
    int status;
    const char* method;
    std::string location;
    std::string msg;
  } cases[] = {
      {"307 to another origin", &a, 307, "POST", b.url("localhost") + "/land",
       "HTTP 307 redirect of POST to " + b.url("localhost") +
           "/land not followed: it leads to another origin"},
      {"308 to another port", &a, 308, "PUT", b.url() + "/land",
       "HTTP 308 redirect of PUT to " + b.url() + "/land not followed: it leads to another origin"},
      {"303 would turn POST into GET", &a, 303, "POST", "/land",
       "HTTP 303 redirect of POST to " + a.url() +
           "/land not followed: it would be sent again as a GET"},
      {"302 would turn DELETE into GET", &a, 302, "DELETE", "/land",
       "HTTP 302 redirect of DELETE to " + a.url() +
           "/land not followed: it would be sent again as a GET"},
      {"301 would turn PATCH into GET", &a, 301, "PATCH", "/land",
       "HTTP 301 redirect of PATCH to " + a.url() +
           "/land not followed: it would be sent again as a GET"},
      {"https to http, GET", &tls, 302, "GET", b.url() + "/land",
       "HTTP 302 redirect to " + b.url() + "/land not followed: it leaves https for plain http"},
      {"https to http, POST", &tls, 307, "POST", b.url() + "/land",
       "HTTP 307 redirect to " + b.url() + "/land not followed: it leaves https for plain http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.from->on(c.method, "/go", [&c](const PeerRequest&, PeerAnswer& r) {
      r.status = c.status;
      r.headers = {{"Location", c.location}};
    });
    size_t landed = a.requests().size() + b.requests().size();
    json j;
    Body body = std::string_view(c.method) == "GET" ? Body::none()
                                                    : Body::raw(std::string("payload ") + kCanary);
    Err e = call(c.method, c.from->url() + "/go", {}, body, Into::value(j));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->code, 1);
    EXPECT_EQ(e->hint, "");
    size_t goes = c.from == &a ? 1 : 0;
    EXPECT_EQ(a.requests().size() + b.requests().size(), landed + goes);
  }
}

TEST(HttpRedirect, StopsAfterTenRedirects) {
  FakePeer peer;
  peer.on("GET", "/loop", [](const PeerRequest&, PeerAnswer& r) {
    r.status = 302;
    r.headers = {{"Location", "/loop"}};
  });
  Err e = call("GET", peer.url() + "/loop", {}, Body::none(), Into::nothing());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "cannot reach 127.0.0.1:" + std::to_string(peer.port()) +
                        ": stopped after 10 redirects");
  EXPECT_EQ(peer.requests().size(), 11u);
}

TEST(HttpFetch, StatusAndCappedBody) {
  FakePeer peer;
  peer.answer("GET", "/file", 200, "0123456789");
  peer.answer("POST", "/file", 200, "ok");
  struct Case {
    size_t max;
    std::string body;
    bool truncated;
  } cases[] = {
      {4, "0123", true}, {10, "0123456789", false}, {11, "0123456789", false}, {0, "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    Answer ans;
    ASSERT_FALSE(fetch("GET", peer.url() + "/file", {}, Body::none(), c.max, ans));
    EXPECT_EQ(ans.status, 200);
    EXPECT_EQ(ans.body, c.body);
    EXPECT_EQ(ans.truncated, c.truncated);
  }

  Answer missing;
  ASSERT_FALSE(fetch("GET", peer.url() + "/nothing", {}, Body::none(), 100, missing));
  EXPECT_EQ(missing.status, 404);

  // Only what the caller names goes out.
  Answer posted;
  ASSERT_FALSE(fetch("POST", peer.url() + "/file", {{"user-agent", "zorbu-cli/0.1.0"}},
                     Body::raw("x"), 100, posted));
  const PeerRequest r = peer.requests("POST", "/file").at(0);
  EXPECT_EQ(r.header("User-Agent"), "zorbu-cli/0.1.0");
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  EXPECT_EQ(r.body, "x");

  int port = testing_support::freePort();
  Answer none;
  Err e =
      fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/f", {}, Body::none(), 10, none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "cannot reach 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// What a sink saw: whether and when it was started, and the pieces in order.
struct Recorded {
  int starts = 0;
  bool startedBeforeData = true;
  std::string data;
  size_t pieces = 0;
  Sink sink() {
    return Sink{[this]() -> Err {
                  ++starts;
                  return std::nullopt;
                },
                [this](std::string_view piece) -> Err {
                  if (starts == 0) startedBeforeData = false;
                  data.append(piece);
                  ++pieces;
                  return std::nullopt;
                }};
  }
};

TEST(HttpStream, GoodAnswersArePassedOnPieceByPiece) {
  FakePeer peer;
  const size_t kPiece = 256u << 10;
  peer.on("GET", "/big", [&](const PeerRequest&, PeerAnswer& a) {
    auto sent = std::make_shared<int>(0);
    a.contentType = "application/octet-stream";
    a.stream = [sent, kPiece](std::string& piece) {
      if (*sent == 8) return false;
      piece.assign(kPiece, static_cast<char>('a' + (*sent)++));
      return true;
    };
  });
  peer.answer("GET", "/empty", 204);
  peer.on("GET", "/moved", [&](const PeerRequest&, PeerAnswer& a) {
    a.status = 302;
    a.headers = {{"Location", "/empty"}};
    a.body = "moved along";
  });

  Recorded big;
  long status = 0;
  ASSERT_FALSE(
      stream("GET", peer.url() + "/big", {{"User-Agent", "zorbu-cli/0.1.0"}}, big.sink(), status));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(big.starts, 1);
  EXPECT_TRUE(big.startedBeforeData);
  ASSERT_EQ(big.data.size(), 8 * kPiece);
  EXPECT_EQ(big.data.front(), 'a');
  EXPECT_EQ(big.data.back(), 'h');
  EXPECT_GT(big.pieces, 1u) << "handed over as it arrives, not at the end";
  const PeerRequest r = peer.requests("GET", "/big").at(0);
  EXPECT_EQ(r.header("User-Agent"), "zorbu-cli/0.1.0") << "only what the caller names";

  // An empty body still starts the sink (a download makes its empty file); a redirect's
  // own body is not the answer.
  for (const char* path : {"/empty", "/moved"}) {
    Recorded empty;
    ASSERT_FALSE(stream("GET", peer.url() + path, {}, empty.sink(), status)) << path;
    EXPECT_EQ(status, 204) << path;
    EXPECT_EQ(empty.starts, 1) << path;
    EXPECT_EQ(empty.data, "") << path;
  }
}

TEST(HttpStream, FailedAnswersNeverReachTheSink) {
  FakePeer peer;
  peer.answer("GET", "/gone", 404, R"({"error":"no such file"})");
  peer.answer("GET", "/locked", 401, "no");
  for (const char* path : {"/gone", "/locked"}) {
    Recorded rec;
    long status = 0;
    ASSERT_FALSE(stream("GET", peer.url() + path, {}, rec.sink(), status)) << path;
    EXPECT_NE(status, 200) << path;
    EXPECT_EQ(rec.starts, 0) << path;
    EXPECT_EQ(rec.data, "") << path;
  }
}

TEST(HttpStream, ASinkErrorEndsTheTransfer) {
  FakePeer peer;
  peer.on("GET", "/big", [&](const PeerRequest&, PeerAnswer& a) {
    auto sent = std::make_shared<int>(0);
    a.contentType = "application/octet-stream";
    a.stream = [sent](std::string& piece) {
      if (*sent == 64) return false;
      ++*sent;
      piece.assign(1u << 20, 'x');
      return true;
    };
  });
  size_t got = 0;
  Sink full{nullptr, [&](std::string_view piece) -> Err {
              got += piece.size();
              if (got > (1u << 20)) return plainErr("write out.bin: no space left on device");
              return std::nullopt;
            }};
  long status = 0;
  Err e = stream("GET", peer.url() + "/big", {}, full, status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "write out.bin: no space left on device");
  EXPECT_LT(got, 64u << 20) << "stopped at the failure";

  Sink refused{[]() -> Err { return plainErr("open out.bin: permission denied"); }, nullptr};
  e = stream("GET", peer.url() + "/big", {}, refused, status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "open out.bin: permission denied");
}

TEST(HttpStream, TransportFailuresNameMethodAndAddress) {
  int port = testing_support::freePort();
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/files/work/a%20b";
  Recorded rec;
  long status = 0;
  Err e = stream("GET", address, {{"Authorization", std::string("Bearer ") + kCanary}}, rec.sink(),
                 status);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "GET \"" + address + "\": connection refused");
  EXPECT_EQ(e->hint, kReachHint);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->msg.find(kCanary), std::string::npos);
  EXPECT_EQ(rec.starts, 0);
}

}  // namespace
}  // namespace ozcli
