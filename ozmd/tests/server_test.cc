// The HTTP side: limits that hold before a request reaches the service, connection
// handling under slow clients, and the headers on every answer.
#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include "process.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;

// A service and its HTTP server on a free port, stopped on destruction.
class Running {
 public:
  explicit Running(ozmd::ServerTuning tuning = {}) {
    std::string error;
    server_ = ozmd::HttpServer::bind("127.0.0.1", 0, error, tuning);
    if (!server_) throw std::runtime_error(error);
    ozmd::Config cfg;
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

// A client on a bare socket, for requests no HTTP library would send.
class Raw {
 public:
  explicit Raw(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval guard{20, 0};  // only reached when the server hangs
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view data) {
    return connected_ &&
           ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // The next answer: its head and a Content-Length body; "" when none came.
  std::string answer() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!more()) return "";
    }
    size_t length = 0;
    if (size_t at = in_.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::stoul(in_.substr(at + 16));
    }
    while (in_.size() < end + 4 + length) {
      if (!more()) return "";
    }
    std::string out = in_.substr(0, end + 4 + length);
    in_.erase(0, out.size());
    return out;
  }
  // Whether the server closed the connection (after whatever it still sent).
  bool closedByServer() {
    while (more()) {
    }
    return eof_;
  }

 private:
  bool more() {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.append(buf, static_cast<size_t>(n));
    eof_ = n == 0;
    return n > 0;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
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
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<Raw>(running.port()));
    ASSERT_TRUE(slow.back()->send(i % 4 == 0 ? "" : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-"));
  }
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

}  // namespace
