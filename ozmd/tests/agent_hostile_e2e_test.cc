// Hostile requests to two Zorbus on a real ozmd over HTTP, where the in-process tests
// cannot reach: what the server decodes before routing, links the agent's own shell
// plants, bodies past the server's limit (declared or chunked), odd credentials, ids
// that are no ids. Every answer is a clear status, nothing leaks, and the service is
// still whole at the end.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/files.h"
#include "agent/host.h"
#include "cli/encoding.h"
#include "db_check.h"
#include "raw_client.h"
#include "running_ozmd.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::RunningOzmd;

// A body a megabyte past the most the server reads (an upload's).
constexpr size_t kPast = ozmd::kMaxUploadRequestBytes + (1 << 20);

class HostileOnOzmd : public ::testing::Test {
 protected:
  struct Agent {
    std::string name, password;
  };

  void SetUp() override {
    ozmd_.start();
    zed_ = {"zed", ozmd_.makeAgent("zed")};
    bee_ = {"bee", ozmd_.makeAgent("bee")};
  }

  // A request to the agent's address, the path sent exactly as written.
  httplib::Result send(const Agent& to, const std::string& method, const std::string& path,
                       const std::string& body = "", const httplib::Headers& extra = {},
                       const std::string* password = nullptr) {
    return ozmd_.request(to.name, method, path, body, password ? *password : to.password, extra);
  }
  int status(const Agent& to, const std::string& method, const std::string& path,
             const std::string& body = "") {
    auto r = send(to, method, path, body);
    return r ? r->status : -1;
  }
  std::string shell(const Agent& to, const std::string& command) {
    auto r = send(to, "POST", "/api/shell", json{{"command", command}}.dump());
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false).value("output", "") : "";
  }

  // Nothing secret in an answer: no password, no database, no key file.
  void expectNothingLeaks(const httplib::Result& r, const std::string& what) {
    ASSERT_TRUE(r) << what;
    for (const std::string& secret : {zed_.password, bee_.password, std::string("SQLite format")}) {
      EXPECT_EQ(r->body.find(secret), std::string::npos) << what;
    }
    if (r->status >= 400) {
      EXPECT_TRUE(json::parse(r->body, nullptr, false).contains("error")) << what << r->body;
    }
  }

  RunningOzmd ozmd_;
  Agent zed_, bee_;
};

TEST_F(HostileOnOzmd, PathsDecodedByTheServerStillStayInTheWorkFolder) {
  shell(bee_, "echo bee only > secret.txt");
  // Links the agent's own shell plants: to the service's database, to the data folder,
  // to another agent's work folder and to the machine.
  shell(zed_,
        "echo fine > ok.txt; ln -s ../../../ozmd.db db; ln -s ../../.. data; "
        "ln -s ../../bee/work/secret.txt bees; ln -s /etc/passwd pw; ln -s . self");
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/files/work/ok.txt", 200},
      {"/files/work/%6fk.txt", 200},
      {"/files/work/./ok.txt", 200},
      {"/files/work/db", 404},
      {"/files/work/data/ozmd.db", 404},
      {"/files/work/data/agent-keys.key", 404},
      {"/files/work/bees", 404},
      {"/files/work/pw", 404},
      {"/files/work/self/ok.txt", 404},
      {"/files/work/%2e%2e/%2e%2e/%2e%2e/ozmd.db", 400},
      {"/files/work/..%2f..%2f..%2fozmd.db", 400},
      {"/files/work/uploads%2F..%2F..%2F..%2F..%2Fozmd.db", 400},
      {"/files/work/..%5c..%5c..%5cozmd.db", 404},
      {"/files/work/%2Fetc%2Fpasswd", 400},
      {"/files/work//etc/passwd", 400},
      {"/files/work/ok.txt%00.png", 400},
      {"/files/work/../bee/work/secret.txt", 400},
      {"/files/work/" + std::string(3000, 'a'), 414},
  };
  for (const auto& c : cases) {
    auto r = send(zed_, "GET", c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    expectNothingLeaks(r, c.path);
    EXPECT_EQ(r->body.find("bee only"), std::string::npos) << c.path;
    EXPECT_EQ(r->body.find("root:"), std::string::npos) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "fine\n");
    }
  }
  // bee's own file, with zed's password at bee's address, or bee's at zed's: refused.
  EXPECT_EQ(send(bee_, "GET", "/files/work/secret.txt", "", {}, &zed_.password)->status, 403);
  EXPECT_EQ(send(zed_, "GET", "/files/work/secret.txt", "", {}, &bee_.password)->status, 403);
  EXPECT_EQ(status(zed_, "GET", "/files/work/secret.txt"), 404) << "zed has none";

  // An upload into an "uploads" that the shell made a link out of the folder, or a file.
  fs::path outside = ozmd_.data() / "agents";
  size_t before = std::distance(fs::directory_iterator(outside), fs::directory_iterator());
  std::string upload = json{{"name", "planted.txt"}, {"data", ozcli::base64Encode("x")}}.dump();
  for (std::string plant : {"ln -s ../.. uploads", "ln -s /tmp uploads", "touch uploads"}) {
    shell(zed_, "rm -rf uploads; " + plant);
    auto r = send(zed_, "POST", "/api/upload", upload);
    ASSERT_TRUE(r) << plant;
    EXPECT_EQ(r->status, 409) << plant << ": " << r->body;
    expectNothingLeaks(r, plant);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), before);
  EXPECT_FALSE(fs::exists(outside / "planted.txt"));
  shell(zed_, "rm -f uploads");
  EXPECT_EQ(status(zed_, "POST", "/api/upload", upload), 200) << "the owner moved it away";
}

TEST_F(HostileOnOzmd, OversizedBodiesAreRefusedBeforeTheyAreHeld) {
  std::string past(kPast, 'x');
  for (std::string path : {"/api/upload", "/api/settings", "/api/chat", "/api/shell"}) {
    // Declared: refused on the length.
    auto declared = send(zed_, "POST", path, past);
    ASSERT_TRUE(declared) << path;
    EXPECT_EQ(declared->status, 413) << path << ": " << declared->body;
    expectNothingLeaks(declared, path);
  }
  // Chunked, with no length given: cut off at the limit as it comes.
  httplib::Client c("127.0.0.1", ozmd_.port());
  c.set_write_timeout(60);
  size_t sent = 0;
  auto chunked = c.Post(
      "/api/upload", {{"Host", ozmd_.host("zed")}, {"Authorization", "Bearer " + zed_.password}},
      [&](size_t, httplib::DataSink& sink) {
        std::string block(1 << 20, 'x');
        if (sent >= kPast) {
          sink.done();
          return true;
        }
        sent += block.size();
        return sink.write(block.data(), block.size());
      },
      "application/json");
  if (chunked) {
    EXPECT_EQ(chunked->status, 413) << chunked->body;
  }  // else the server closed the connection while the client still sent: refused too
  EXPECT_FALSE(fs::exists(ozmd_.data() / "agents" / "zed" / "work" / "uploads"));

  // Within the limit but past what a route takes.
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/api/settings", json{{"persona", std::string(3 << 20, 'p')}}.dump(), 400},
      {"/api/schedules", json{{"message", std::string(100000, 'm')}, {"in_minutes", 5}}.dump(),
       400},
      {"/api/keys", json{{"set", {{"OPENAI_API_KEY", std::string(3 << 20, 'k')}}}}.dump(), 400},
      {"/api/keys", json{{"set", {{std::string(100000, 'K'), "v"}}}}.dump(), 400},
      {"/api/shell", json{{"command", "echo " + std::string(200000, 'c')}}.dump(), 400},
      {"/api/chat", json{{"message", std::string((1 << 20) + 1, 'a')}}.dump(), 413},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path + " " + cs.body.substr(0, 40));
    auto r = send(zed_, "POST", cs.path, cs.body);
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.status) << cs.path << ": " << r->body.substr(0, 200);
    expectNothingLeaks(r, cs.path);
  }
  EXPECT_EQ(status(zed_, "GET", "/api/status"), 200);
}

// A large upload's head alone: without the right password it is refused before its body
// is read, and the connection closes; with it, the body is read and the upload lands.
TEST_F(HostileOnOzmd, AStrangerCannotMakeOzmdReadALargeBody) {
  std::string body =
      json{{"name", "big.txt"}, {"data", ozcli::base64Encode(std::string(200000, 'b'))}}.dump();
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"", 401},
      {"Bearer " + std::string(24, 'w'), 403},
      {"Bearer " + zed_.password, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing_support::Raw raw(ozmd_.port());
    std::string head =
        "POST /api/upload HTTP/1.1\r\nHost: " + ozmd_.host("zed") +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (!c.authorization.empty()) head += "Authorization: " + c.authorization + "\r\n";
    ASSERT_TRUE(raw.send(head + "\r\n"));
    if (c.status != 0) {
      std::string answer = raw.answer();
      ASSERT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
      EXPECT_EQ(std::stoi(answer.substr(9, 3)), c.status) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_TRUE(raw.closedByServer());
      continue;
    }
    ASSERT_TRUE(raw.send(body));
    std::string answer = raw.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
  }
  EXPECT_TRUE(fs::exists(ozmd_.data() / "agents" / "zed" / "work" / "uploads" / "big.txt"));
}

TEST_F(HostileOnOzmd, CredentialsAndIdsThatAreNotWhatTheySeem) {
  std::string prefix = zed_.password.substr(0, zed_.password.size() - 1);
  std::string longer = zed_.password + "x";
  struct Credential {
    std::string header;
    int status;
  } credentials[] = {
      {"", 401},
      {"Basic " + ozcli::base64Encode("zed:" + zed_.password), 401},
      {"Bearer", 401},
      {"Bearer ", 401},
      {"Token " + zed_.password, 401},
      {"Bearer " + prefix, 403},
      {"Bearer " + longer, 403},
      {"Bearer " + bee_.password, 403},
      {"Bearer " + std::string(4000, 'z'), 403},
  };
  // Every route of the agent API, and a path it does not have.
  const std::vector<ozmd_testing::Probe> routes = ozmd_testing::agentProbes();
  for (const auto& cred : credentials) {
    for (const auto& [method, path] : routes) {
      httplib::Headers h;
      if (!cred.header.empty()) h.emplace("Authorization", cred.header);
      std::string none;
      auto r = send(zed_, method, path, R"({"command":"touch owned"})", h, &none);
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_EQ(r->status, cred.status)
          << method << " " << path << " with " << cred.header.size() << " bytes of credentials";
      expectNothingLeaks(r, path);
      // The right password after each wrong one: no back-off builds up.
      if (cred.status == 403) {
        EXPECT_EQ(status(zed_, "GET", "/api/sessions", ""), 200);
      }
    }
  }
  EXPECT_EQ(shell(zed_, "ls").find("owned"), std::string::npos) << "nothing ran";

  // Ids in paths that are no ids: refused or not found, never someone else's.
  for (const std::string& chat :
       std::vector<std::string>{"%00", "a%20b", "a%2Fb", std::string(65, 'c'), "%C3%A9"}) {
    for (const auto& route : ozmd::agent::Host::routes()) {
      if (route.shape.find("{chat}") == std::string_view::npos) continue;
      std::string method(route.method);
      std::string path = ozmd_testing::pathOf(route.shape, {{"chat", chat}, {"task", "t_1"}});
      int s = status(zed_, method, path, method == "DELETE" ? "" : "{}");
      EXPECT_TRUE(s == 400 || s == 404) << method << " " << path << ": " << s;
    }
  }
  for (std::string path :
       {"/api/jobs/%00", "/api/jobs/..%2F..%2Fx", "/api/skills/..%2F..%2Fetc", "/api/skills/%00",
        "/api/schedules/%00", "/api/history?session=..%2F..%2Fx"}) {
    auto r = send(zed_, path.starts_with("/api/schedules") ? "DELETE" : "GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->status == 400 || r->status == 404) << path << ": " << r->status;
    expectNothingLeaks(r, path);
  }

  // bee saw nothing of all this, and the database is whole.
  auto sessions = send(bee_, "GET", "/api/sessions");
  ASSERT_TRUE(sessions && sessions->status == 200);
  EXPECT_TRUE(json::parse(sessions->body)["sessions"].empty());
  EXPECT_EQ(status(zed_, "GET", "/api/status"), 200);
  EXPECT_EQ(databaseVerdict(ozmd_.data()), "ok");
}

}  // namespace
