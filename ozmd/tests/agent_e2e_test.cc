// A Zorbu on a real ozmd: made by the real deploy tool, signed in to by the real agent
// client, spoken to over HTTP at its own address, and killed with SIGKILL mid-reply.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "db_check.h"
#include "running_ozmd.h"

namespace {

using nlohmann::json;
using testing_support::OzmdTest;
using testing_support::RunResult;
using Clock = std::chrono::steady_clock;

// Starts an ozmd for each test. A test has to deploy "zed" and store the password before it calls
// ok() or waitJob(), since both sign their requests with password_.
class ZorbuOnOzmd : public OzmdTest {
 protected:
  void SetUp() override { startOzmd(); }

  std::string url() const { return ozmd_.appURL("zed"); }

  // The body goes out with POST alone; for other methods it is dropped. The password is a
  // parameter so that a test can send a wrong or empty one.
  httplib::Result request(const std::string& method, const std::string& path, const json& body,
                          const std::string& password) {
    return ozmd_.request("zed", method, path, method == "POST" ? body.dump() : "", password);
  }
  // For calls that must succeed. A status other than 200 marks the test as failed but does not
  // stop it, and the caller still gets a value: null without an answer, a discarded one if the
  // body is not JSON.
  json ok(const std::string& method, const std::string& path, const json& body = json::object()) {
    auto r = request(method, path, body, password_);
    EXPECT_TRUE(r && r->status == 200)
        << method << " " << path << ": " << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Polls every 50 ms until the job is done or enough() accepts its state, for at most 60 seconds.
  // Running out of time is no failure here: the last state is returned, and the caller's own
  // checks have to notice. A predicate that returns false waits for the end of the job.
  json waitJob(const std::string& job, const std::function<bool(const json&)>& enough) {
    json state;
    for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
      state = ok("GET", "/api/jobs/" + job);
      // "done" is tested first, so enough() sees only unfinished jobs and may read fields such as
      // "partial".
      if (state["done"] == true || enough(state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state;
  }

  void expectIntact() { EXPECT_EQ(databaseVerdict(ozmd_.data()), "ok"); }

  std::string password_;
};

TEST_F(ZorbuOnOzmd, DeployLoginAndAReplyThatStreams) {
  password_ = deployAgent("zed");
  // Deploying again has to succeed without printing the password, so the one from the first deploy
  // must be kept.
  RunResult again = ozm({"deploy", "--kind", "harness"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.find("Zorbu password"), std::string::npos) << "shown only once";

  // The wrong password goes first, so the login after it also shows that a failed attempt does not
  // lock out the right one.
  RunResult wrong = zorbu({"login", url(), "--password-stdin"}, {.input = "zbp_wrong\n"});
  EXPECT_EQ(wrong.code, 3) << wrong.err;
  EXPECT_NE(wrong.err.find("wrong password for " + url()), std::string::npos) << wrong.err;

  RunResult login = zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_NE(login.out.find("Signed in to zed (saved as zed-" + std::to_string(ozmd_.port()) +
                           ", version 0.1.0)"),
            std::string::npos)
      << login.out;
  EXPECT_EQ(zorbu({"zors", "--json"}).code, 0);

  json started = ok(
      "POST", "/api/chat",
      {{"message", "count to 60"}, {"session", "e2e"}, {"async", true}, {"tz", ""}, {"lang", ""}});
  std::string job = started["job"];
  // Stops at the first piece of text. The count has to be long enough that the job is still
  // running when this poll sees it.
  json partial =
      waitJob(job, [](const json& s) { return !s["partial"].get<std::string>().empty(); });
  EXPECT_EQ(partial["done"], false) << "the reply is polled while it is written";
  EXPECT_TRUE(partial["partial"].get<std::string>().starts_with("1")) << partial;
  json done = waitJob(job, [](const json&) { return false; });
  // Four digits and four spaces make the 8 characters compared.
  EXPECT_EQ(done["result"]["reply"].get<std::string>().substr(0, 8), "1 2 3 4 ");
  EXPECT_NE(done["result"]["reply"].get<std::string>().find(" 60"), std::string::npos);

  // Uses request() because ok() would count the expected 401 as a failure.
  auto none = request("GET", "/api/status", json(), "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // The switch is read back by a separate run of the tool, so it has to be kept outside the
  // process that set it.
  RunResult status = ozm({"status"});
  EXPECT_NE(status.out.find("Brain: on"), std::string::npos) << status.out;
  ASSERT_EQ(ozm({"brain", "off"}).code, 0);
  EXPECT_NE(ozm({"status"}).out.find("Brain: off"), std::string::npos);
}

// The agent client's own conversation, as a person or an agent has it: one chat across
// two questions, text and JSON, and the same reply that the agent keeps.
TEST_F(ZorbuOnOzmd, AskKeepsOneChatAcrossQuestions) {
  password_ = deployAgent("zed");
  ASSERT_EQ(zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"}).code, 0);

  // Neither question names a chat, so the client itself has to carry the chat over from this run
  // to the next.
  RunResult text = zorbu({"ask", "hello there"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("No language model is set up for this Zorbu")) << text.out;

  RunResult asJSON = zorbu({"ask", "hello again", "--json"});
  ASSERT_EQ(asJSON.code, 0) << asJSON.err;
  json answer = json::parse(asJSON.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << asJSON.out;
  std::string chat = answer.value("session", "");
  ASSERT_FALSE(chat.empty()) << asJSON.out;
  // Removes trailing newlines, so that a line end added for the terminal does not count as a
  // difference between the two forms.
  auto chomp = [](std::string t) {
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  // The questions differ, but with no language model both get the same notice, which is why the
  // replies can be compared.
  EXPECT_EQ(chomp(answer.value("reply", "")), chomp(text.out)) << "the same form, the same reply";

  std::string history = ok("GET", "/api/history?session=" + chat).dump();
  EXPECT_NE(history.find("hello there"), std::string::npos) << "one chat: " << history;
  EXPECT_NE(history.find("hello again"), std::string::npos) << history;
}

TEST_F(ZorbuOnOzmd, TheBuiltInBrainsToolCallsWaitForTheOwnersOK) {
  password_ = deployAgent("zed");
  // Returns the finished job's result. The questions share the chat "tools", which the approval
  // jobs must report as their session.
  auto ask = [&](const std::string& message) {
    std::string job = ok("POST", "/api/chat",
                         {{"message", message}, {"session", "tools"}, {"async", true}})["job"];
    return waitJob(job, [](const json&) { return false; })["result"];
  };
  // Answering an approval starts a job of its own, and the outcome of the tool call is in that
  // job's result, not in the one that asked.
  auto answer = [&](const json& approval, bool yes) {
    json started = ok("POST", "/api/approve",
                      {{"id", approval["id"]}, {"ok", yes}, {"always", false}, {"async", true}});
    EXPECT_EQ(started["session"], "tools");
    return waitJob(started["job"], [](const json&) { return false; })["result"];
  };

  json denied = ask("run: echo made > denied.txt");
  ASSERT_EQ(denied["approvals"].size(), 1u) << denied;
  EXPECT_EQ(denied["approvals"][0]["tool"], "shell");
  EXPECT_NE(answer(denied["approvals"][0], false)["reply"].get<std::string>().find("did not run"),
            std::string::npos);

  // The listing is the evidence for the denial above: had that command run, denied.txt would be
  // among the names.
  json waits = ask("run: echo hello from zorbu; ls");
  ASSERT_EQ(waits["approvals"].size(), 1u) << waits;
  json ran = answer(waits["approvals"][0], true);
  ASSERT_EQ(ran["steps"].size(), 1u) << ran;
  std::string text = ran["reply"];
  EXPECT_NE(text.find("hello from zorbu"), std::string::npos) << text;
  EXPECT_EQ(text.find("denied.txt"), std::string::npos) << "the denied command never ran";
  // An approval is used up by its first answer, so sending the id again cannot run the command
  // twice.
  auto again = request("POST", "/api/approve", {{"id", waits["approvals"][0]["id"]}, {"ok", true}},
                       password_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404) << "answered once";

  json remind = ask("remind me in 5 minutes: stretch");
  ASSERT_EQ(remind["approvals"].size(), 1u) << remind;
  json set = answer(remind["approvals"][0], true);
  EXPECT_NE(set["reply"].get<std::string>().find("Set"), std::string::npos) << set;
  json schedules = ok("GET", "/api/schedules");
  ASSERT_EQ(schedules["schedules"].size(), 1u) << schedules;
}

// Leaves one finished reply, one running task and one half-written reply, kills ozmd, and checks
// what each has become after a restart.
TEST_F(ZorbuOnOzmd, KilledMidReplyKeepsEveryAcknowledgedWrite) {
  password_ = deployAgent("zed");
  std::string first = ok("POST", "/api/chat",
                         {{"message", "count to 3"}, {"session", "k"}, {"async", true}})["job"];
  waitJob(first, [](const json&) { return false; });
  // An hour is far longer than the test, so the task is still running at the kill. It has its own
  // chat, which keeps the turns of "k" easy to count.
  json task = ok("POST", "/api/chat",
                 {{"message", "task 3600s: keep busy"}, {"session", "t"}, {"async", true}});
  json taskReply = waitJob(task["job"], [](const json&) { return false; })["result"];
  std::string taskId = taskReply["tasks"][0]["id"];
  std::string job = ok("POST", "/api/chat",
                       {{"message", "count to 10000"}, {"session", "k"}, {"async", true}})["job"];
  // Waits for the first text, so that the kill lands while the reply is being written.
  waitJob(job, [](const json& s) { return !s["partial"].get<std::string>().empty(); });

  ozmd_.kill();
  // Checked before the restart, to see the files as SIGKILL left them, and again after ozmd has
  // opened them.
  expectIntact();
  restartOzmd();
  expectIntact();

  // The job is still known under its id and is marked done with an error, so a client that polls
  // it stops waiting.
  json state = ok("GET", "/api/jobs/" + job);
  EXPECT_EQ(state["done"], true);
  EXPECT_NE(state["result"].value("error", "").find("ozmd stopped"), std::string::npos) << state;
  json turns = ok("GET", "/api/history?session=k")["turns"];
  // The turns are "count to 3", "1 2 3" and "count to 10000". The reply that was cut off does not
  // become a fourth.
  ASSERT_EQ(turns.size(), 3u) << turns;
  EXPECT_EQ(turns[1]["content"], "1 2 3");
  EXPECT_EQ(turns[2]["content"], "count to 10000") << "the acknowledged message is kept";
  EXPECT_EQ(ok("GET", "/api/jobs/" + first)["result"]["reply"], "1 2 3");
  json tasks = ok("GET", "/api/sessions/t/tasks")["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["id"], taskId);
  EXPECT_EQ(tasks[0]["status"], "failed") << "not left hanging";
  EXPECT_TRUE(ok("GET", "/api/running")["tasks"].empty());
  // The chat takes messages again.
  std::string next = ok("POST", "/api/chat",
                        {{"message", "count to 2"}, {"session", "k"}, {"async", true}})["job"];
  EXPECT_EQ(waitJob(next, [](const json&) { return false; })["result"]["reply"], "1 2");
}

}  // namespace
