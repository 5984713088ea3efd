// The agent API's work folder, shell, schedules, settings, keys and skills, through the
// service in-process: passwords, hostile paths and bodies, and what one agent sees of
// another.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/files.h"
#include "agent/host.h"
#include "agent/work.h"
#include "cli/encoding.h"
#include "cli/json_read.h"
#include "process.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ozmd::Response;

// Stored as a key's value in the last test. raw() looks for it in the body of every response it
// gets, so an answer or error text that echoed a stored key would fail the test that asked for it.
const std::string kCanary = "sk-route-canary-4hT9";

// Runs two agents on one in-process service, so each test can also check what the second agent
// sees. The helpers stack: ok() calls at(), at() calls raw(), and raw() makes the call.
class WorkRoutes : public ozmd_testing::ServiceTest {
 protected:
  void SetUp() override {
    config_.agentPace = std::chrono::milliseconds(1);
    config_.agentSecond = std::chrono::milliseconds(10);
    useClock(1792843200);  // Sat 24 Oct 2026 12:00 UTC
    // A fatal failure inside open() only returns from open(). The macro makes SetUp stop too,
    // before makeAgent needs the service.
    ASSERT_NO_FATAL_FAILURE(open());
    zed_ = makeAgent("zed");
    other_ = makeAgent("other");
  }

  // Sends the body exactly as given and takes the password apart from the agent, so a test can
  // send malformed JSON or someone else's password. The agent is picked by the host name alone.
  Response raw(const Agent& a, const std::string& method, const std::string& target,
               const std::string& body, const std::string& password) {
    Response res = call(method, target, body, password, ozmd_testing::hostOf(a.name));
    EXPECT_EQ(res.body.find(kCanary), std::string::npos) << method << " " << target;
    return res;
  }
  Response at(const Agent& a, const std::string& method, const std::string& path,
              const json& body = nullptr) {
    // A null body means no body: dumping it would send the four characters "null" instead.
    return raw(a, method, path, body.is_null() ? "" : body.dump(), a.password);
  }
  // Checks the status and returns the parsed answer, or a JSON null when the body does not parse.
  // The check is not fatal, so the caller carries on with whatever came back. Refusals can be
  // tested here as well by passing their status last.
  json ok(const Agent& a, const std::string& method, const std::string& path,
          const json& body = nullptr, int status = 200) {
    Response r = at(a, method, path, body);
    EXPECT_EQ(r.status, status) << method << " " << path << ": " << r.body;
    return ozcli::parseJSON(r.body).value_or(json());
  }
  // A download may carry an open descriptor instead of a body. pread reads from offset 0 without
  // moving the descriptor's own position, and a short read fails the size check.
  static std::string fileBytes(const Response& r) {
    if (!r.file) return r.body;
    std::string out(static_cast<size_t>(r.file->size), '\0');
    EXPECT_EQ(::pread(r.file->fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  fs::path workOf(const Agent& a) { return service_->agents().workDir(a.name); }

  Agent zed_, other_;
};

TEST_F(WorkRoutes, EveryRouteWantsThisAgentsPassword) {
  std::ofstream(dir_.path() / "marker") << "x";
  for (const auto& r : ozmd_testing::agentProbes()) {
    // One body serves all probes: it has a command for the shell and a name with valid base64 data
    // for an upload, so a refusal cannot be put down to those fields being absent.
    std::string body = R"({"command":"touch /tmp/never","name":"a","data":"eA=="})";
    // No password gives 401. A password that is wrong here gives 403, even when it is another
    // agent's valid one.
    EXPECT_EQ(raw(zed_, r.method, r.path, body, "").status, 401) << r.method << " " << r.path;
    EXPECT_EQ(raw(zed_, r.method, r.path, body, "wrong").status, 403) << r.method << " " << r.path;
    EXPECT_EQ(raw(zed_, r.method, r.path, body, other_.password).status, 403)
        << r.method << " " << r.path;
    ok(zed_, "GET", "/api/sessions");  // the right password: no back-off builds up
  }
  // An upload of this body would have left a file named "a", so its absence shows that no refused
  // probe got as far as writing.
  EXPECT_FALSE(fs::exists(workOf(zed_) / "uploads" / "a"));
}

TEST_F(WorkRoutes, ShellExitCodesAndRefusedBodies) {
  json r = ok(zed_, "POST", "/api/shell", {{"command", "echo hi"}, {"cwd", ""}});
  EXPECT_EQ(r["output"], "hi\n");
  EXPECT_EQ(r["exit"], 0);
  // Standard error lands in the same output, and a non-zero exit adds a last line in brackets. A
  // zero exit, as above, adds nothing.
  r = ok(zed_, "POST", "/api/shell", {{"command", "echo no >&2; exit 3"}});
  EXPECT_EQ(r["output"], "no\n[exit: exit status 3]");
  EXPECT_EQ(r["exit"], 3);
  // Each agent has its own work folder.
  ok(zed_, "POST", "/api/shell", {{"command", "echo mine > only-zed.txt"}});
  EXPECT_EQ(ok(other_, "POST", "/api/shell", {{"command", "cat only-zed.txt"}})["exit"], 1);

  // In turn: text that is not JSON, unclosed deep nesting, the wrong top-level type, a missing,
  // non-string or blank command, then a cwd that is not a string, climbs out of the work folder or
  // is absolute. They go through raw() because at() can only send well-formed JSON.
  for (const std::string& body :
       {std::string("not json"), std::string(100, '['), std::string("[]"), std::string("{}"),
        std::string(R"({"command":5})"), std::string(R"({"command":"  "})"),
        std::string(R"({"command":"ls","cwd":7})"), std::string(R"({"command":"ls","cwd":".."})"),
        std::string(R"({"command":"ls","cwd":"/etc"})")}) {
    EXPECT_EQ(raw(zed_, "POST", "/api/shell", body, zed_.password).status, 400) << body;
  }
}

// Four commands are held open by a file they wait for, so the fifth surely arrives while all four
// are running. Without that hold the result would depend on timing.
TEST_F(WorkRoutes, OneAgentRunsAtMostFourCommandsAtOnce) {
  std::vector<std::thread> running;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads start, and each command
    // needs its own marker file.
    running.emplace_back([this, i] {
      ok(zed_, "POST", "/api/shell",
         {{"command",
           "touch started." + std::to_string(i) + "; while [ ! -e go ]; do sleep 0.02; done"}});
    });
  }
  auto started = [&] {
    int n = 0;
    // The work folder may not exist until a first command has run, and iterating over a missing
    // folder throws.
    if (fs::exists(workOf(zed_))) {
      for (const auto& e : fs::directory_iterator(workOf(zed_))) {
        n += e.path().filename().string().starts_with("started.");
      }
    }
    return n;
  };
  // Waits up to about 15 seconds (3000 times 5 ms) for all four markers, since a started thread
  // does not mean its command is running yet.
  for (int i = 0; i < 3000 && started() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(started(), 4);
  EXPECT_EQ(at(zed_, "POST", "/api/shell", {{"command", "touch fifth"}}).status, 429);
  EXPECT_EQ(ok(other_, "POST", "/api/shell", {{"command", "echo mine"}})["output"], "mine\n");
  // Creating this file ends all four loops. It has to come before the joins, which would otherwise
  // wait on commands that are still looping.
  std::ofstream(workOf(zed_) / "go") << "";
  for (auto& t : running) t.join();
  EXPECT_FALSE(fs::exists(workOf(zed_) / "fifth"));
  EXPECT_EQ(ok(zed_, "POST", "/api/shell", {{"command", "echo again"}})["output"], "again\n");
}

TEST_F(WorkRoutes, UploadAndDownloadByteForByte) {
  std::string binary;
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, zero included,
  // before it repeats. Text handling anywhere on the way would show up as a difference.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7 % 256);
  json up = ok(zed_, "POST", "/api/upload",
               {{"name", "blob.bin"}, {"data", ozcli::base64Encode(binary)}});
  EXPECT_EQ(up["path"], "work/uploads/blob.bin");
  EXPECT_EQ(up["bytes"], 70000);
  Response got = at(zed_, "GET", "/files/work/uploads/blob.bin");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.contentType, "application/octet-stream");
  EXPECT_TRUE(fileBytes(got) == binary);
  EXPECT_EQ(at(other_, "GET", "/files/work/uploads/blob.bin").status, 404);

  // The links are made directly on disk, one to a file and one to a folder outside the work
  // folder. Following either would serve the service's database.
  fs::create_symlink(dir_.path() / "ozmd.db", workOf(zed_) / "db-link");
  fs::create_symlink(dir_.path(), workOf(zed_) / "data-link");
  // A path with ".." is refused as malformed with 400. Links that lead outside, folders and
  // missing files all answer 404, so the answer does not tell them apart.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/files/work/db-link", 404},
      {"/files/work/data-link/ozmd.db", 404},
      {"/files/work/../../ozmd.db", 400},
      {"/files/work/uploads/../../../ozmd.db", 400},
      {"/files/work/missing", 404},
      {"/files/work/uploads", 404},
      {"/files/work/", 404},
      {"/files/work", 404},
  };
  for (const auto& c : cases) {
    Response r = at(zed_, "GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_FALSE(r.file) << c.path;
  }

  // The limit counts decoded bytes: this is one byte over it before encoding.
  std::string tooBig = ozcli::base64Encode(std::string(ozmd::kMaxUploadBytes + 1, 'x'));
  EXPECT_EQ(at(zed_, "POST", "/api/upload", {{"name", "big"}, {"data", tooBig}}).status, 413);
  for (const json& body : {json{{"name", "../x"}, {"data", "eA=="}}, json{{"name", "x"}},
                           json{{"name", "x"}, {"data", "%%%"}}, json::array()}) {
    EXPECT_EQ(at(zed_, "POST", "/api/upload", body).status, 400) << body;
  }
  EXPECT_FALSE(fs::exists(workOf(zed_) / "uploads" / "big"));
}

// ozmd writes into a work folder only while it stays within its budget; what a command
// deletes or writes there counts from the next write on.
TEST_F(WorkRoutes, WritesStayWithinTheWorkFoldersBudget) {
  // The budget is changed by opening the service anew. The agents made in SetUp are used again
  // afterwards, so they and their passwords must outlive the service object.
  service_.reset();
  config_.agentDiskBytes = 64 * 1024;
  ASSERT_NO_FATAL_FAILURE(open());
  auto upload = [&](const Agent& a, const std::string& name, size_t bytes) {
    return at(a, "POST", "/api/upload",
              {{"name", name}, {"data", ozcli::base64Encode(std::string(bytes, 'x'))}});
  };
  fs::path uploads = workOf(zed_) / "uploads";
  // Links count for nothing, whatever they lead to.
  std::ofstream(dir_.path() / "outside.bin") << std::string(1 << 20, 'o');
  fs::create_directories(workOf(zed_));
  // The linked file alone is 1 MB against a budget of 64 KB, so if links were followed the first
  // upload would already be refused.
  fs::create_symlink(dir_.path() / "outside.bin", workOf(zed_) / "file-link");
  fs::create_symlink(dir_.path(), workOf(zed_) / "folder-link");
  // The steps build on each other's files. Against 65536 bytes: 40960 fits; 40960 + 30720 = 71680
  // does not; with a.bin gone, 30720 fits. The command then adds 70000, so even one more byte is
  // refused until big is deleted. Commands still run over budget, which is how an agent gets back
  // under it.
  struct Step {
    const char* what;
    std::string command;  // run first, when there is one
    std::string name;
    size_t bytes;
    int status;
  } steps[] = {
      {"fits", "", "a.bin", 40 * 1024, 200},
      {"would pass the budget", "", "b.bin", 30 * 1024, 507},
      {"fits after a delete", "rm uploads/a.bin", "b.bin", 30 * 1024, 200},
      {"a command went past it", "head -c 70000 /dev/zero > big", "c.bin", 1, 507},
      {"fits once that is deleted", "rm big", "c.bin", 1, 200},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.command.empty()) {
      ASSERT_EQ(ok(zed_, "POST", "/api/shell", {{"command", step.command}})["exit"], 0);
    }
    Response r = upload(zed_, step.name, step.bytes);
    ASSERT_EQ(r.status, step.status) << r.body;
    if (step.status == 200) {
      EXPECT_EQ(fs::file_size(uploads / step.name), step.bytes);
      continue;
    }
    EXPECT_FALSE(fs::exists(uploads / step.name)) << "nothing is written";
    json error = ozcli::parseJSON(r.body).value_or(json())["error"];
    EXPECT_EQ(error["code"], "no_space") << r.body;
    std::string message = error["message"].get<std::string>();
    EXPECT_NE(message.find(" of its 64.0 KB"), std::string::npos) << message;
    EXPECT_NE(message.find("delete files"), std::string::npos) << message;
  }
  // What is left is b.bin with 30720 bytes and c.bin with 1. The two links add nothing.
  json disk = ok(zed_, "GET", "/api/settings")["disk"];
  EXPECT_EQ(disk, json({{"used", 30 * 1024 + 1}, {"budget", 64 * 1024}}));

  // The model's write_file is held to it as well; another agent has a budget of its own.
  ozmd::agent::Tool write = service_->agents().tools().at("write_file");
  json input = {{"path", "note.txt"}, {"content", std::string(40 * 1024, 'n')}};
  // Runs the tool directly, with no model turn. A refusal shows in the failed flag and the output
  // text rather than an HTTP status: 30721 + 40960 bytes would pass the budget.
  ozmd::agent::ToolOutput out = write.run({"zed", "c1", workOf(zed_), input.dump()});
  EXPECT_TRUE(out.failed);
  EXPECT_NE(out.output.find("delete files"), std::string::npos) << out.output;
  EXPECT_FALSE(fs::exists(workOf(zed_) / "note.txt"));
  EXPECT_EQ(upload(other_, "a.bin", 40 * 1024).status, 200);
}

TEST_F(WorkRoutes, AReminderFiresAsATurnInItsChat) {
  json s = ok(zed_, "POST", "/api/schedules",
              {{"message", "stretch"}, {"in_minutes", 1}, {"tz", "Europe/Berlin"}});
  std::string id = s["id"];
  EXPECT_EQ(s["at"], clock_.load() + 60);
  EXPECT_EQ(ok(zed_, "GET", "/api/schedules")["schedules"].size(), 1u);
  EXPECT_EQ(ok(other_, "GET", "/api/schedules")["schedules"].size(), 0u);
  // Another agent's schedule id answers 404, as an unknown one does, and the reminder stays in
  // place to fire below.
  EXPECT_EQ(at(other_, "DELETE", "/api/schedules/" + id).status, 404);

  clock_ += 60;
  // The test moves the clock and calls tick() itself, so no real minute passes. A one-time
  // reminder leaves the list once it has fired.
  ASSERT_TRUE(service_->agents().work().tick());
  EXPECT_EQ(ok(zed_, "GET", "/api/schedules")["schedules"].size(), 0u);
  // The turn is in the chat "cli": the message, and the built-in brain's reply once written.
  json turns;
  // The reply is written after tick() returns, so the history is polled for up to about 10 seconds
  // (2000 times 5 ms).
  for (int i = 0; i < 2000; ++i) {
    turns = ok(zed_, "GET", "/api/history?session=cli")["turns"];
    if (turns.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(turns.size(), 2u) << turns;
  EXPECT_EQ(turns[0]["content"], "stretch");
  EXPECT_EQ(turns[1]["role"], "assistant");

  std::string cron = ok(zed_, "POST", "/api/schedules",
                        {{"message", "news"}, {"cron", "0 8 * * *"}, {"tz", "UTC"}})["id"];
  EXPECT_EQ(ok(zed_, "DELETE", "/api/schedules/" + cron)["deleted"], cron);
  EXPECT_EQ(at(zed_, "DELETE", "/api/schedules/" + cron).status, 404);
  EXPECT_EQ(raw(zed_, "POST", "/api/schedules", "{", zed_.password).status, 400);
}

TEST_F(WorkRoutes, SettingsKeysAndSkillsNeverGiveAKeyAway) {
  json doc = ok(zed_, "GET", "/api/settings");
  // The comparison is exact, order included, so adding, removing or renaming a tool means changing
  // this list.
  EXPECT_EQ(doc["tools"],
            json({"read_file", "read_skill", "remind", "shell", "start_task", "write_file"}));
  ok(zed_, "POST", "/api/keys", {{"set", {{"OPENROUTER_API_KEY", kCanary}}}});
  // Sent separately from the first key to show that setting one key keeps the others. The settings
  // then give each name with true, not its value.
  ok(zed_, "POST", "/api/keys", {{"set", {{"BRAVE_API_KEY", kCanary}}}});
  doc = ok(zed_, "GET", "/api/settings");
  EXPECT_EQ(doc["keys"], json({{"BRAVE_API_KEY", true}, {"OPENROUTER_API_KEY", true}}));
  EXPECT_EQ(ok(other_, "GET", "/api/settings")["keys"], json::object());
  ok(zed_, "POST", "/api/settings", {{"desk", true}});
  ok(zed_, "POST", "/api/settings", {{"max_steps", 0}}, 400);
  // The refused request carries the canary as well, so raw() also checks that the error does not
  // repeat the value.
  ok(zed_, "POST", "/api/keys", {{"set", {{"bad name", kCanary}}}}, 400);

  json skills = ok(zed_, "POST", "/api/skills", {{"name", "notes"}, {"content", "Take notes."}});
  bool listed = false;
  for (const auto& s : skills["skills"]) listed = listed || s["name"] == "notes";
  EXPECT_TRUE(listed);
  EXPECT_EQ(ok(zed_, "GET", "/api/skills/notes")["content"], "Take notes.");
  // A built-in skill can be read but not edited, and deleting it is a 400 rather than a 404. A
  // skill an agent adds is its own: the other agent gets 404 for it.
  json builtin = ok(zed_, "GET", "/api/skills/zorbu");
  EXPECT_EQ(builtin["editable"], false);
  EXPECT_NE(builtin["content"].get<std::string>().find("zorbu"), std::string::npos);
  EXPECT_EQ(at(zed_, "DELETE", "/api/skills/zorbu").status, 400);
  EXPECT_EQ(at(other_, "GET", "/api/skills/notes").status, 404);
  ok(zed_, "DELETE", "/api/skills/notes");
  EXPECT_EQ(at(zed_, "GET", "/api/skills/notes").status, 404);

  ok(zed_, "POST", "/api/keys", {{"unset", {"OPENROUTER_API_KEY"}}});
  EXPECT_EQ(ok(zed_, "GET", "/api/settings")["keys"], json({{"BRAVE_API_KEY", true}}));
}

}  // namespace
