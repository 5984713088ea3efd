// A Zorbu's work folder on a real ozmd over HTTP: the largest upload through the server's
// request limit, a download streamed byte for byte, the shell's time limit, and a SIGKILL
// in the middle of an upload.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/files.h"
#include "cli/encoding.h"
#include "db_check.h"
#include "hosting/rules.h"
#include "running_ozmd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::RunningOzmd;

class WorkOnOzmd : public ::testing::Test {
 protected:
  void SetUp() override {
    ozmd_.start();
    password_ = ozmd_.makeAgent("zed");
    ASSERT_FALSE(password_.empty());
  }

  httplib::Result get(const std::string& path) {
    return ozmd_.request("zed", "GET", path, "", password_);
  }
  httplib::Result post(const std::string& path, const std::string& body) {
    return ozmd_.request("zed", "POST", path, body, password_);
  }
  static std::string uploadBody(const std::string& name, const std::string& bytes) {
    return json{{"name", name}, {"data", ozcli::base64Encode(bytes)}}.dump();
  }
  fs::path uploads() const { return ozmd_.data() / "agents" / "zed" / "work" / "uploads"; }

  RunningOzmd ozmd_;
  std::string password_;
};

TEST_F(WorkOnOzmd, TheLargestUploadPassesAndComesBackByteForByte) {
  std::string bytes(ozmd::kMaxUploadBytes, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  std::string body = uploadBody("big.bin", bytes);
  ASSERT_GT(body.size(), ozcli::kMaxRequestBytes);  // over the hosting API's limit
  auto up = post("/api/upload", body);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  EXPECT_EQ(json::parse(up->body)["bytes"], ozmd::kMaxUploadBytes);

  auto got = get("/files/work/uploads/big.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(got->body == bytes);
  // Downloaded, never shown as a page of the agent's site (where its web page lives).
  EXPECT_EQ(got->get_header_value("Content-Disposition"), "attachment");
  EXPECT_EQ(got->get_header_value("X-Content-Type-Options"), "nosniff");

  auto over = post("/api/upload", uploadBody("over.bin", bytes + "x"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_FALSE(fs::exists(uploads() / "over.bin"));
  // Elsewhere the service's limit holds as before.
  auto deploy = ozmd_.client().Post("/v0.1/deploy", std::string(ozcli::kMaxRequestBytes + 10, ' '),
                                    "application/json");
  ASSERT_TRUE(deploy);
  EXPECT_EQ(deploy->status, 413);
}

TEST_F(WorkOnOzmd, TheShellStopsACommandAfterTwentySeconds) {
  auto r = post("/api/shell", json{{"command", "echo begun; sleep 60"}, {"cwd", ""}}.dump());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  json answer = json::parse(r->body);
  std::string output = answer["output"];
  EXPECT_EQ(output.find("begun\n[exit: timed out after 20 s"), 0u) << output;
  auto three = post("/api/shell", json{{"command", "exit 3"}}.dump());
  ASSERT_TRUE(three);
  EXPECT_EQ(json::parse(three->body)["output"], "(no output)\n[exit: exit status 3]");
}

TEST_F(WorkOnOzmd, AKillDuringAnUploadKeepsEveryAcknowledgedFile) {
  std::string first(3 << 20, 'a');
  auto done = post("/api/upload", uploadBody("first.bin", first));
  ASSERT_TRUE(done && done->status == 200);

  // A second upload is cut off by SIGKILL while ozmd reads or writes it.
  std::string second(ozmd::kMaxUploadBytes, 'b');
  std::thread sender([&] { post("/api/upload", uploadBody("second.bin", second)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ozmd_.kill();
  sender.join();

  ozmd_.restart();
  ASSERT_EQ(databaseVerdict(ozmd_.data()), "ok");
  auto got = get("/files/work/uploads/first.bin");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(got->body == first);
  // The cut-off file is there whole or not at all.
  if (fs::exists(uploads() / "second.bin")) {
    EXPECT_EQ(fs::file_size(uploads() / "second.bin"), second.size());
  }
  // And the agent still answers with its password.
  auto status = get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

}  // namespace

namespace {

TEST_F(WorkOnOzmd, AConnectorCannotPointAtOzmdItself) {
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    std::string where = host + ":" + std::to_string(ozmd_.port());
    auto r = post("/api/mcp", json{{"name", "self"}, {"url", "http://" + where + "/mcp"}}.dump());
    ASSERT_TRUE(r);
    // The connector connects in the background: its outcome is in the settings document.
    json row;
    for (int i = 0; i < 1500 && (row.is_null() || row["state"] == "connecting"); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto doc = get("/api/settings");
      ASSERT_TRUE(doc);
      row = json::parse(doc->body, nullptr, false)["mcp"][0];
    }
    EXPECT_NE(row.value("error", "").find("refused: " + where + " is this ozmd or one of its apps"),
              std::string::npos)
        << row;
  }
}

}  // namespace
