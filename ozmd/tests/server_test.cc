// The HTTP side: limits that hold before a request reaches the service, connection
// handling under slow clients, and the headers on every answer.
#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "cli/encoding.h"
#include "http/connections.h"
#include "process.h"
#include "raw_client.h"
#include "sites/service.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Raw;

// A service and its HTTP server on a free port, stopped on destruction.
class Running {
 public:
  explicit Running(ozmd::ServerTuning tuning = {}, std::function<int64_t()> now = {}) {
    std::string error;
    server_ = ozmd::HttpServer::bind("127.0.0.1", 0, error, tuning);
    if (!server_) throw std::runtime_error(error);
    ozmd::Config cfg;
    cfg.now = std::move(now);
    cfg.port = server_->port();
    cfg.base = "http://127.0.0.1:" + std::to_string(cfg.port);
    service_ = ozmd::Service::open(dir_.path(), cfg, error);
    if (!service_) throw std::runtime_error(error);
    thread_ = std::thread([this] { server_->run(*service_); });
  }
  ~Running() {
    server_->stop();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  int port() const { return server_->port(); }
  // The bound on every wait is generous: it is only reached when the server hangs.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_connection_timeout(20, 0);
    c.set_read_timeout(20, 0);
    return c;
  }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<ozmd::HttpServer> server_;
  std::unique_ptr<ozmd::Service> service_;
  std::thread thread_;
};

int status(const std::string& answer) {
  return answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3)) : 0;
}

const std::string kGet = "GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class Http : public ::testing::Test {
 protected:
  httplib::Client client() { return running_.client(); }
  int port() const { return running_.port(); }

  Running running_;
};

TEST_F(Http, RefusesBodiesOverTheRequestLimitWithAJSONError) {
  std::string files = R"({"source":{"files":{"index.html":")";
  std::string body = files + std::string(ozcli::kMaxRequestBytes, 'x') + "\"}}}";
  auto res = client().Post("/v0.1/deploy", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_NE(res->body.find("\"error\""), std::string::npos) << res->body;

  // Still answering, and nothing was made.
  auto doc = client().Get("/v0.1/apps/anything");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 404);
  auto small = client().Post("/v0.1/deploy", files + "hi\"}}}", "application/json");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200) << small->body;
}

TEST_F(Http, RefusesHeadsThatCouldBeReadTwoWays) {
  const std::string post = "POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {post + "Content-Length: 2, 3\r\n\r\n{}", 400},
      {post + "Content-Length: +2\r\n\r\n{}", 400},
      {post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a" + std::string(1, '\0') +
           "b\r\n\r\n",
       400},
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\n\r\n", 400},
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " +
           std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      // The same length twice, and a tab in a value, are one reading.
      {"GET /.well-known/ozm.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
       "Content-Length: 0, 0\r\nX-A: a\tb\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    std::string shown = c.head.substr(0, 120);
    SCOPED_TRACE(shown);
    Raw raw(port());
    ASSERT_TRUE(raw.send(c.head));
    std::string answer = raw.answer();
    EXPECT_EQ(status(answer), c.status) << answer;
    if (c.status != 200) {
      EXPECT_NE(answer.find("\"error\""), std::string::npos) << answer;
      EXPECT_TRUE(raw.closedByServer());
    }
  }
}

TEST_F(Http, RoutesByHostHeaderAndRefusesOverlongPaths) {
  auto made =
      client().Post("/v0.1/deploy", R"({"name":"hi","source":{"files":{"index.html":"page"}}})",
                    "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  std::string host = "hi.localhost:" + std::to_string(port());
  auto page = client().Get("/", {{"Host", host}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "page");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto head = client().Head("/", {{"Host", host}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);

  auto overlong = client().Get("/" + std::string(5000, 'a'));
  ASSERT_TRUE(overlong);
  EXPECT_EQ(overlong->status, 414);
}

// ozmd's own answers (pages, API answers and errors, whoever made them) forbid content
// sniffing, and its own HTML pages forbid framing; an app's files are the app's business.
TEST_F(Http, OwnAnswersRefuseSniffingAndOwnPagesRefuseFraming) {
  auto made =
      client().Post("/v0.1/deploy", R"({"name":"hi","source":{"files":{"index.html":"page"}}})",
                    "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  const std::string api = "127.0.0.1:" + std::to_string(port());
  const std::string site = "hi.localhost:" + std::to_string(port());
  struct Case {
    std::string name, method, path, host;
    int status;
    bool ownPage;  // framing refused
  } cases[] = {
      {"home", "GET", "/", api, 200, true},
      {"agent link page", "GET", "/agent", api, 200, true},
      {"claim page, unknown code", "GET", "/claim/nothing", api, 404, true},
      {"API answer", "GET", "/.well-known/ozm.json", api, 200, false},
      {"API 404", "GET", "/nope", api, 404, false},
      {"overlong path", "GET", "/" + std::string(5000, 'a'), api, 414, false},
      {"method httplib does not know", "TRACE", "/", api, 400, false},
      {"site 404 page", "GET", "/missing.html", site, 404, true},
      {"site without an app", "GET", "/", "nobody.localhost", 404, true},
      {"site file", "GET", "/", site, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = {{"Host", c.host}};
    auto res = client().send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // Once: a repeated header is one a browser may read as a list.
    EXPECT_EQ(res->headers.count("X-Content-Type-Options"), 1u);
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), c.ownPage ? "DENY" : "");
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              c.ownPage ? "frame-ancestors 'none'" : "");
    // The site file is HTML too: framing is left to the app, not refused for HTML.
    bool html = c.ownPage || c.name == "site file";
    EXPECT_EQ(res->get_header_value("Content-Type") == "text/html; charset=utf-8", html);
  }
}

// A client on a new connection, and one on a kept connection, are answered, a few times.
void expectNewAndKeptClientsServed(const Running& running) {
  auto kept = running.client();
  kept.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto fresh = running.client().Get("/.well-known/ozm.json");
    ASSERT_TRUE(fresh) << httplib::to_string(fresh.error());
    EXPECT_EQ(fresh->status, 200);
    auto again = kept.Get("/.well-known/ozm.json");
    ASSERT_TRUE(again) << httplib::to_string(again.error());
    EXPECT_EQ(again->status, 200);
  }
}

// More clients that hold a connection without finishing a request than there are
// workers and queue places: a normal client is still answered, on a new connection and
// on a kept one. Were heads read by workers, it would wait out the minute-long head
// timeout and its own 20 s bound would end it first.
TEST(HttpSlowClients, DoNotHoldTheWorkers) {
  ozmd::ServerTuning tuning;
  tuning.workers = 2;
  tuning.queue = 2;
  tuning.idle = 60s;
  tuning.head = 60s;
  Running running(tuning);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 60; ++i) {
    slow.push_back(std::make_unique<Raw>(running.port()));
    ASSERT_TRUE(slow.back()->send(i % 4 == 0 ? "" : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-"));
  }
  ASSERT_NO_FATAL_FAILURE(expectNewAndKeptClientsServed(running));
}

// With the one worker busy and the one queue place taken, the next whole request is
// answered 503 at once; the queued one is answered once the worker is free.
TEST(HttpSlowClients, AFullQueueAnswers503) {
  ozmd::ServerTuning tuning;
  tuning.workers = 1;
  tuning.queue = 1;
  Running running(tuning);
  const std::string body = R"({"source":{"files":{"index.html":"hi"}}})";
  Raw busy(running.port());
  ASSERT_TRUE(
      busy.send("POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n"));
  // The worker has the request once it asks for the body.
  ASSERT_EQ(status(busy.answer()), 100);

  // Which of the two takes the queue place depends on which head the server reads first.
  Raw first(running.port()), second(running.port());
  ASSERT_TRUE(first.send(kGet));
  ASSERT_TRUE(second.send(kGet));
  pollfd fds[] = {{first.fd(), POLLIN, 0}, {second.fd(), POLLIN, 0}};
  ASSERT_GT(poll(fds, 2, 20000), 0);
  bool firstRefused = fds[0].revents != 0;
  Raw& refused = firstRefused ? first : second;
  Raw& queued = firstRefused ? second : first;
  std::string no = refused.answer();
  EXPECT_EQ(status(no), 503) << no;
  EXPECT_NE(no.find("\r\nRetry-After: 1\r\n"), std::string::npos) << no;
  EXPECT_NE(no.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << no;
  EXPECT_NE(no.find(R"("code":"busy")"), std::string::npos) << no;
  EXPECT_TRUE(refused.closedByServer());

  ASSERT_TRUE(busy.send(body));
  std::string deployed = busy.answer();
  EXPECT_EQ(status(deployed), 200) << deployed;
  std::string waited = queued.answer();
  EXPECT_EQ(status(waited), 200) << waited;
}

// Connections that never finish a request are ended: a silent one is closed, one that
// stopped within its head gets 408, one whose head does not end gets 431, and a kept
// one is closed once idle. Each answers first when it can.
TEST(HttpSlowClients, EndsConnectionsThatDoNotFinishARequest) {
  ozmd::ServerTuning tuning;
  tuning.idle = 200ms;
  tuning.head = 300ms;
  Running running(tuning);
  struct Case {
    std::string name, sent;
    int status;  // of the last answer, 0 for none
  } cases[] = {
      {"silent", "", 0},
      {"blank lines only", "\r\n\r\n", 0},
      {"head stops", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 408},
      {"head does not end", "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'x'), 431},
      {"kept after an answer", kGet, 200},
      {"two requests in one write, then silence", kGet + kGet, 200},
      {"a version it does not speak", "GET / HTTP/3.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(running.port());
    ASSERT_TRUE(raw.send(c.sent));
    int answers = c.name.starts_with("two") ? 2 : c.status != 0 ? 1 : 0;
    for (int i = 0; i < answers; ++i) {
      std::string answer = raw.answer();
      EXPECT_EQ(status(answer), c.status) << answer;
      if (c.status >= 400) {
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find(R"("error")"), std::string::npos) << answer;
      }
    }
    EXPECT_TRUE(raw.closedByServer());
  }
}

// A client that starts HTTP/2 without asking is told, in HTTP/2, to use HTTP/1.1 (GOAWAY
// with HTTP_1_1_REQUIRED), rather than met with a silent close.
TEST_F(Http, AnHttp2ClientIsToldToUseHttp11) {
  Raw h2(port());
  ASSERT_TRUE(h2.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      std::string("\0\0\0\4\0\0\0\0\0", 9)));
  const std::string frames(
      "\0\0\0\4\0\0\0\0\0"
      "\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x0d",
      26);
  EXPECT_EQ(h2.bytes(26), frames);
  EXPECT_TRUE(h2.closedByServer());
}

// A POST whose body is declared, of which only a first byte comes.
std::string bodyBegun(size_t declared) {
  return "POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(declared) + "\r\n\r\n{";
}

// Clients that send a body a byte now and then. Small bodies are read with the head, so
// they hold no worker: a normal client is answered, and a slow body that ends is answered
// too. Of large ones, which workers read, a quarter of the workers stay free.
TEST(HttpSlowBodies, LeaveWorkersForTheRest) {
  ozmd::ServerTuning tuning;
  tuning.workers = 4;  // at most three read a large body
  tuning.queue = 8;
  tuning.body = 60s;
  tuning.stall = 60s;
  tuning.rateGrace = 60s;
  Running running(tuning);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Raw>(running.port()));
    ASSERT_TRUE(slow.back()->send(bodyBegun(1000)));
  }
  for (int i = 0; i < 5; ++i) {
    slow.push_back(std::make_unique<Raw>(running.port()));
    ASSERT_TRUE(slow.back()->send(bodyBegun(1 << 20)));
  }
  ASSERT_NO_FATAL_FAILURE(expectNewAndKeptClientsServed(running));
  // The first slow body ends: it is answered (a deploy of no files is refused).
  ASSERT_TRUE(slow.front()->send(std::string(999, ' ')));
  EXPECT_EQ(status(slow.front()->answer()), 400);
}

// A large body that stops coming ends with 408 once its grace is over, and frees the
// worker; one that comes at pace is read.
TEST(HttpSlowBodies, TooSlowIsEnded) {
  ozmd::ServerTuning tuning;
  tuning.rateGrace = 300ms;
  tuning.minRate = 1000;
  Running running(tuning);
  Raw stalled(running.port());
  ASSERT_TRUE(stalled.send(bodyBegun(100000)));
  std::string answer = stalled.answer();
  EXPECT_EQ(status(answer), 408) << answer;
  EXPECT_NE(answer.find("came too slowly"), std::string::npos) << answer;
  EXPECT_TRUE(stalled.closedByServer());

  const std::string files =
      R"({"source":{"files":{"index.html":")" + std::string(99000, 'x') + R"("}}})";
  Raw paced(running.port());
  ASSERT_TRUE(
      paced.send("POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: " +
                 std::to_string(files.size()) + "\r\n\r\n"));
  for (size_t at = 0; at < files.size(); at += 20000) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(paced.send(std::string_view(files).substr(at, 20000)));
  }
  answer = paced.answer();
  EXPECT_EQ(status(answer), 200) << answer.substr(0, 300);
}

// One address holds at most so many connections, and so many bodies on workers; another
// address is served all the while.
TEST(HttpSlowBodies, EachAddressHasItsShare) {
  ozmd::ServerTuning tuning;
  tuning.perAddress = 4;
  tuning.bodiesPerAddress = 1;
  tuning.rateGrace = 60s;
  Running running(tuning);
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(running.port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->send(i == 0 ? bodyBegun(1 << 20) : ""));
  }
  Raw fifth(running.port(), "127.0.0.2");
  std::string no = fifth.answer();
  EXPECT_EQ(status(no), 503) << no;
  EXPECT_NE(no.find("too many connections from this address"), std::string::npos) << no;
  EXPECT_TRUE(fifth.closedByServer());

  // A second large body from the same address, on a connection it already had.
  ASSERT_TRUE(held[1]->send(bodyBegun(1 << 20)));
  no = held[1]->answer();
  EXPECT_EQ(status(no), 503) << no;
  EXPECT_NE(no.find("too many requests with a body"), std::string::npos) << no;

  Raw other(running.port());
  ASSERT_TRUE(other.send(kGet));
  EXPECT_EQ(status(other.answer()), 200);
  // Once the address's connections close, it is served again.
  held.clear();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    Raw tryAgain(running.port(), "127.0.0.2");
    ASSERT_TRUE(tryAgain.send(kGet));
    served = status(tryAgain.answer()) == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

// A connection moves between the reader and the workers between requests: bytes that
// came with one request's body belong to the next request and must not be lost.
TEST_F(Http, KeepsPipelinedRequestsInOrder) {
  const std::string body = R"({"name":"pipe","source":{"files":{"index.html":"piped"}}})";
  Raw raw(port());
  ASSERT_TRUE(
      raw.send("POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body +
               "GET / HTTP/1.1\r\nHost: pipe.localhost\r\n\r\n" + kGet));
  std::string deployed = raw.answer();
  EXPECT_EQ(status(deployed), 200) << deployed;
  std::string page = raw.answer();
  EXPECT_EQ(status(page), 200) << page;
  EXPECT_TRUE(page.ends_with("\r\n\r\npiped")) << page;
  std::string limits = raw.answer();
  EXPECT_EQ(status(limits), 200) << limits;
  EXPECT_NE(limits.find("application/json"), std::string::npos) << limits;
}

// ---- a site's files as a web server serves them -------------------------------------

// A header's value in a raw answer's head; "" when absent.
std::string header(const std::string& answer, const std::string& name) {
  size_t end = answer.find("\r\n\r\n");
  size_t at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > end) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string bodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A deploy over a megabyte is handled on the server's low-priority lane; then a file
// larger than a socket's buffer, its HEAD and a small page on the same kept connection,
// each answer's head sent together with the start of its body.
TEST_F(Http, LargeDeployAndItsFilesOnOneKeptConnection) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
  const std::string body =
      nlohmann::json{{"name", "large"},
                     {"source", {{"files", {{"index.html", "<p>small</p>"}, {"big.txt", big}}}}}}
          .dump();
  Raw raw(port());
  ASSERT_TRUE(
      raw.send("POST /v0.1/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string deployed = raw.answer();
  ASSERT_EQ(status(deployed), 200) << deployed.substr(0, 300);

  const std::string host = "Host: large.localhost\r\nAccept-Encoding: identity\r\n\r\n";
  ASSERT_TRUE(raw.send("GET /big.txt HTTP/1.1\r\n" + host + "HEAD /big.txt HTTP/1.1\r\n" + host +
                       "GET / HTTP/1.1\r\n" + host));
  std::string whole = raw.answer();
  EXPECT_EQ(status(whole), 200);
  EXPECT_TRUE(bodyOf(whole) == big) << whole.size();
  std::string head = raw.answer(true);
  EXPECT_EQ(status(head), 200) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(big.size()) + "\r\n"), std::string::npos)
      << head;
  std::string page = raw.answer();
  EXPECT_EQ(status(page), 200) << page;
  EXPECT_EQ(bodyOf(page), "<p>small</p>");
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK) return "<not gzip>";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

// One static app, made at a known time, asked through a bare socket so that every
// header and byte of an answer is seen as sent.
class SiteFiles : public ::testing::Test {
 protected:
  static constexpr int64_t kMade = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  const std::string kMadeDate = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string kPage = "<h1>home</h1>";
  const std::string kStyle = std::string(2000, ' ') + "body{color:red}";  // gzips well
  const std::string kDocs = "<h1>docs</h1>";

  void SetUp() override {
    deploy("web", {{"index.html", kPage}, {"site.css", kStyle}, {"docs/index.html", kDocs}});
  }

  void deploy(const std::string& name, const nlohmann::json& files) {
    auto made = running_.client().Post(
        "/v0.1/deploy", nlohmann::json{{"name", name}, {"source", {{"files", files}}}}.dump(),
        "application/json");
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
  }

  // GET (or another method) of path on the app with extra header lines ("Name: value\r\n").
  std::string ask(const std::string& path, const std::string& headers = "",
                  const std::string& method = "GET") {
    Raw raw(running_.port());
    EXPECT_TRUE(raw.send(method + " " + path + " HTTP/1.1\r\nHost: web.localhost\r\n" + headers +
                         "Connection: close\r\n\r\n"));
    return raw.answer(method == "HEAD");
  }
  static std::string tagOf(const std::string& bytes) {
    return "\"" + ozcli::sha256Hex(bytes) + "\"";
  }

  Running running_{{}, [] { return kMade; }};
};

TEST_F(SiteFiles, AnswerSingleRangesWith206AndOthersWhole) {
  const std::string& f = kStyle;  // 2015 bytes
  const std::string size = std::to_string(f.size());
  const std::string tag = tagOf(f);
  struct Case {
    std::string name, headers;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"first bytes", "Range: bytes=0-4\r\n", 206, "bytes 0-4/" + size, f.substr(0, 5)},
      {"from an offset on", "Range: bytes=2010-\r\n", 206, "bytes 2010-2014/" + size,
       f.substr(2010)},
      {"the last bytes", "Range: bytes=-3\r\n", 206, "bytes 2012-2014/" + size, f.substr(2012)},
      {"past the end, cut at it", "Range: bytes=2000-99999\r\n", 206, "bytes 2000-2014/" + size,
       f.substr(2000)},
      {"more last bytes than there are", "Range: bytes=-99999\r\n", 206, "bytes 0-2014/" + size, f},
      {"starting past the end", "Range: bytes=" + size + "-\r\n", 416, "bytes */" + size, ""},
      {"no last bytes", "Range: bytes=-0\r\n", 416, "bytes */" + size, ""},
      {"several ranges: all of it", "Range: bytes=0-1,5-6\r\n", 200, "", f},
      {"another unit: all of it", "Range: items=0-1\r\n", 200, "", f},
      {"If-Range of this copy", "Range: bytes=0-4\r\nIf-Range: " + tag + "\r\n", 206,
       "bytes 0-4/" + size, f.substr(0, 5)},
      {"If-Range of its date", "Range: bytes=0-4\r\nIf-Range: " + kMadeDate + "\r\n", 206,
       "bytes 0-4/" + size, f.substr(0, 5)},
      {"If-Range of another copy", "Range: bytes=0-4\r\nIf-Range: \"old\"\r\n", 200, "", f},
      {"a range with gzip taken: the range of the bytes",
       "Range: bytes=0-4\r\nAccept-Encoding: gzip\r\n", 206, "bytes 0-4/" + size, f.substr(0, 5)},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      std::string a = ask("/site.css", c.headers, method);
      EXPECT_EQ(status(a), c.status) << a;
      EXPECT_EQ(header(a, "Content-Range"), c.contentRange);
      EXPECT_EQ(header(a, "Content-Encoding"), "");
      if (c.status == 416) {
        EXPECT_EQ(header(a, "Content-Type"), "application/json");
        continue;
      }
      EXPECT_EQ(header(a, "Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
      EXPECT_EQ(header(a, "ETag"), tag);
      EXPECT_EQ(bodyOf(a), method == "HEAD" ? "" : c.body);
    }
  }
}

TEST_F(SiteFiles, RevalidatesByContentDigestAndVersionTime) {
  const std::string tag = tagOf(kPage);
  std::string first = ask("/");
  ASSERT_EQ(status(first), 200) << first;
  EXPECT_EQ(header(first, "ETag"), tag);
  EXPECT_EQ(header(first, "Last-Modified"), kMadeDate);
  EXPECT_EQ(header(first, "Cache-Control"), "no-cache");

  struct Case {
    std::string name, headers;
    int status;
  } cases[] = {
      {"its tag", "If-None-Match: " + tag + "\r\n", 304},
      {"its tag weakly, in a list", "If-None-Match: \"x\", W/" + tag + "\r\n", 304},
      {"any tag", "If-None-Match: *\r\n", 304},
      {"another tag", "If-None-Match: \"x\"\r\n", 200},
      {"its date", "If-Modified-Since: " + kMadeDate + "\r\n", 304},
      {"a later date", "If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304},
      {"an earlier date", "If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200},
      {"a date in another form", "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", 200},
      {"another tag wins over its date",
       "If-None-Match: \"x\"\r\nIf-Modified-Since: " + kMadeDate + "\r\n", 200},
      {"its tag wins over an earlier date",
       "If-None-Match: " + tag + "\r\nIf-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 304},
      {"its tag, a range asked", "If-None-Match: " + tag + "\r\nRange: bytes=0-1\r\n", 304},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      std::string a = ask("/", c.headers, method);
      EXPECT_EQ(status(a), c.status) << a;
      EXPECT_EQ(header(a, "ETag"), tag);
      EXPECT_EQ(header(a, "Last-Modified"), kMadeDate);
      if (c.status == 304) {
        EXPECT_EQ(bodyOf(a), "");
        EXPECT_EQ(header(a, "Content-Type"), "");
      } else {
        EXPECT_EQ(bodyOf(a), method == "HEAD" ? "" : kPage);
        EXPECT_EQ(header(a, "Content-Length"), std::to_string(kPage.size()));
      }
    }
  }
}

TEST_F(SiteFiles, GzipsTextForClientsThatTakeItAndSaysItVaries) {
  struct Case {
    std::string name, path, acceptEncoding;
    bool gzipped, varies;
  } cases[] = {
      {"gzip taken", "/site.css", "gzip, deflate, br", true, true},
      {"any coding taken", "/site.css", "*", true, true},
      {"gzip refused", "/site.css", "gzip;q=0, identity", false, true},
      {"nothing said", "/site.css", "", false, true},
      {"too small to gain", "/", "gzip", false, true},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.name + " " + method);
      std::string a = ask(
          c.path, c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n",
          method);
      ASSERT_EQ(status(a), 200) << a;
      EXPECT_EQ(header(a, "Vary"), c.varies ? "Accept-Encoding" : "");
      EXPECT_EQ(header(a, "Content-Encoding"), c.gzipped ? "gzip" : "");
      const std::string& bytes = c.path == "/" ? kPage : kStyle;
      // Each body its own strong tag; either one revalidates the file.
      std::string tag = tagOf(bytes);
      if (c.gzipped) tag.insert(tag.size() - 1, "-gz");
      EXPECT_EQ(header(a, "ETag"), tag);
      if (method == "HEAD") continue;
      std::string body = bodyOf(a);
      EXPECT_EQ(header(a, "Content-Length"), std::to_string(body.size()));
      EXPECT_EQ(c.gzipped ? gunzip(body) : body, bytes);
      if (c.gzipped) {
        EXPECT_LT(body.size(), bytes.size() / 10);
        std::string again = ask(c.path, "Accept-Encoding: gzip\r\nIf-None-Match: " + tag + "\r\n");
        EXPECT_EQ(status(again), 304) << again;
      }
    }
  }
}

TEST_F(SiteFiles, SendsFoldersToTheirSlashKeepingTheQuery) {
  struct Case {
    std::string path;
    int status;
    std::string location;
  } cases[] = {
      {"/docs", 301, "/docs/"}, {"/docs?a=1&b=%20x", 301, "/docs/?a=1&b=%20x"},
      {"/docs/", 200, ""},      {"/docs/?a=1", 200, ""},
      {"/nodir", 404, ""},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      SCOPED_TRACE(c.path + " " + method);
      std::string a = ask(c.path, "", method);
      EXPECT_EQ(status(a), c.status) << a;
      EXPECT_EQ(header(a, "Location"), c.location);
      if (c.status == 200 && method == "GET") {
        EXPECT_EQ(bodyOf(a), kDocs);
      }
    }
  }
}

// A file kept in memory is answered without httplib (the quick path); a query, which a
// site's file ignores, sends the same request the usual way. Both answers must be the
// same bytes, on a kept connection and on a closing one, from the cache and before it.
TEST_F(SiteFiles, QuickAnswersAreTheUsualOnesByteForByte) {
  std::string big;  // past the size kept in a memory file and sent from there
  for (int i = 0; big.size() < 300 * 1024; ++i) big += "row " + std::to_string(i) + "\n";
  ASSERT_NO_FATAL_FAILURE(deploy("files", {{"index.html", kPage}, {"big.txt", big}}));
  struct Case {
    std::string method, path, headers;
  } cases[] = {
      {"GET", "/", ""},
      {"HEAD", "/", ""},
      {"GET", "/index.html", "Accept-Encoding: gzip\r\n"},
      {"GET", "/big.txt", "Accept-Encoding: identity\r\n"},
      {"GET", "/big.txt", "Accept-Encoding: gzip\r\n"},
      {"HEAD", "/big.txt", ""},
      {"GET", "/big.txt", "Range: bytes=100000-100099\r\n"},
      {"GET", "/big.txt", "Range: bytes=-7\r\n"},
      {"GET", "/", "If-None-Match: \"x\"\r\nX-Other: 1\r\n"},
      {"GET", "/", "Connection: keep-alive\r\n"},
      {"GET", "/", "If-None-Match: %22x%22\r\nX-Empty:\r\n"},
  };
  for (const auto& c : cases) {
    for (std::string closing : {"", "Connection: close\r\n"}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.headers + closing);
      auto once = [&](const std::string& target) {
        Raw raw(running_.port());
        EXPECT_TRUE(raw.send(c.method + " " + target + " HTTP/1.1\r\nHost: files.localhost\r\n" +
                             c.headers + closing + "\r\n"));
        return raw.answer(c.method == "HEAD");
      };
      std::string quick = once(c.path);
      std::string usual = once(c.path + "?via=httplib");
      ASSERT_NE(quick, "");
      EXPECT_EQ(quick, usual);
      EXPECT_EQ(once(c.path), quick);  // and again, from the cache
    }
  }
  // The bytes sent from a memory file are the file's.
  Raw raw(running_.port());
  ASSERT_TRUE(raw.send("GET /big.txt HTTP/1.1\r\nHost: files.localhost\r\n\r\n"));
  EXPECT_EQ(bodyOf(raw.answer()), big);
}

// Answers the reader sends as the socket takes them: a client that reads a large file
// late gets it whole, and holds nobody else up meanwhile.
TEST_F(SiteFiles, ALateReaderGetsItsFileWholeAndHoldsNoOneUp) {
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_NO_FATAL_FAILURE(deploy("late", {{"index.html", kPage}, {"big.txt", big}}));
  const std::string ask = "GET /big.txt HTTP/1.1\r\nHost: late.localhost\r\n\r\n";
  Raw warm(running_.port());  // the file comes into the cache
  ASSERT_TRUE(warm.send(ask));
  ASSERT_EQ(bodyOf(warm.answer()), big);

  Raw late(running_.port());
  ASSERT_TRUE(late.send(ask + ask));  // two, the second behind the first's unread bytes
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20; ++i) {
    Raw other(running_.port());
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: late.localhost\r\n\r\n"));
    EXPECT_EQ(bodyOf(other.answer()), kPage);
  }
  EXPECT_EQ(bodyOf(late.answer()), big);
  EXPECT_EQ(bodyOf(late.answer()), big);
}

// A kept connection takes kKeepAliveMax requests, the last answered as the last.
TEST_F(SiteFiles, AKeptConnectionEndsAfterItsLastRequest) {
  std::string asks;
  for (size_t i = 0; i < ozmd::kKeepAliveMax; ++i) {
    asks += "GET / HTTP/1.1\r\nHost: web.localhost\r\n\r\n";
  }
  Raw raw(running_.port());
  ASSERT_TRUE(raw.send(asks));
  for (size_t i = 0; i + 1 < ozmd::kKeepAliveMax; ++i) {
    std::string a = raw.answer();
    ASSERT_EQ(header(a, "Keep-Alive"), "timeout=5, max=1000") << i << " " << a;
  }
  std::string last = raw.answer();
  EXPECT_EQ(bodyOf(last), kPage);
  EXPECT_EQ(header(last, "Connection"), "close") << last;
  EXPECT_EQ(header(last, "Keep-Alive"), "");
  EXPECT_TRUE(raw.closedByServer());
}

// A name found to be no agent is remembered, until a deploy makes it one: its web page
// is then served, not the site's answer.
TEST_F(Http, ANameBecomesAnAgentAtOnce) {
  Raw before(port());
  ASSERT_TRUE(before.send("GET / HTTP/1.1\r\nHost: zed.localhost\r\n\r\n"));
  std::string none = before.answer();
  EXPECT_EQ(status(none), 404) << none;
  auto made = client().Post(
      "/v0.1/deploy",
      nlohmann::json{
          {"name", "zed"}, {"kind", "harness"}, {"source", {{"files", nlohmann::json::object()}}}}
          .dump(),
      "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 200) << made->body;
  Raw after(port());
  ASSERT_TRUE(after.send("GET / HTTP/1.1\r\nHost: zed.localhost\r\n\r\n"));
  std::string page = after.answer();
  EXPECT_EQ(status(page), 200) << page;
  EXPECT_NE(header(page, "Content-Security-Policy"), "") << page;
}

// The site cache never outlives a change: each is served at once.
TEST_F(Http, ServesEveryChangeOfTheLiveVersionAtOnce) {
  auto deploy = [&](const std::string& page, const std::string& token, bool promote = true) {
    nlohmann::json body = {
        {"name", "live"}, {"promote", promote}, {"source", {{"files", {{"index.html", page}}}}}};
    httplib::Headers auth;
    if (!token.empty()) auth = {{"Authorization", "Bearer " + token}};
    auto res = client().Post("/v0.1/deploy", auth, body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  };
  const std::string host = "live.localhost:" + std::to_string(port());
  auto page = [&](const std::string& h = "") {
    auto res = client().Get("/", {{"Host", h.empty() ? host : h}});
    return res ? std::to_string(res->status) + " " + res->body : "no answer";
  };
  std::string token = deploy("one", "")["deploy_token"];
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(page(), "200 one");
  deploy("two", token);
  EXPECT_EQ(page(), "200 two");
  deploy("three", token, false);
  EXPECT_EQ(page(), "200 two");
  EXPECT_EQ(page("v3--live.localhost"), "200 three");
  auto promoted =
      client().Post("/v0.1/apps/live/promote", auth, R"({"version":3})", "application/json");
  ASSERT_TRUE(promoted);
  EXPECT_EQ(promoted->status, 200) << promoted->body;
  EXPECT_EQ(page(), "200 three");
  auto back =
      client().Post("/v0.1/apps/live/rollback", auth, R"({"version":1})", "application/json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200) << back->body;
  EXPECT_EQ(page(), "200 one");
  auto gone = client().Delete("/v0.1/apps/live", auth, R"({"confirm":true})", "application/json");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200) << gone->body;
  EXPECT_EQ(page().substr(0, 4), "404 ");
}

}  // namespace

namespace {

// A socket bound to [::1]:port, or -1 with errno; none at all where IPv6 is off.
int boundToV6Loopback(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

TEST(HttpLoopback, TheOtherFamilyIsServedAndLeftToNoOneElse) {
  int probe = boundToV6Loopback(0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
  close(probe);
  Running r;
  EXPECT_EQ(boundToV6Loopback(r.port()), -1);
  EXPECT_EQ(errno, EADDRINUSE);

  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  timeval guard{20, 0};  // only reached when the server hangs
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(r.port()));
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string request =
      "GET /v0.1/nothing-here HTTP/1.1\r\nHost: [::1]:" + std::to_string(r.port()) +
      "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  close(fd);
  auto v4 = r.client().Get("/v0.1/nothing-here");
  ASSERT_TRUE(v4);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(v4->status)) << answer;
  EXPECT_NE(answer.find(v4->body), std::string::npos) << answer;
}

}  // namespace
