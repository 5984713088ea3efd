#include "net/http.h"

#include <gtest/gtest.h>

#include <memory>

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
  }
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
      {"other host and port", 307, "POST", OtherHost, false, "POST", true},
      {"back to the first origin", 302, "GET", BackViaOther, false, "GET", false},
      {"303 turns POST into GET", 303, "POST", Same, true, "GET", false},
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
