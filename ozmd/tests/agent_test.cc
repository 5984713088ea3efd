// The hosted agents driven in-process: passwords, chats, reply jobs, tasks, approvals and
// what one agent can see of another.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/host.h"
#include "cli/json_read.h"
#include "service_fixture.h"
#include "storage/db.h"

namespace {

using nlohmann::json;
using ozmd::Response;
using Clock = std::chrono::steady_clock;

// Sends HTTP-like requests to a service built in-process and reads its answers as JSON. Most tests
// make an agent, send a message that starts a reply job, poll that job until it is done and then
// look at the chat, its tasks or its approvals. The host name picks the agent and the password
// admits to it, so at fills in both. The fixture's service_ and its database under dir_ are shared
// by all agents of a test, which is how the separation between two agents is checked. Tests that
// read the database raw or restart call service_.reset() and then open().
class Agents : public ozmd_testing::ServiceTest {
 protected:
  void SetUp() override {
    // Short enough for quick tests, long enough that "count to 10000" is still being
    // written while a test looks at it.
    config_.agentPace = std::chrono::milliseconds(2);
    config_.agentSecond = std::chrono::milliseconds(20);
    open();
  }

  // A request to the agent's own address with its password (or another).
  Response at(const Agent& a, const std::string& method, const std::string& path,
              const json& body = nullptr, const std::string* password = nullptr) {
    // No body is sent as an empty string, since a dumped null would be the text "null". A null
    // password pointer means the agent's own, so a test that wants none passes a pointer to an
    // empty string.
    return call(method, path, body.is_null() ? "" : body.dump(), password ? *password : a.password,
                ozmd_testing::hostOf(a.name));
  }
  json ok(const Agent& a, const std::string& method, const std::string& path,
          const json& body = nullptr) {
    Response r = at(a, method, path, body);
    // Only an expectation: after a failure the parsed body is still returned and the test goes on.
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return parsed(r);
  }

  std::string send(const Agent& a, const std::string& chat, const std::string& message) {
    // With async the answer comes at once and carries the job's id; the reply itself has to be
    // fetched from the job. A refused message fails in ok and gives an empty id.
    json r =
        ok(a, "POST", "/api/chat",
           {{"message", message}, {"session", chat}, {"async", true}, {"tz", ""}, {"lang", ""}});
    return r.value("job", "");
  }

  // Polls the job until check holds (or it ends); the last state seen.
  json pollJob(const Agent& a, const std::string& job,
               const std::function<bool(const json&)>& check) {
    // After 60 seconds the last state is returned as if nothing were wrong, so callers must test
    // for what they waited for.
    json state;
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      state = ok(a, "GET", "/api/jobs/" + job);
      if (check(state) || state["done"] == true) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return state;
  }
  json finished(const Agent& a, const std::string& job) {
    // The check never holds, so only the job's end or the deadline stops the polling, and the next
    // line tells the two apart.
    json state = pollJob(a, job, [](const json&) { return false; });
    EXPECT_EQ(state["done"], true) << state;
    return state["result"];
  }
  json taskOf(const Agent& a, const std::string& chat, const std::string& id) {
    json answer = ok(a, "GET", "/api/sessions/" + chat + "/tasks");
    for (const auto& t : answer["tasks"]) {
      if (t["id"] == id) return t;
    }
    // Null means the chat has no such task, which waitTask takes as an end to its waiting.
    return nullptr;
  }
  json waitTask(const Agent& a, const std::string& chat, const std::string& id) {
    json t;
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      t = taskOf(a, chat, id);
      // The object test must come first: indexing a null json by a key would quietly turn it into
      // an object. Any status but queued or running is final. At the deadline the task is returned
      // as it stands, so callers check the status.
      if (!t.is_object() || (t["status"] != "queued" && t["status"] != "running")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return t;
  }

  void addShell() {
    ozmd::agent::Tool shell;
    // Takes the place of a real shell: it notes who ran what and answers with a text made from the
    // input. It holds a pointer to the fixture, whose ran_ must therefore outlive the jobs that
    // call it.
    shell.run = [this](const ozmd::agent::ToolRun& run) {
      ran_.push_back(run.agent + ": " + run.input);
      return ozmd::agent::ToolOutput{"output of " + run.input + "\n", false};
    };
    service_->agents().addTool("shell", shell);
  }

  // One entry for each run of the tool, such as "zed: pwd". The tests read it only after the job
  // that could add to it has finished.
  std::vector<std::string> ran_;
};

TEST_F(Agents, AHarnessDeployMakesTheAgentAndShowsItsPasswordOnce) {
  Agent a = makeAgent("zed");
  EXPECT_TRUE(a.password.starts_with("zbp_")) << "a password, not the stand-in text";
  EXPECT_GE(a.password.size(), 40u);

  // A second deploy of the same agent must not make a new password: the answer says it is
  // unchanged, and the first one is still accepted.
  json again = {{"kind", "harness"}, {"source", {{"files", json::object()}}}};
  json second = parsed(call("POST", "/v0.1/deploy", again.dump(), a.token, "127.0.0.1:8780"));
  EXPECT_TRUE(second["harness"]["password"].get<std::string>().starts_with("unchanged"));
  EXPECT_EQ(ok(a, "GET", "/api/status")["name"], "zed") << "the first password still works";

  // Only a salted digest is kept: neither the password nor its plain digest is stored.
  service_.reset();
  // Recently written rows may still be in the write-ahead log, so both files are searched, after
  // the service has let go of them.
  std::string db =
      testing_support::readFile(dir_ / "ozmd.db") + testing_support::readFile(dir_ / "ozmd.db-wal");
  EXPECT_EQ(db.find(a.password), std::string::npos);
  open();

  json doc = parsed(call("GET", "/v0.1/apps/zed", "", a.token, "127.0.0.1:8780"));
  EXPECT_EQ(doc["kind"], "harness");
  EXPECT_EQ(doc["brain"]["enabled"], true) << "the built-in brain starts on";
}

TEST_F(Agents, EveryRouteNeedsTheAgentsOwnPassword) {
  Agent a = makeAgent("zed"), b = makeAgent("bee");
  // An absent password gives 401, while any password that does not fit gives 403, also one that is
  // right for another agent.
  std::string none, wrong = "zbp_not-the-password", other = b.password;
  for (const auto& r : ozmd_testing::agentProbes()) {
    SCOPED_TRACE(r.method + " " + r.path);
    json body = {{"message", "hi"}};
    EXPECT_EQ(at(a, r.method, r.path, body, &none).status, 401);
    EXPECT_EQ(at(a, r.method, r.path, body, &wrong).status, 403);
    EXPECT_EQ(at(a, r.method, r.path, body, &other).status, 403) << "another agent's password";
    // The same request again, this time for its body: a refusal must not give away the right
    // password.
    Response refused = at(a, r.method, r.path, body, &other);
    EXPECT_EQ(refused.body.find(a.password), std::string::npos);
    ok(a, "GET", "/api/sessions");  // the right password: no back-off builds up
  }
  ok(a, "GET", "/api/sessions");
  // The probes include routes that would send a message, so an empty list shows that no refused
  // request got as far as making a chat.
  EXPECT_TRUE(ok(a, "GET", "/api/sessions")["sessions"].empty()) << "nothing was sent";
  EXPECT_EQ(at(a, "GET", "/api/no-such-route").status, 404);
  // A known path with the wrong method is told apart from an unknown path, which is a 404.
  EXPECT_EQ(at(a, "PUT", "/api/chat").status, 405);
  // An app that is not an agent has no agent API: its site answers.
  call("POST", "/v0.1/deploy",
       json{{"name", "shop"}, {"source", {{"files", {{"index.html", "hi"}}}}}}.dump(), "",
       "127.0.0.1:8780");
  EXPECT_EQ(call("GET", "/api/status", "", a.password, "shop.localhost:8780").status, 404);
}

TEST_F(Agents, WrongPasswordsShutTheirSenderOut) {
  Agent a = makeAgent("zed");
  std::string wrong = "zbp_not-the-password";
  // One more than the free tries, and each of them is still answered with 403. The wait starts
  // after the last of these, so the next request meets it.
  for (int i = 0; i < ozmd::agent::PasswordBackoff::kFreeTries + 1; ++i) {
    EXPECT_EQ(at(a, "GET", "/api/sessions", json(), &wrong).status, 403) << i;
  }
  // Now even the right password waits.
  Response shut = at(a, "GET", "/api/sessions");
  // The sender is shut out before the password counts, so even the right one gives 429.
  EXPECT_EQ(shut.status, 429) << shut.body;
  EXPECT_EQ(parsed(shut)["error"]["code"], "too_many_tries");
  bool retryAfter = false;
  // The wait is told in a header, and after this first lock it is one second.
  for (const auto& [k, v] : shut.headers)
    retryAfter = retryAfter || (k == "Retry-After" && v == "1");
  EXPECT_TRUE(retryAfter);
}

TEST_F(Agents, MalformedBodiesAreRefusedClearly) {
  Agent a = makeAgent("zed");
  // The body is raw text because many cases are not valid JSON or not an object. A 400 for an
  // unknown job or approval shows that the body is checked before the id is looked up; with a
  // well-formed body the same kind of id gives 404. The long message has 1048577 characters, one
  // over 1 MiB, and gets 413; the session name has 65.
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/api/chat", "[", 400},
      {"/api/chat", "[1]", 400},
      {"/api/chat", std::string(100, '[') + std::string(100, ']'), 400},
      {"/api/chat", "{}", 400},
      {"/api/chat", R"({"message":"   "})", 400},
      {"/api/chat", R"({"message":5})", 400},
      {"/api/chat", R"({"message":"hi","session":"../etc"})", 400},
      {"/api/chat", R"({"message":"hi","session":7})", 400},
      {"/api/chat", R"({"message":"hi","attachments":"a.txt"})", 400},
      {"/api/chat", R"({"message":"hi","attachments":[1]})", 400},
      {"/api/chat", R"({"message":"hi","async":"yes"})", 400},
      // Keys match exactly: this message is not there.
      {"/api/chat", R"({"Message":"hi"})", 400},
      {"/api/chat", json{{"message", std::string((1 << 20) + 1, 'a')}}.dump(), 413},
      {"/api/chat", json{{"message", "hi"}, {"session", std::string(65, 'c')}}.dump(), 400},
      {"/api/chat", R"({"message":"hi","session":"caf\u00e9"})", 400},
      {"/api/approve", "{}", 400},
      {"/api/approve", R"({"id":"a_1","ok":"yes"})", 400},
      {"/api/approve", R"({"id":"a_nope"})", 404},
      {"/api/jobs/j_nope/say", R"({"text":1})", 400},
      {"/api/jobs/j_nope/say", R"({"text":"more"})", 404},
      {"/api/jobs/j_nope/cancel", "{}", 404},
      {"/api/sessions/abc/tasks/t_nope/drop", "{}", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    // Uses call instead of at, which would build the body from a json value and could not send
    // broken text.
    Response r = call("POST", c.path, c.body, a.password, "zed.localhost:8780");
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    EXPECT_TRUE(parsed(r).contains("error")) << r.body;
  }
  EXPECT_EQ(at(a, "GET", "/api/jobs/j_nope").status, 404);
  // History without a session is a bad request, not an empty chat.
  EXPECT_EQ(at(a, "GET", "/api/history").status, 400);
  EXPECT_EQ(at(a, "DELETE", "/api/sessions/nope").status, 404);
  // None of the refused messages left a chat behind.
  EXPECT_TRUE(ok(a, "GET", "/api/sessions")["sessions"].empty());

  // A member that is null counts as absent.
  Response nulls = call("POST", "/api/chat",
                        R"({"message":"hi","session":null,"attachments":null,"async":true})",
                        a.password, "zed.localhost:8780");
  EXPECT_EQ(nulls.status, 200) << nulls.body;
  // A null session is treated like a missing one, so the agent makes up an id.
  EXPECT_FALSE(parsed(nulls)["session"].get<std::string>().empty()) << nulls.body;
}

TEST_F(Agents, TheBuiltInBrainSaysWhatItIsAndTheChatIsKept) {
  Agent a = makeAgent("zed");
  std::string job = send(a, "c1", "What's the weather in Perth?");
  // The end of this job is also what marks the chat as seen, which the unread check below relies
  // on.
  json reply = finished(a, job);
  EXPECT_EQ(reply["session"], "c1");
  EXPECT_EQ(reply["provider"], "built-in");
  std::string text = reply["reply"];
  EXPECT_NE(text.find("No language model is set up"), std::string::npos) << text;
  EXPECT_NE(text.find("zorbu keys set PROVIDER"), std::string::npos) << text;
  EXPECT_NE(text.find("`task: BRIEF`"), std::string::npos) << text;
  // The forms of the tools the host registers.
  EXPECT_NE(text.find("run: COMMAND"), std::string::npos) << text;
  EXPECT_NE(text.find("remind me in N minutes: TEXT"), std::string::npos) << text;
  EXPECT_TRUE(reply["steps"].is_array() && reply["steps"].empty());
  EXPECT_TRUE(reply["tasks"].is_array());

  json chats = ok(a, "GET", "/api/sessions")["sessions"];
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["id"], "c1");
  EXPECT_EQ(chats[0]["title"], "What's the weather in Perth?");
  EXPECT_FALSE(chats[0].contains("unread")) << "the reply was fetched, so it was seen";
  json history = ok(a, "GET", "/api/history?session=c1");
  // One turn for the message and one for the reply, in that order.
  ASSERT_EQ(history["turns"].size(), 2u);
  EXPECT_EQ(history["turns"][0]["role"], "user");
  EXPECT_EQ(history["turns"][1]["role"], "assistant");
  EXPECT_EQ(history["turns"][1]["content"], text);

  // A chat id made by the agent when the client sends none.
  json fresh = ok(a, "POST", "/api/chat", {{"message", "hi"}, {"async", true}});
  EXPECT_EQ(fresh["session"].get<std::string>().size(), 12u);
  // The reply is waited for before the brain is switched off, so that it is still written by the
  // built-in brain.
  finished(a, fresh["job"]);

  // With the brain off and no model there is no one to answer: the reply says why.
  ASSERT_EQ(call("POST", "/v0.1/apps/zed/settings", R"({"brain":"off"})", a.token, "127.0.0.1:8780")
                .status,
            200);
  // The message is accepted with 200 and its job ends normally; the reason is in the result's
  // error, not in the HTTP status.
  json off = finished(a, send(a, "c1", "hello?"));
  EXPECT_NE(off.value("error", "").find("ozm brain on"), std::string::npos) << off;
  EXPECT_EQ(ok(a, "GET", "/api/status")["brain"]["enabled"], false);
}

TEST_F(Agents, AReplyGrowsCanBeAddedToAndStopped) {
  Agent a = makeAgent("zed");
  std::string job = send(a, "c1", "count to 10000");
  // More than 20 characters are waited for, so that the start of the count can be compared below.
  json early =
      pollJob(a, job, [](const json& s) { return s["partial"].get<std::string>().size() > 20; });
  // Everything after this needs a reply that is still being written, so the test stops here if it
  // has already ended.
  ASSERT_EQ(early["done"], false) << early;
  std::string first = early["partial"];
  EXPECT_TRUE(first.starts_with("1 2 3 4 5")) << first;
  // Waits for a text longer than the first one, which shows that the reply grows between polls.
  json later = pollJob(
      a, job, [&](const json& s) { return s["partial"].get<std::string>().size() > first.size(); });
  EXPECT_TRUE(later["partial"].get<std::string>().starts_with(first))
      << "each poll gives the whole text";

  EXPECT_EQ(ok(a, "GET", "/api/sessions/c1/running")["job"], job);
  EXPECT_EQ(ok(a, "GET", "/api/running")["sessions"], json::array({"c1"}));
  Response busy =
      at(a, "POST", "/api/chat", {{"message", "again"}, {"session", "c1"}, {"async", true}});
  // A chat has one reply at a time, so a second message to it is refused rather than queued.
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find("409"), std::string::npos);
  // Another chat is not busy.
  finished(a, send(a, "c2", "hello"));

  // The message is added just before the stop, so it is kept as a turn although the reply may
  // never get to it.
  ok(a, "POST", "/api/jobs/" + job + "/say", {{"text", "and then stop"}});
  EXPECT_EQ(ok(a, "POST", "/api/jobs/" + job + "/cancel", json::object())["stopped"], true);
  json reply = finished(a, job);
  EXPECT_EQ(reply["stopped"], true);
  // A stopped reply keeps what was written until then, and the count did not reach its end.
  EXPECT_TRUE(reply["reply"].get<std::string>().starts_with(first));
  EXPECT_EQ(reply["reply"].get<std::string>().find("10000"), std::string::npos);
  EXPECT_EQ(ok(a, "GET", "/api/sessions/c1/running")["job"], "");
  // Stopping a finished job is no error: the answer is 200 and says that nothing was stopped.
  // Adding a message to it is a 409, because no reply is left to take it.
  EXPECT_EQ(ok(a, "POST", "/api/jobs/" + job + "/cancel", json::object())["stopped"], false);
  EXPECT_EQ(at(a, "POST", "/api/jobs/" + job + "/say", {{"text", "late"}}).status, 409);

  // The added message is a turn of the chat, and the next message is welcome again.
  json turns = ok(a, "GET", "/api/history?session=c1")["turns"];
  // The first message, the added one and the cut-off reply. The added one stands before the reply,
  // which is stored when the job ends.
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[1]["content"], "and then stop");
  finished(a, send(a, "c1", "count to 3"));
  EXPECT_EQ(ok(a, "GET", "/api/history?session=c1")["turns"].back()["content"], "1 2 3");
}

TEST_F(Agents, ASaidMessageIsAnsweredInTheRunningReply) {
  Agent a = makeAgent("zed");
  std::string job = send(a, "c1", "count to 300");
  // Waits for the first text, so that the added message meets a running reply and not one yet to
  // begin.
  pollJob(a, job, [](const json& s) { return !s["partial"].get<std::string>().empty(); });
  ok(a, "POST", "/api/jobs/" + job + "/say", {{"text", "faster please"}});
  std::string text = finished(a, job)["reply"];
  // The added message does not cut the reply off: the count still reaches 300 and the answer to
  // the message is part of the same text.
  EXPECT_NE(text.find(" 300"), std::string::npos);
  EXPECT_NE(text.find("You added: \"faster please\""), std::string::npos) << text;
}

TEST_F(Agents, ABackgroundTaskWorksAndReportsBack) {
  Agent a = makeAgent("zed");
  // The reply ends without waiting for the task, which goes on as a job of its own and is listed
  // with the reply.
  json reply = finished(a, send(a, "c1", "task 2s: tidy the notes"));
  ASSERT_EQ(reply["tasks"].size(), 1u) << reply;
  json task = reply["tasks"][0];
  std::string id = task["id"];
  EXPECT_TRUE(id.starts_with("t_"));
  EXPECT_NE(reply["reply"].get<std::string>().find(id), std::string::npos);
  EXPECT_EQ(task["brief"], "tidy the notes");
  // The task may or may not have started when the reply is written, so both states are right.
  EXPECT_TRUE(task["status"] == "queued" || task["status"] == "running") << task;

  // Asks the task list only. Reading the history or the task's job here could mark the report as
  // seen and spoil the unread check that follows.
  json done = waitTask(a, "c1", id);
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(ok(a, "GET", "/api/sessions")["sessions"][0]["unread"], true)
      << "the task's report is not seen yet";
  // Reading the history is what clears the unread mark.
  ok(a, "GET", "/api/history?session=c1");
  EXPECT_FALSE(ok(a, "GET", "/api/sessions")["sessions"][0].contains("unread")) << "seen now";
  EXPECT_TRUE(done["result"].get<std::string>().starts_with("Task done: tidy the notes.")) << done;
  EXPECT_GT(done["created"].get<int64_t>(), 0);
  // The task's job can be fetched like any reply, and its text is the same as the task's result
  // and the last turn of the chat.
  json viaJob = finished(a, done["job"]);
  EXPECT_EQ(viaJob["reply"], done["result"]);
  json turns = ok(a, "GET", "/api/history?session=c1")["turns"];
  EXPECT_EQ(turns.back()["content"], done["result"]) << "the task reports back in the chat";
  EXPECT_TRUE(ok(a, "GET", "/api/running")["tasks"].empty());
}

TEST_F(Agents, TasksCanBeDroppedAndStopped) {
  Agent a = makeAgent("zed");
  std::string t1 = finished(a, send(a, "c1", "task 3600s: one"))["tasks"][0]["id"];
  // A reply lists the chat's tasks, not only the one it started, so the second task is at index 1.
  std::string t2 = finished(a, send(a, "c1", "task 3600s: two"))["tasks"][1]["id"];
  // The chat is named once although two of its tasks are open.
  EXPECT_EQ(ok(a, "GET", "/api/running")["tasks"], json::array({"c1"}));

  EXPECT_EQ(at(a, "POST", "/api/sessions/c2/tasks/" + t1 + "/drop", json::object()).status, 404)
      << "only the task's own chat drops it";
  json dropped = ok(a, "POST", "/api/sessions/c1/tasks/" + t1 + "/drop", json::object());
  EXPECT_EQ(dropped["dropped"], t1);
  EXPECT_EQ(waitTask(a, "c1", t1)["status"], "dropped");
  // A task that has ended can no longer be dropped and is answered as if it were unknown.
  EXPECT_EQ(at(a, "POST", "/api/sessions/c1/tasks/" + t1 + "/drop", json::object()).status, 404);

  // Only the second task is left to stop, and a further stop finds none and says 0.
  EXPECT_EQ(ok(a, "POST", "/api/sessions/c1/tasks/stop", json::object())["dropped"], 1);
  EXPECT_EQ(waitTask(a, "c1", t2)["status"], "dropped");
  EXPECT_EQ(ok(a, "POST", "/api/sessions/c1/tasks/stop", json::object())["dropped"], 0);
  EXPECT_TRUE(ok(a, "GET", "/api/running")["tasks"].empty());
}

TEST_F(Agents, OneAgentCannotTakeEveryThread) {
  Agent a = makeAgent("zed"), b = makeAgent("bee");
  int started = 0;
  Response last;
  // Each message goes to a chat of its own, because a second one to the same chat would be refused
  // with 409 and hide the limit. Chats c0 to c31 start and c32 is refused.
  for (int i = 0; i < 40; ++i) {
    last =
        at(a, "POST", "/api/chat",
           {{"message", "count to 10000"}, {"session", "c" + std::to_string(i)}, {"async", true}});
    if (last.status != 200) break;
    ++started;
  }
  EXPECT_EQ(started, 32);
  EXPECT_EQ(last.status, 429) << last.body;
  EXPECT_NE(last.body.find("busy"), std::string::npos);
  // The limit is counted for each agent, so the first agent's 32 open replies do not keep the
  // second from answering.
  finished(b, send(b, "c1", "count to 2"));  // the other agent still answers
  // A refused message leaves nothing behind.
  EXPECT_TRUE(ok(a, "GET", "/api/history?session=c32")["turns"].empty());
}

TEST_F(Agents, ToolCallsWaitForApprovalAndAlwaysAllowsThemForGood) {
  addShell();
  Agent a = makeAgent("zed"), b = makeAgent("bee");
  // The job does not stay open until someone decides: it finishes with the open approval in its
  // result and no steps. The answer to the approval then starts a new job.
  json waits = finished(a, send(a, "c1", "run: ls -la"));
  ASSERT_EQ(waits["approvals"].size(), 1u) << waits;
  json approval = waits["approvals"][0];
  EXPECT_TRUE(approval["id"].get<std::string>().starts_with("a_"));
  EXPECT_EQ(approval["server"], "zorbu");
  EXPECT_EQ(approval["tool"], "shell");
  EXPECT_EQ(approval["detail"], "ls -la");
  EXPECT_TRUE(waits["steps"].empty());
  EXPECT_TRUE(ran_.empty()) << "nothing runs before the OK";
  // A page opened later finds it in the chat.
  EXPECT_EQ(ok(a, "GET", "/api/sessions/c1/approvals")["approvals"], json::array({approval}));
  EXPECT_TRUE(ok(b, "GET", "/api/sessions/c1/approvals")["approvals"].empty());

  // Another agent cannot answer it.
  EXPECT_EQ(at(b, "POST", "/api/approve", {{"id", approval["id"]}, {"ok", true}}).status, 404);

  // A refusal starts a job too, in which the agent says that the command did not run.
  json denied = ok(a, "POST", "/api/approve",
                   {{"id", approval["id"]}, {"ok", false}, {"always", false}, {"async", true}});
  EXPECT_EQ(denied["session"], "c1");
  json deniedReply = finished(a, denied["job"]);
  EXPECT_NE(deniedReply["reply"].get<std::string>().find("did not run"), std::string::npos);
  EXPECT_TRUE(ran_.empty());
  // An approval is used up by its first answer, so a later yes cannot turn a no around.
  EXPECT_EQ(at(a, "POST", "/api/approve", {{"id", approval["id"]}, {"ok", true}}).status, 404)
      << "answered once";
  EXPECT_TRUE(ok(a, "GET", "/api/sessions/c1/approvals")["approvals"].empty());

  json second = finished(a, send(a, "c1", "run: pwd"))["approvals"][0];
  json approved =
      ok(a, "POST", "/api/approve", {{"id", second["id"]}, {"ok", true}, {"async", true}});
  json ranReply = finished(a, approved["job"]);
  ASSERT_EQ(ranReply["steps"].size(), 1u);
  EXPECT_EQ(ranReply["steps"][0]["tool"], "shell");
  EXPECT_EQ(ranReply["steps"][0]["input"], "pwd");
  EXPECT_NE(ranReply["reply"].get<std::string>().find("output of pwd"), std::string::npos);
  // The whole list is compared: the denied "ls -la" must not have run, and pwd must have run once.
  EXPECT_EQ(ran_, std::vector<std::string>{"zed: pwd"});

  json third = finished(a, send(a, "c1", "run: id"))["approvals"][0];
  // The always flag covers the tool and not just this command, so the different command after it
  // runs without asking.
  finished(a, ok(a, "POST", "/api/approve",
                 {{"id", third["id"]}, {"ok", true}, {"always", true}, {"async", true}})["job"]);
  json atOnce = finished(a, send(a, "c1", "run: whoami"));
  // The member is missing altogether when nothing waits, not an empty list.
  EXPECT_FALSE(atOnce.contains("approvals")) << atOnce;
  EXPECT_EQ(atOnce["steps"][0]["input"], "whoami");
  EXPECT_EQ(ran_.back(), "zed: whoami");
  // Allowed for that agent only.
  EXPECT_EQ(finished(b, send(b, "c1", "run: whoami"))["approvals"].size(), 1u);

  json turns = ok(a, "GET", "/api/history?session=c1")["turns"];
  int tools = 0;
  for (const auto& t : turns) tools += t["role"] == "tool";
  // One tool turn each for pwd, id and whoami. The denied command leaves none.
  EXPECT_EQ(tools, 3) << turns;
}

TEST_F(Agents, OneAgentSeesNothingOfAnother) {
  Agent a = makeAgent("zed"), b = makeAgent("bee");
  std::string job = send(a, "shared", "count to 3");
  finished(a, job);
  // The other agent gets a 404 instead of a 403, the same as for an id that does not exist.
  EXPECT_EQ(at(b, "GET", "/api/jobs/" + job).status, 404);
  EXPECT_EQ(at(b, "POST", "/api/jobs/" + job + "/cancel", json::object()).status, 404);
  EXPECT_TRUE(ok(b, "GET", "/api/sessions")["sessions"].empty());
  EXPECT_TRUE(ok(b, "GET", "/api/history?session=shared")["turns"].empty());
  EXPECT_EQ(at(b, "DELETE", "/api/sessions/shared").status, 404);
  // The same chat id in the other agent is a chat of its own.
  finished(b, send(b, "shared", "count to 2"));
  // The second agent's "1 2" did not end up in the first agent's chat of the same name.
  EXPECT_EQ(ok(a, "GET", "/api/history?session=shared")["turns"].back()["content"], "1 2 3");
}

TEST_F(Agents, DeletingAChatOrTheAppTakesItsRowsAlong) {
  Agent a = makeAgent("zed");
  // The long tasks are still open when their chat or app is deleted, so the deletion has to end
  // running work and not only remove rows.
  std::string id = finished(a, send(a, "c1", "task 3600s: long"))["tasks"][0]["job"];
  std::string taskJob = finished(a, send(a, "c2", "task 3600s: more"))["tasks"][0]["job"];
  EXPECT_EQ(ok(a, "DELETE", "/api/sessions/c1")["deleted"], "c1");
  EXPECT_EQ(at(a, "DELETE", "/api/sessions/c1").status, 404);
  EXPECT_TRUE(ok(a, "GET", "/api/history?session=c1")["turns"].empty());
  EXPECT_TRUE(ok(a, "GET", "/api/sessions/c1/tasks")["tasks"].empty());
  EXPECT_EQ(ok(a, "GET", "/api/sessions")["sessions"].size(), 1u);
  // The deletion answers before the job need have ended, so its end is waited for before the job
  // is asked for.
  EXPECT_TRUE(service_->agents().waitJob("zed", id, std::chrono::seconds(30)));
  EXPECT_EQ(at(a, "GET", "/api/jobs/" + id).status, 404) << "the chat's jobs went with it";

  ASSERT_EQ(
      call("DELETE", "/v0.1/apps/zed", R"({"confirm":true})", a.token, "127.0.0.1:8780").status,
      200);
  // The password was right a moment ago; without the app its address leads to no agent.
  EXPECT_EQ(at(a, "GET", "/api/status").status, 404) << "no agent answers any more";
  EXPECT_TRUE(service_->agents().waitJob("zed", taskJob, std::chrono::seconds(30)))
      << "the app's jobs end with it";
  // A connection of the test's own reads the tables directly, as no route would show rows left
  // over from a deleted agent.
  std::string error;
  auto db = ozmd::Db::open(dir_ / "ozmd.db", error);
  for (const char* table : {"agents", "agent_chats", "agent_turns", "agent_jobs", "agent_tasks",
                            "agent_approvals", "agent_allowed_tools"}) {
    // Starts at -1 so that a query that fails cannot look like an empty table.
    int64_t n = -1;
    bool found = false;
    EXPECT_TRUE(db->scalar(std::string("SELECT COUNT(*) FROM ") + table, {}, n, found)) << table;
    EXPECT_EQ(n, 0) << table;
  }
}

TEST_F(Agents, ARestartEndsCutOffJobsAsFailedAndKeepsTheRest) {
  Agent a = makeAgent("zed");
  finished(a, send(a, "c1", "count to 3"));
  std::string job = send(a, "c1", "count to 10000");
  // Some text must have been written first, so that the job is really cut off in the middle.
  pollJob(a, job, [](const json& s) { return !s["partial"].get<std::string>().empty(); });
  // A crash leaves the job marked running: this is what the database holds then.
  service_.reset();  // an orderly stop ends the job itself, as stopped...
  {
    // The service is gone here, so the test can change the row and close its own connection before
    // the next start reads it.
    std::string error;
    auto db = ozmd::Db::open(dir_ / "ozmd.db", error);
    ASSERT_TRUE(db->exec("UPDATE agent_jobs SET state = 'running', result = '' WHERE id = ?",
                         {std::string_view(job)}));
  }
  open();  // ...and a start after a crash ends what was cut off
  json state = ok(a, "GET", "/api/jobs/" + job);
  // The job's id still works after the restart, and the client that polls it gets an end with an
  // error instead of waiting on.
  EXPECT_EQ(state["done"], true);
  EXPECT_NE(state["result"].value("error", "").find("ozmd stopped"), std::string::npos) << state;
  // The chat is free again; a job left as running would block every later message with 409.
  EXPECT_EQ(ok(a, "GET", "/api/sessions/c1/running")["job"], "");
  json turns = ok(a, "GET", "/api/history?session=c1")["turns"];
  // Turn 0 is the first message and turn 1 its finished reply. The message whose reply was cut off
  // is kept as turn 2.
  EXPECT_EQ(turns[1]["content"], "1 2 3");
  EXPECT_EQ(turns[2]["content"], "count to 10000");
  // The chat takes a new message and answers it, so the failed job leaves nothing that blocks it.
  finished(a, send(a, "c1", "count to 2"));
}

}  // namespace
