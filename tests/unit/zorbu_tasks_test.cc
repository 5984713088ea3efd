// How tasks are listed and how a chat's work is stopped: the pieces the tasks commands
// and the interactive chat share, the requests against a fake agent in-process.
#include <gtest/gtest.h>

#include "captured_streams.h"
#include "fake_agent.h"
#include "zorbu/tasks.h"

namespace ozcli {
namespace {

using testing_support::CapturedStreams;
using testing_support::FakeAgent;
using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;

// Builds a task from the fields that the line shows. Each approval id gets a fixed server and
// tool, as zorTaskLine prints nothing but the id.
zorTask task(std::string id, std::string status, std::string brief, std::string progress = "",
             std::string result = "", std::vector<std::string> approvals = {}) {
  zorTask t;
  t.ID = std::move(id);
  t.Status = std::move(status);
  t.Brief = std::move(brief);
  t.Progress = std::move(progress);
  t.Result = std::move(result);
  for (auto& a : approvals) t.Approvals.push_back(zorApproval{std::move(a), "srv", "tool", ""});
  return t;
}

// The id is padded to 12 characters and the status to 8, with one blank after each, so t_1 is
// followed by ten blanks. The id with ten accented letters has 12 characters but 22 bytes; padding
// by bytes would go wrong in mixed lists. Longer values push the rest to the right, as cancelled
// does with its 9 letters.
TEST(ZorTaskLine, ColumnsProgressResultAndApprovals) {
  const std::string brief71(71, 'b');
  struct Case {
    const char* what;
    zorTask task;
    std::string want;
  } cases[] = {
      {"queued, nothing more", task("t_1", "queued", "look it up"),
       "t_1          queued   look it up"},
      {"running with progress shows progress, not the result",
       task("t_2", "running", "b", "reading\n page 2", "half"),
       "t_2          running  b\n    now: reading page 2"},
      {"running without progress shows its result", task("t_3", "running", "b", "", "partial"),
       "t_3          running  b\n    partial"},
      {"done shows the result even with progress", task("t_4", "done", "b", "old", "42"),
       "t_4          done     b\n    42"},
      {"long brief cut to 69 characters and an ellipsis", task("t_5", "done", brief71),
       "t_5          done     " + std::string(69, 'b') + "\u2026"},
      {"long values are not cut, widths count characters",
       task("t_\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "cancelled", "b"),
       "t_\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 cancelled b"},
      {"two approvals", task("t_6", "running", "deploy", "", "", {"a_1", "a_2"}),
       "t_6          running  deploy\n    needs your OK: zorbu approve a_1\n"
       "    needs your OK: zorbu approve a_2"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorTaskLine(c.task), c.want) << c.what;

  std::string longResult = zorTaskLine(task("t", "done", "", "", std::string(120, 'r')));
  // The 5 skips the line break and the four blanks of the indent. A result is cut at 100
  // characters, 99 and the ellipsis, where a brief gets 70.
  EXPECT_EQ(longResult.substr(longResult.find("\n    ") + 5), std::string(99, 'r') + "\u2026");
}

TEST(ZorStopText, Sentences) {
  EXPECT_EQ(zorStopText(false, 0), "Nothing was running.");
  EXPECT_EQ(zorStopText(true, 0), "Stopped the reply.");
  EXPECT_EQ(zorStopText(false, 1), "Dropped 1 task(s).");
  EXPECT_EQ(zorStopText(true, 3), "Stopped the reply. Dropped 3 task(s).");
}

// The members are built in the order of declaration, and each step needs the one before: the agent
// answers through the peer, and the client takes its address from the agent. Keep that order when
// adding members.
class ZorTasksPeer : public ::testing::Test {
 protected:
  FakePeer peer_;
  FakeAgent agent_{peer_, "pw"};
  zorbu z_{"ada", agent_.url(), "pw"};
  CapturedStreams io_;
};

TEST_F(ZorTasksPeer, PrintTasksOnStderrOrTheErrorLine) {
  // The answer is registered under the plain path, while the request seen by the peer carries the
  // blank as %20.
  agent_.answer("GET", "/api/sessions/c 1/tasks", 200,
                R"({"TASKS":[{"id":"t_1","brief":"x","status":"done","result":"ok"}]})");
  zorPrintTasks(z_, "c 1");
  EXPECT_EQ(io_.err(), "t_1          done     x\n    ok\n");
  EXPECT_EQ(io_.out(), "");
  EXPECT_EQ(peer_.requests().back().target, "/api/sessions/c%201/tasks");

  io_.clear();
  agent_.answer("GET", "/api/sessions/c/tasks", 200, R"({"tasks":null})");
  zorPrintTasks(z_, "c");
  EXPECT_EQ(io_.err(), "No tasks in this chat.\n");

  io_.clear();
  // The agent now expects another password while z_ still sends "pw". zorPrintTasks hands no error
  // back, so the printed line is the one sign of the failure.
  agent_.setPassword("other");
  zorPrintTasks(z_, "c");
  EXPECT_EQ(io_.err(), "error: ada did not accept the password\n");
}

TEST_F(ZorTasksPeer, TasksOfAChatAreNeverNull) {
  agent_.answer("GET", "/api/sessions/c/tasks", 200, "{}");
  // The list starts with one task, so finding it empty proves that the call replaced it and did
  // not merely add nothing.
  std::vector<zorTask> tasks{zorTask{}};
  EXPECT_FALSE(z_.tasks("c", tasks));
  EXPECT_TRUE(tasks.empty());
  // A chat id with a slash stays one segment.
  agent_.answer("GET", "/api/sessions/a/b/tasks", 200, R"({"tasks":[]})");
  EXPECT_FALSE(z_.tasks("a/b", tasks));
  EXPECT_EQ(peer_.requests().back().target, "/api/sessions/a%2Fb/tasks");
}

// Stopping takes three requests in a fixed order: ask for the running job, cancel it, then drop
// the chat's tasks. The slash in the job id stays as it is, whereas one in a chat id is sent as
// %2F.
TEST_F(ZorTasksPeer, StopCancelsTheRunningReplyThenDropsTasks) {
  agent_.answer("GET", "/api/sessions/c/running", 200, R"({"job":"j/1"})");
  agent_.answer("POST", "/api/jobs/j/1/cancel", 200, R"({"stopped":true})");
  agent_.answer("POST", "/api/sessions/c/tasks/stop", 200, R"({"dropped":3})");
  bool stopped = false;
  int64_t dropped = 0;
  EXPECT_FALSE(zorStopSession(z_, "c", stopped, dropped));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(dropped, 3);
  auto sent = peer_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].target, "/api/jobs/j/1/cancel") << "the job id goes in as received";
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(sent[2].body, "{}");
}

TEST_F(ZorTasksPeer, StopIgnoresAFailedCancelButNotAFailedDrop) {
  agent_.answer("GET", "/api/sessions/c/running", 200, R"({"job":"j1"})");
  agent_.answer("POST", "/api/jobs/j1/cancel", 500, R"({"error":"boom"})");
  agent_.answer("POST", "/api/sessions/c/tasks/stop", 200, R"({"dropped":0})");
  // Both values start as the opposite of what is expected, so the checks fail if the call leaves
  // either of them unwritten.
  bool stopped = true;
  int64_t dropped = 7;
  EXPECT_FALSE(zorStopSession(z_, "c", stopped, dropped));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(dropped, 0);

  // No job: nothing is cancelled. The drop fails: its error comes back.
  agent_.answer("GET", "/api/sessions/c/running", 200, R"({"job":""})");
  agent_.answer("POST", "/api/sessions/c/tasks/stop", 404, R"({"error":"no chat"})");
  // The count so far lets the check below see just this call's requests. Two are expected, the
  // question for the running job and the drop; a third would be a cancel sent with an empty job
  // id.
  size_t before = peer_.requests().size();
  Err e = zorStopSession(z_, "c", stopped, dropped);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, kExitNotFound);
  EXPECT_EQ(peer_.requests().size(), before + 2);
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace ozcli
