// The HTTP side: limits that hold before a request reaches the service.
#include "server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "process.h"
#include "service.h"

namespace {

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = ozmd::HttpServer::bind("127.0.0.1", 0, error);
    ASSERT_TRUE(server_) << error;
    ozmd::Config cfg;
    cfg.port = server_->port();
    cfg.base = "http://127.0.0.1:" + std::to_string(cfg.port);
    service_ = ozmd::Service::open(dir_.path(), cfg, error);
    ASSERT_TRUE(service_) << error;
    thread_ = std::thread([this] { server_->run(*service_); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(30, 0);
    return c;
  }

  testing_support::TempDir dir_;
  std::unique_ptr<ozmd::HttpServer> server_;
  std::unique_ptr<ozmd::Service> service_;
  std::thread thread_;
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
  std::string host = "hi.localhost:" + std::to_string(server_->port());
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

}  // namespace
