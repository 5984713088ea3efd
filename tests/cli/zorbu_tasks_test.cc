// The agent client's tasks, stop, drop and status commands against a fake agent: which
// chat they act on, their text and JSON forms, and their failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorbu_cli.h"

namespace {

using nlohmann::json;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::RunResult;
using testing_support::SignedInTest;

// Fixture for the commands that work on a chat's tasks. scriptTasks gives the named chat the same
// three tasks each time, and kTaskLines is their text form, so a test with several chats tells
// them apart by the request target and not by the output.
class ZorbuTasks : public SignedInTest {
 protected:
  // The chat's tasks: one done, one running with progress and an approval, one queued.
  void scriptTasks(const std::string& chat) {
    // The line feed in the brief of t_run prints as a space. created is a field that the text form
    // does not show but the JSON form must pass on.
    agent_.answer("GET", "/api/sessions/" + chat + "/tasks", 200, R"({"tasks":[
      {"id":"t_done","brief":"find flights","status":"done","result":"three found"},
      {"id":"t_run","brief":"book\nhotel","status":"running","progress":"comparing",
       "approvals":[{"id":"a_1","server":"web","tool":"pay"}],"created":17},
      {"id":"t_q","brief":"email Bo","status":"queued"}]})");
  }
  // The id is padded to 13 columns and the status to 9; the result, progress and approval lines
  // are indented by 4.
  const std::string kTaskLines =
      "t_done       done     find flights\n    three found\n"
      "t_run        running  book hotel\n    now: comparing\n"
      "    needs your OK: zorbu approve a_1\n"
      "t_q          queued   email Bo\n";
};

TEST_F(ZorbuTasks, OneChatPositionalThenSessionFlagThenRemembered) {
  scriptTasks("cx");
  scriptTasks("cy");
  scriptTasks("cz");
  // cz is the remembered chat. A chat id on the command line goes before -s, and -s before the
  // remembered one.
  setCurrent("cz");
  struct Case {
    std::vector<std::string> args;
    const char* chat;
  } cases[] = {
      {{"tasks", "cx", "-s", "cy"}, "cx"},
      {{"tasks", "-s", "cy"}, "cy"},
      {{"tasks"}, "cz"},
  };
  for (const auto& c : cases) {
    size_t from = sentCount();
    RunResult r = zorbu(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kTaskLines);
    auto sent = sentSince(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/sessions/" + std::string(c.chat) + "/tasks");
  }
  EXPECT_EQ(current(), "cz") << "looking at a chat does not make it current";

  RunResult r = zorbu({"tasks", "--json"});
  EXPECT_EQ(r.code, 0);
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["session"], "cz");
  ASSERT_EQ(doc["tasks"].size(), 3u);
  EXPECT_EQ(doc["tasks"][1], json::parse(R"({"id":"t_run","brief":"book\nhotel",
      "status":"running","progress":"comparing","created":17,
      "approvals":[{"id":"a_1","server":"web","tool":"pay"}]})"));
  // Comparing json objects ignores the order of their fields, so this looks at the raw output: id
  // stays ahead of brief as the agent sent it, where sorting would swap them.
  EXPECT_LT(r.out.find("\"id\": \"t_run\""), r.out.find("\"brief\": \"book")) << "field order";

  agent_.answer("GET", "/api/sessions/empty/tasks", 200, "{}");
  r = zorbu({"tasks", "empty"});
  EXPECT_EQ(r.out, "No tasks in this chat.\n");
  r = zorbu({"tasks", "empty", "--json"});
  EXPECT_EQ(r.out, "{\n  \"session\": \"empty\",\n  \"tasks\": []\n}\n");
}

TEST_F(ZorbuTasks, NoChatIsAUsageErrorBeforeAnyRequest) {
  // No chat is remembered in this test. The first list names the vector type, which {"stop"} then
  // converts to.
  for (auto args : {std::vector<std::string>{"tasks"}, {"stop"}}) {
    RunResult r = zorbu(args);
    EXPECT_EQ(r.code, 2) << args[0];
    std::string hint =
        args[0] == "tasks" ? "give a chat id, or use --all" : "give a chat id from `zorbu chats`";
    EXPECT_EQ(r.err, "error: no current chat\nhint: " + hint + "\n");
    r = zorbu({args[0], "--json"});
    EXPECT_EQ(json::parse(r.out)["exit"], 2);
  }
  RunResult r = zorbu({"drop"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: give the task id from `zorbu tasks`\nhint: usage: zorbu drop TASK_ID [-s ID] "
            "(more: zorbu help drop)\n");
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(ZorbuTasks, AllListsOpenTasksPerChatInTheAgentsOrder) {
  // The chats come from the tasks list of this answer, not from sessions. The text form follows
  // its order, c2 before c1, and leaves out ended tasks: c2, whose one task failed, shows a bare
  // heading, and t_done is missing below c1.
  agent_.answer("GET", "/api/running", 200, R"({"sessions":["c2"],"tasks":["c2","c1"]})");
  scriptTasks("c1");
  agent_.answer("GET", "/api/sessions/c2/tasks", 200,
                R"({"tasks":[{"id":"t_old","brief":"x","status":"failed"}]})");
  RunResult r = zorbu({"tasks", "--all"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "chat c2:\n"
            "chat c1:\n"
            "  t_run        running  book hotel\n      now: comparing\n"
            "      needs your OK: zorbu approve a_1\n"
            "  t_q          queued   email Bo\n");

  r = zorbu({"tasks", "--all", "--json"});
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["sessions"]["c1"].size(), 3u) << "the JSON keeps ended tasks";
  EXPECT_EQ(doc["sessions"]["c2"][0]["status"], "failed");
  EXPECT_LT(r.out.find("\"c1\""), r.out.find("\"c2\"")) << "chat ids sorted";

  // One chat that cannot be read fails the whole listing, whereas status goes on without it.
  agent_.answer("GET", "/api/sessions/c1/tasks", 500, R"({"error":"db locked"})");
  r = zorbu({"tasks", "--all"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("db locked"), std::string::npos) << r.err;

  agent_.answer("GET", "/api/running", 200, R"({})");
  r = zorbu({"tasks", "--all"});
  EXPECT_EQ(r.out, "No open tasks.\n");
  r = zorbu({"tasks", "--all", "--json"});
  EXPECT_EQ(r.out, "{\n  \"sessions\": {}\n}\n");
}

TEST_F(ZorbuTasks, RefusedPasswordExitsThree) {
  scriptTasks("c1");
  agent_.answer("POST", "/api/sessions/c1/tasks/stop", 200, R"({"dropped":0})");
  agent_.answer("GET", "/api/running", 200, R"({"tasks":["c1"]})");
  agent_.status("{}");
  agent_.setPassword("another");
  setCurrent("c1");
  // status puts up with a failed /api/running, but a refused password must end it like the other
  // commands.
  for (auto args : {std::vector<std::string>{"tasks"}, {"stop"}, {"status"}, {"tasks", "--all"}}) {
    RunResult r = zorbu(args);
    EXPECT_EQ(r.code, 3) << args[0];
    EXPECT_EQ(r.err, "error: ada did not accept the password\nhint: run `zorbu login " +
                         agent_.url() + "`\n");
  }
}

TEST_F(ZorbuTasks, StopSaysWhatItStopped) {
  setCurrent("c1");
  // An empty job means that no reply is running. There is nothing to cancel, but the chat's tasks
  // are still told to stop, so the 404 at the end of this test comes through as exit code 4.
  agent_.answer("GET", "/api/sessions/c1/running", 200, R"({"job":""})");
  agent_.answer("POST", "/api/sessions/c1/tasks/stop", 200, R"({"dropped":0})");
  RunResult r = zorbu({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Nothing was running.\n");

  // With a job, the reply is cancelled first and the tasks are stopped last, as the final request
  // shows. The space in the chat id must be escaped in the target.
  agent_.answer("GET", "/api/sessions/c 2/running", 200, R"({"job":"j9"})");
  agent_.answer("POST", "/api/jobs/j9/cancel", 200, R"({"stopped":true})");
  agent_.answer("POST", "/api/sessions/c 2/tasks/stop", 200, R"({"dropped":3})");
  r = zorbu({"stop", "c 2"});
  EXPECT_EQ(r.out, "Stopped the reply. Dropped 3 task(s).\n");
  EXPECT_EQ(peer_.requests().back().target, "/api/sessions/c%202/tasks/stop");
  r = zorbu({"stop", "c 2", "--json"});
  EXPECT_EQ(r.out, "{\n  \"dropped\": 3,\n  \"session\": \"c 2\",\n  \"stopped_reply\": true\n}\n");

  agent_.answer("POST", "/api/sessions/c1/tasks/stop", 404, R"({"error":"no such chat"})");
  r = zorbu({"stop"});
  EXPECT_EQ(r.code, 4);
}

TEST_F(ZorbuTasks, DropTriesTheCurrentChatThenTheChatsWithOpenTasks) {
  setCurrent("c1");
  // The current chat c1 goes first although the agent lists c3 before it, and it is not asked a
  // second time from the list: three requests, not four. The 404 from c1 moves the search on to
  // c3.
  agent_.answer("GET", "/api/running", 200, R"({"tasks":["c3","c1"]})");
  agent_.answer("POST", "/api/sessions/c1/tasks/t_9/drop", 404, R"({"error":"no task"})");
  agent_.answer("POST", "/api/sessions/c3/tasks/t_9/drop", 200, "{}");
  size_t from = sentCount();
  RunResult r = zorbu({"drop", "t_9"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Dropped t_9.\n");
  auto sent = sentSince(from);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/running");
  EXPECT_EQ(sent[1].target, "/api/sessions/c1/tasks/t_9/drop");
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(sent[2].target, "/api/sessions/c3/tasks/t_9/drop");
  // session names the chat where the task was found, not the current one.
  r = zorbu({"drop", "t_9", "--json"});
  EXPECT_EQ(r.out, "{\n  \"dropped\": \"t_9\",\n  \"session\": \"c3\"\n}\n");

  // With -s only that chat is tried.
  from = sentCount();
  // The list of chats is not fetched either, so there is one request in all, and its 404 becomes
  // exit code 4.
  r = zorbu({"drop", "t_9", "-s", "c1"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: no open task t_9\nhint: see `zorbu tasks --all`\n");
  ASSERT_EQ(sentSince(from).size(), 1u);

  // Another failure ends the search at once.
  agent_.answer("POST", "/api/sessions/c1/tasks/t_9/drop", 500, R"({"error":"busy"})");
  // The two requests are /api/running and the drop in c1; c3 is not asked although it would
  // accept.
  from = sentCount();
  r = zorbu({"drop", "t_9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(sentSince(from).size(), 2u);
}

TEST_F(ZorbuTasks, StatusAddsWhatRunsAndCountsReminders) {
  setCurrent("c1");
  // tools is an object and counts as 0, notes is absent and prints as <nil>, and a model that is
  // an object is printed whole. In the JSON form the agent's own zor value must give way to the
  // local name ada.
  agent_.status(R"({"name":"Ada","version":"1.4.2","models":["gpt",{"id":2}],
                    "skills":["a","b"],"tools":{"x":1},"telegram":false,"zor":"theirs"})");
  agent_.answer("GET", "/api/running", 200, R"({"sessions":["c1","c2"],"tasks":["c1","c4"]})");
  scriptTasks("c1");
  // The tasks of c4 cannot be read and add nothing to the count: the 2 open tasks are t_run and
  // t_q of c1, as t_done has ended.
  agent_.answer("GET", "/api/sessions/c4/tasks", 500, "{}");
  agent_.answer("GET", "/api/schedules", 200, R"({"schedules":[{"id":"s1"},{"id":"s2"}]})");
  RunResult r = zorbu({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Ada (ada), version 1.4.2\n" + agent_.url() +
                       "\n"
                       "models:    gpt, map[id:2]\n"
                       "skills:    2, tools: 0, notes: <nil>, telegram: false\n"
                       "working:   2 chat(s) replying, 2 open task(s)\n"
                       "reminders: 2\n"
                       "chat:      c1\n");

  r = zorbu({"status", "--json"});
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["zor"], "ada");
  EXPECT_EQ(doc["url"], agent_.url());
  EXPECT_EQ(doc["current_chat"], "c1");
  EXPECT_EQ(doc["running_chats"], 2);
  EXPECT_EQ(doc["open_tasks"], 2);
  EXPECT_EQ(doc["reminders"], 2);
  EXPECT_EQ(doc["version"], "1.4.2");

  // Nothing else answers; schedules are not available; no current chat.
  setCurrent("");
  agent_.status(R"({"name":"Ada","version":2,"models":[]})");
  // This failure turns into zeros and the exit code stays 0. Without a current chat the text form
  // drops the chat line, while the JSON form keeps current_chat as an empty string. Reminders that
  // are not available are told apart in the text but are a plain 0 in the JSON.
  agent_.answer("GET", "/api/running", 500, "{}");
  agent_.answer("GET", "/api/schedules", 200, R"({"schedules":[],"available":false})");
  r = zorbu({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Ada (ada), version 2\n" + agent_.url() +
                       "\n"
                       "models:    none (add one: zorbu keys set PROVIDER)\n"
                       "skills:    0, tools: 0, notes: <nil>, telegram: <nil>\n"
                       "working:   0 chat(s) replying, 0 open task(s)\n"
                       "reminders: not available (needs OZM)\n");
  r = zorbu({"status", "--json"});
  doc = json::parse(r.out);
  EXPECT_EQ(doc["reminders"], 0);
  EXPECT_EQ(doc["current_chat"], "");
}

}  // namespace
