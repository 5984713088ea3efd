// Uploading a local file to the agent: the refusals that send nothing, and what is sent.
#include <gtest/gtest.h>

#include <fstream>

#include "cli/encoding.h"
#include "fake_peer.h"
#include "process.h"
#include "zorbu/upload.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;

const std::string kPassword = "pw-canary-Up71dRq3";

class ZorUpload : public ::testing::Test {
 protected:
  ZorUpload() {
    peer_.on("POST", "/api/upload", [](const PeerRequest& r, PeerAnswer& a) {
      if (r.header("Authorization") != "Bearer " + kPassword) {
        a.status = 401;
        return;
      }
      json body = json::parse(r.body);
      a.body = json{{"path", "work/uploads/" + body["name"].get<std::string>()},
                    {"bytes", base64Decode(body["data"].get<std::string>())->size()}}
                   .dump();
    });
  }

  fs::path file(const std::string& name, size_t size, char fill = 'x') {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a caller uploads the file.
    std::ofstream(p, std::ios::binary) << std::string(size, fill);
    return p;
  }

  // The url stays empty here because peer_ is declared later and is not yet constructed; SetUp
  // fills it in before each test body.
  zorbu agent_{"ada", "", kPassword};
  FakePeer peer_;
  testing_support::TempDir dir_;

 public:
  void SetUp() override { agent_.url = peer_.url(); }
};

TEST_F(ZorUpload, SendsTheBaseNameAndTheContentInBase64) {
  // The explicit length keeps the bytes after the embedded NUL, where a plain literal would stop
  // at 9. With the 1000 added below the file has 1022 bytes, which is 340 groups of three plus
  // two, so the encoding ends in one "=".
  std::string content("line one\n\x00\xff binary too", 22);
  content += std::string(1000, '\x01');
  fs::path p = dir_ / "notes.bin";
  std::ofstream(p, std::ios::binary) << content;

  json answer;
  ASSERT_FALSE(agent_.upload(p.string(), answer));
  EXPECT_EQ(answer, json({{"path", "work/uploads/notes.bin"}, {"bytes", content.size()}}));

  auto sent = peer_.requests("POST", "/api/upload");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  EXPECT_EQ(body["name"], "notes.bin");
  EXPECT_EQ(body["data"], base64Encode(content)) << "standard alphabet with its = endings";
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kPassword);
}

TEST_F(ZorUpload, AFileOfExactlyTheLimitIsSent) {
  json answer;
  // The limit is inclusive: this size passes, and one byte more is refused in RefusalsSendNothing.
  ASSERT_FALSE(agent_.upload(file("edge", kUploadLimit).string(), answer));
  EXPECT_EQ(answer["bytes"], kUploadLimit);
}

TEST_F(ZorUpload, RefusalsSendNothing) {
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::string path;
    std::string msg;
    std::string hint;
    int code;
  } cases[] = {
      {(dir_ / "folder").string(),
       (dir_ / "folder").string() + " is a folder: send one file at a time (zip the folder first)",
       "", 2},
      {file("big", kUploadLimit + 1).string(), (dir_ / "big").string() + " is over 10 MB",
       "files up to 10 MB can be uploaded", 1},
      {(dir_ / "missing.txt").string(),
       "stat " + (dir_ / "missing.txt").string() + ": no such file or directory",
       "check the file path", 4},
  };
  // The files were created while the array was built, so only missing.txt is absent by now.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    json answer;
    Err e = agent_.upload(c.path, answer);
    // An empty Err means success, so this must hold before e is dereferenced.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->hint, c.hint);
    EXPECT_EQ(e->code, c.code);
  }
  // Checked once after the loop, with no method or path filter, so a request of any kind from any
  // case fails the test.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ZorUpload, ARefusedPasswordIsTheAgentsFailure) {
  // Only the agent's copy changes; the peer still compares with kPassword and takes its 401
  // branch.
  agent_.pw = "pw-wrong";
  json answer;
  Err e = agent_.upload(file("a.txt", 3).string(), answer);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "ada did not accept the password");
  EXPECT_EQ(e->code, 3);
}

}  // namespace
}  // namespace ozcli
