// ask and approve against a fake agent scripted poll by poll: the message sent, the reply
// printed in a pipe, a vanished job recovered, the deadline, the notes after a reply,
// background tasks waited for, the busy chat, attachments and the JSON results.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "zorbu_cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Call;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::Poll;
using testing_support::RunResult;
using testing_support::SignedInTest;

// The body of a finished poll. "partial" repeats the reply, or is empty when the result has none,
// so a result without a reply can be scripted too.
std::string done(const json& result) {
  return json{{"done", true}, {"partial", result.value("reply", "")}, {"result", result}}.dump();
}
// The body of a poll for a reply still being written. text is everything so far, not just the new
// part: "Hel" is followed by "Hello wor".
std::string partial(const std::string& text) {
  return json{{"done", false}, {"partial", text}}.dump();
}
// Takes a vector rather than a json value so that tasksOf({}) gives an empty array, not null. A
// json array is converted on the way in.
std::string tasksOf(const std::vector<json>& list) { return json{{"tasks", list}}.dump(); }

const char kUsage[] =
    "usage: zorbu ask [MESSAGE] [--file F] [--new] [--no-wait] (more: zorbu help ask)";

// Fixture signed in to the fake agent with c1 as the current chat. A plain ask reads the chat's
// tasks, posts the message, then polls the job named in the answer. Both answers are set here, but
// each test has to script job j1 itself.
class ZorbuAsk : public SignedInTest {
 protected:
  ZorbuAsk() {
    setCurrent("c1");
    // Read before the message goes out, to learn which tasks are already there. With none, every
    // unfinished task in a reply counts as new.
    agent_.answer("GET", "/api/sessions/c1/tasks", 200, tasksOf({}));
    agent_.answer("POST", "/api/chat", 200, R"({"job":"j1","session":"c1"})");
  }

  // The reply job j1 ends at once with this reply.
  void replyAtOnce(const json& result) { agent_.job("j1", {done(result)}); }

  std::vector<PeerRequest> sent(const std::string& method, const std::string& path) const {
    return peer_.requests(method, path);
  }
  // i counts the messages sent since the test began. at() throws when there are fewer, which fails
  // the test instead of reading past the end.
  json chatBody(size_t i = 0) const { return json::parse(sent("POST", "/api/chat").at(i).body); }
};

TEST_F(ZorbuAsk, InAPipeOnlyTheFinalReplyIsPrintedThenTheNotes) {
  // Four polls: one with a status and no text, two with growing text, then the result. Neither
  // partial may show up in a pipe. The tools are listed in order of first use with a count above
  // one, so web_search, fetch, web_search, web_search becomes "web_search ×3, fetch".
  agent_.job("j1", {R"({"done":false,"status":"thinking"})", partial("Hel"), partial("Hello wor"),
                    done({{"session", "c1"},
                          {"reply", "Hello world\n\n"},
                          {"steps",
                           {{{"tool", "web_search"}},
                            {{"tool", "fetch"}, {"input", "x"}},
                            {{"tool", "web_search"}},
                            {{"tool", "web_search"}}}},
                          {"approvals",
                           {{{"id", "a_9"}, {"server", "browser"}, {"tool", "open"}},
                            {{"id", "a_10"},
                             {"server", "shell"},
                             {"tool", "run"},
                             {"detail", "rm -rf\n  build"}}}}})});
  // The words are joined by a space and the outer blanks trimmed, giving "hello there". LC_ALL is
  // empty, so LANG decides, and "pt_BR.UTF-8" is sent as "pt-BR".
  RunResult r = zorbu({"ask", "  hello", "there "},
                      Call{.env = {{"LANG", "pt_BR.UTF-8"}, {"LC_ALL", ""}, {"TZ", "UTC"}}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The two newlines at the end of the reply become one.
  EXPECT_EQ(r.out, "Hello world\n");
  // Notes go to stderr, so they do not mix with the reply in a pipe. The line break and indent
  // inside the approval's detail collapse to a single space, which keeps each request on one line.
  EXPECT_EQ(r.err,
            "\u00b7 used web_search \u00d73, fetch\n"
            "needs your OK: browser.open\n  zorbu approve a_9    (or --deny)\n"
            "needs your OK: shell.run: rm -rf build\n  zorbu approve a_10    (or --deny)\n");

  json body = chatBody();
  EXPECT_EQ(body, json({{"message", "hello there"},
                        {"session", "c1"},
                        {"async", true},
                        {"tz", "UTC"},
                        {"lang", "pt-BR"}}));
  EXPECT_EQ(sent("GET", "/api/jobs/j1").size(), 4u) << "polled until done";
  auto all = peer_.requests();
  // Guards the two index accesses below.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].target, "/api/sessions/c1/tasks") << "tasks known before the message";
  EXPECT_EQ(all[1].target, "/api/chat");
  for (const auto& req : all) {
    // A second connection would come from another client port, so equal ports show that the first
    // one was reused.
    EXPECT_EQ(req.remotePort, all[0].remotePort) << "one connection serves the run: " << req.target;
  }
  EXPECT_EQ(current(), "c1");
}

TEST_F(ZorbuAsk, TheMessageFromArgumentsAndPipedInput) {
  replyAtOnce({{"reply", "ok"}});
  // 100,000 bytes of numbered lines, more than the 60,000 that ask sends from a pipe. The numbers
  // make each line distinct, so a cut at the wrong place is noticed.
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + " of the log\n";
  big.resize(100000);
  // Works out the expected message: the last 60,000 bytes, minus the line they begin in the middle
  // of, minus newlines at the end. Sizes are rounded down in units of 1024: 100,000 bytes show as
  // 97 KB, and a little under 60,000 as 58 KB.
  std::string tail = big.substr(big.size() - 60000);
  tail = tail.substr(tail.find('\n') + 1);
  while (tail.ends_with('\n')) tail.pop_back();

  // The fence must be longer than any run of backticks in the input, or that run would close it
  // early: three inside need four outside, and four need five. Input made of blanks alone adds no
  // fence at all.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string message;
    std::string err = "";
  } cases[] = {
      {"fenced after a blank line", {"why?"}, "boom\nat x\n\n\n", "why?\n\n```\nboom\nat x\n```"},
      {"a longer fence", {"look"}, "a ``` b", "look\n\n````\na ``` b\n````"},
      {"longer still", {"look"}, "a ```` b ```", "look\n\n`````\na ```` b ```\n`````"},
      {"piped alone, no fence", {}, "hi\n", "hi"},
      {"--no-stdin", {"just", "this", "--no-stdin"}, "not this", "just this"},
      {"blank input is no input", {"m"}, "  \n\t\n", "m"},
      {"the last 60,000 bytes from a line start",
       {},
       big,
       tail,
       "stdin is 97 KB: sent only the last 58 KB (for the whole file: zorbu ask --file FILE)\n"},
  };
  // The number of messages sent so far, as requests pile up across the cases.
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = zorbu(
        [&] {
          auto args = c.args;
          args.insert(args.begin(), "ask");
          return args;
        }(),
        Call{.input = c.input});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    // One new message per case. As an ASSERT it also makes sure that chatBody(i) exists.
    ASSERT_EQ(sent("POST", "/api/chat").size(), i + 1);
    EXPECT_EQ(chatBody(i)["message"], c.message);
    ++i;
  }
}

TEST_F(ZorbuAsk, UsageFailuresSendNothing) {
  // A message that is missing, a message that is piped in but ruled out by --no-stdin, and a
  // duration that cannot be read.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  } cases[] = {
      {{"ask"},
       std::nullopt,
       "error: say something: zorbu ask \"MESSAGE\" (or pipe text in)\nhint: " +
           std::string(kUsage) + "\n"},
      {{"ask", "--no-stdin"},
       "hi\n",
       "error: say something: zorbu ask \"MESSAGE\" (or pipe text in)\nhint: " +
           std::string(kUsage) + "\n"},
      {{"ask", "hi", "--timeout", "soon"},
       std::nullopt,
       "error: --timeout: \"soon\": use 10m, 2h, 1d, 1w or 1h30m\nhint: " + std::string(kUsage) +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = zorbu(c.args, Call{.input = c.input});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after all cases. It covers the task query too, so the arguments must be checked
  // before anything goes to the agent.
  EXPECT_TRUE(peer_.requests().empty());
}

TEST_F(ZorbuAsk, AttachmentsAreUploadedInOrderAndSent) {
  // The answer for b.txt has no path. The upload still counts, and the gap appears as "<nil>" in
  // the attachments sent below.
  agent_.on("POST", "/api/upload", [](const PeerRequest& r, PeerAnswer& a) {
    std::string name = json::parse(r.body)["name"];
    a.body = name == "b.txt" ? R"({"bytes":1})" : json{{"path", "work/uploads/" + name}}.dump();
  });
  replyAtOnce({{"reply", "seen"}});
  // The relative --file names are looked up in this folder.
  fs::create_directories(cli_.work());
  std::ofstream(cli_.work() / "a.txt") << "A";
  std::ofstream(cli_.work() / "b.txt") << "B";
  // Uses both spellings of the flag around the message. Uploads follow the order on the command
  // line, and the attachment list has to keep it.
  RunResult r = zorbu({"ask", "--file", "a.txt", "what are these?", "--file=b.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "seen\n");
  EXPECT_EQ(r.err, "uploading a.txt\u2026\nuploading b.txt\u2026\n");
  auto uploads = sent("POST", "/api/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(json::parse(uploads[0].body)["name"], "a.txt");
  EXPECT_EQ(json::parse(uploads[1].body)["name"], "b.txt");
  EXPECT_EQ(chatBody()["attachments"], json({"work/uploads/a.txt", "<nil>"}));

  // A file alone is enough to send.
  r = zorbu({"ask", "--file", "a.txt", "--model", "m-large"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Without any words the message is still sent, as an empty string next to the attachment.
  EXPECT_EQ(chatBody(1)["message"], "");
  EXPECT_EQ(chatBody(1)["model"], "m-large");

  // A folder or a missing file: nothing is sent.
  fs::create_directories(cli_.work() / "dir");
  // Counted after the successful runs, to show that the two failures below add nothing.
  size_t before = peer_.requests().size();
  r = zorbu({"ask", "hi", "--file", "dir"});
  // A folder is a usage error with code 2, while a missing file further down is "not found" with
  // code 4.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "uploading dir\u2026\nerror: dir is a folder: send one file at a time (zip the "
            "folder first)\nhint: " +
                std::string(kUsage) + "\n");
  r = zorbu({"ask", "hi", "--file", "nope.txt"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "uploading nope.txt\u2026\nerror: stat nope.txt: no such file or "
            "directory\nhint: check the file path\n");
  // Files are uploaded before the message is posted, so a file that cannot be read stops the
  // command with no half-complete message in the chat.
  EXPECT_EQ(peer_.requests().size(), before);
}

TEST_F(ZorbuAsk, AVanishedJobIsRecoveredFromTheRunningJobOrTheHistory) {
  // The first poll of j1 succeeds and the next says that the job is unknown. The reply then has to
  // come from j2, which the agent reports as running in the same chat.
  agent_.job("j1", {partial("Hal"), Poll(R"({"error":"no such job"})", 404)});
  agent_.job("j2", {partial("from the"), done({{"reply", "from the running job"}})});
  // Member names are matched whatever their case, as "Turns", "ROLE" and "CONTENT" show, but the
  // role's value must be exactly "assistant". Counting from the end, the user turn and "Assistant"
  // are passed over, leaving "the last one".
  agent_.answer("GET", "/api/history", 200, R"({"Turns":[
      {"role":"assistant","content":"an older one"},
      {"role":"user","content":"q"},
      {"ROLE":"assistant","CONTENT":"the last one"},
      {"role":"Assistant","content":"not exactly assistant"},
      {"role":"user","content":"q2"}]})");

  agent_.answer("GET", "/api/sessions/c1/running", 200, R"({"job":"j2"})");
  RunResult r = zorbu({"ask", "hi"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "from the running job\n");
  // The history is a last resort: it is not read when a running job can supply the reply.
  EXPECT_TRUE(sent("GET", "/api/history").empty());

  // Either no job is running, or the one named has no script behind it. Both must fall through to
  // the history.
  for (const char* running : {R"({"job":""})", R"({"job":"gone"})"}) {
    SCOPED_TRACE(running);
    agent_.job("j1", {Poll("{}", 404)});
    agent_.answer("GET", "/api/sessions/c1/running", 200, running);
    size_t before = sent("GET", "/api/history").size();
    r = zorbu({"ask", "hi", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out)["reply"], "the last one");
    EXPECT_EQ(json::parse(r.out)["session"], "c1");
    auto history = sent("GET", "/api/history");
    // One read of the history per run, for the chat that the message went to.
    ASSERT_EQ(history.size(), before + 1);
    EXPECT_EQ(history.back().target, "/api/history?session=c1");
  }
}

TEST_F(ZorbuAsk, TheDeadline) {
  // This job does not finish, so only the deadline can end the run.
  agent_.job("j1", {R"({"done":false,"status":"thinking"})"});
  RunResult r = zorbu({"ask", "hi", "--timeout", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: still working after the --timeout\n"
            "hint: check later with `zorbu show` or `zorbu tasks`\n");
  // One poll even with a timeout of 0: the deadline is checked after a poll, not before it.
  EXPECT_EQ(sent("GET", "/api/jobs/j1").size(), 1u);

  // A reply done at the first poll is printed even so.
  replyAtOnce({{"reply", "quick"}});
  // A deadline already in the past is accepted, and a reply that is ready at the first poll still
  // beats it.
  r = zorbu({"ask", "hi", "--timeout=-5"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "quick\n");
}

TEST_F(ZorbuAsk, ABusyChatTakesTheMessageIntoTheRunningReply) {
  // The refusal sends ask to look up the chat's running job, post the text to that job, and then
  // follow it as if it were its own.
  agent_.answer("POST", "/api/chat", 409, R"({"error":"a reply is being written"})");
  agent_.answer("GET", "/api/sessions/c1/running", 200, R"({"job":"j5"})");
  agent_.answer("POST", "/api/jobs/j5/say", 200, "{}");
  agent_.job("j5", {partial("Sure"), done({{"reply", "Sure, and that too."}})});
  RunResult r = zorbu({"ask", "and this"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Sure, and that too.\n");
  EXPECT_EQ(r.err, "added to the reply being written\n");
  auto say = sent("POST", "/api/jobs/j5/say");
  ASSERT_EQ(say.size(), 1u);
  // The running reply takes the text alone, without the session, language or time zone of a full
  // message.
  EXPECT_EQ(json::parse(say[0].body), json({{"text", "and this"}}));

  // With an attachment, or with nothing running, the 409 is the failure.
  agent_.answer("POST", "/api/upload", 200, R"({"path":"work/uploads/a.txt"})");
  fs::create_directories(cli_.work());
  std::ofstream(cli_.work() / "a.txt") << "A";
  // The call that adds to a running reply carries only text, so a message with a file cannot go
  // that way without losing the file. The 409 is reported instead.
  r = zorbu({"ask", "and this", "--file", "a.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: HTTP 409"), std::string::npos) << r.err;
  agent_.answer("GET", "/api/sessions/c1/running", 200, R"({"job":""})");
  r = zorbu({"ask", "and this"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: HTTP 409"), std::string::npos) << r.err;
  // Still the one from the first run: neither of the failing runs tried to add its text.
  EXPECT_EQ(sent("POST", "/api/jobs/j5/say").size(), 1u);
}

TEST_F(ZorbuAsk, JSONResults) {
  replyAtOnce({{"reply", "plain <b>&"}, {"session", "c1"}});
  RunResult r = zorbu({"ask", "hi", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Members without a value are printed as empty lists or an empty string, so a script can read
  // them unconditionally. "error" and "stopped" are absent unless the reply has them.
  EXPECT_EQ(r.out,
            "{\n  \"approvals\": [],\n  \"provider\": \"\",\n  \"reply\": \"plain "
            "\\u003cb\\u003e\\u0026\",\n  \"session\": \"c1\",\n  \"steps\": [],\n  \"tasks\": "
            "[]\n}\n");

  // A stopped reply with an error: the whole object, then exit 1.
  replyAtOnce({{"reply", "half"},
               {"provider", "acme"},
               {"steps", {{{"tool", "fetch"}}, {{"tool", "fetch"}}}},
               {"approvals", {{{"id", "a_1"}, {"server", "s"}, {"tool", "t"}}}},
               {"error", "model overloaded"},
               {"stopped", true}});
  // The exit code reports the failure, but stdout still holds the whole result, so a reply cut
  // short is not lost.
  r = zorbu({"ask", "hi", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  // The session is missing from this result and comes from the chat instead. Steps are listed one
  // by one here, whereas the text form below groups them as "fetch ×2".
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"approvals":[{"id":"a_1","server":"s","tool":"t"}],
      "error":"model overloaded","provider":"acme","reply":"half","session":"c1",
      "steps":["fetch","fetch"],"stopped":true,"tasks":[]})"));

  // The same as text: the reply, then the failure.
  r = zorbu({"ask", "hi"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "half\n");
  EXPECT_EQ(r.err,
            "\u00b7 used fetch \u00d72\nneeds your OK: s.t\n  zorbu approve a_1    (or --deny)\n"
            "error: model overloaded\nhint: try again, or add a model key: zorbu keys set "
            "PROVIDER\n");
}

// ---- background tasks ------------------------------------------------------------------

json task(const std::string& id, const std::string& brief, const std::string& status,
          json extra = json::object()) {
  // extra is a copy, so the members added here do not reach the caller's value. It brings in
  // whatever else a test needs, such as a result, a job or approvals.
  extra["id"] = id;
  extra["brief"] = brief;
  extra["status"] = status;
  return extra;
}

TEST_F(ZorbuAsk, NewTasksAreWaitedForOneAfterAnother) {
  // What the chat holds before the message. t_old comes back in the reply with the same brief and
  // is not waited for. t_re comes back with another brief, so it counts as new work under an old
  // id. t_c has already ended by then and is skipped.
  json before = {task("t_old", "old work", "running"), task("t_re", "first brief", "running")};
  replyAtOnce({{"reply", "On it."},
               {"tasks",
                {task("t_old", "old work", "running"), task("t_re", "second brief", "queued"),
                 task("t_a", "find\nflights", "queued"), task("t_b", "book hotel", "running"),
                 task("t_c", "ended before", "done")}}});
  // One answer per look at the task list, in order. t_re has a result in the list and no job. t_a
  // is followed through job jt, so the result it shows later must not be printed again. t_b ends
  // before its turn, and its reply is read from job jb.
  agent_.series(
      "GET", "/api/sessions/c1/tasks",
      {tasksOf(before),
       // t_re: done with its result at the first look.
       tasksOf({task("t_re", "second brief", "done", {{"result", "re result\n\n"}})}),
       // t_a: queued, then running with a job that streams, then done.
       tasksOf({task("t_a", "find flights", "queued"), task("t_a", "find flights", "queued")}),
       tasksOf({task("t_a", "find flights", "running", {{"job", "jt"}})}),
       tasksOf({task("t_a", "find flights", "done", {{"job", "jt"}, {"result", "not again"}}),
                task("t_b", "book hotel", "done", {{"job", "jb"}})})});
  agent_.job("jt", {partial("Three"),
                    done({{"reply", "Three flights."}, {"steps", {{{"tool", "search"}}}}})});
  agent_.job("jb", {done({{"reply", "Hotel booked."}})});

  RunResult r = zorbu({"ask", "plan my trip"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Replies appear in the order in which the tasks were listed, although t_b had already finished
  // by the time t_a did.
  EXPECT_EQ(r.out, "On it.\nre result\nThree flights.\nHotel booked.\n");
  EXPECT_EQ(r.err,
            "\u00b7 task t_re: second brief\n"
            "\u00b7 task t_a: find flights\n"
            "\u00b7 used search\n"
            "\u00b7 task t_b: book hotel\n");
  // Five answers are scripted and six looks expected, so the last list also has to serve the look
  // after it.
  EXPECT_EQ(sent("GET", "/api/sessions/c1/tasks").size(), 6u);
}

TEST_F(ZorbuAsk, FailedAndDroppedTasks) {
  // Four ways for a task to end: t_f fails, t_d is missing from every later list, t_x is
  // cancelled, and t_ok finishes with a result and a request for approval.
  replyAtOnce({{"reply", "Trying."},
               {"tasks",
                {task("t_f", "fails", "queued"), task("t_d", "dropped", "queued"),
                 task("t_x", "cancelled", "running"),
                 task("t_ok", "fine", "queued",
                      {{"approvals", {{{"id", "a_2"}, {"server", "mail"}, {"tool", "send"}}}}})}}});
  // Unknown before the message; then every look finds them ended or gone.
  auto script = [&] {
    // A series is used up as it is read, so it is set again before each run. The empty list comes
    // first so that none of the four counts as known.
    agent_.series(
        "GET", "/api/sessions/c1/tasks",
        {tasksOf({}),
         tasksOf(
             {task("t_f", "fails", "failed"), task("t_x", "cancelled", "cancelled"),
              task("t_ok", "fine", "done",
                   {{"result", "fine result"},
                    {"approvals", {{{"id", "a_2"}, {"server", "mail"}, {"tool", "send"}}}}})})});
  };
  script();
  RunResult r = zorbu({"ask", "go"});
  // One failed task is enough for exit code 1, and the rest are still followed to their end first.
  // The dropped and the cancelled task are not in the count, hence "1 background task(s)".
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Trying.\n\nfine result\n");
  EXPECT_EQ(r.err,
            "\u00b7 task t_f: fails\n\u00b7 task t_f failed\n"
            "\u00b7 task t_d: dropped\n\u00b7 task t_d was dropped\n"
            "\u00b7 task t_x: cancelled\n\u00b7 task t_x was dropped\n"
            "\u00b7 task t_ok: fine\nneeds your OK: mail.send\n  zorbu approve a_2    (or "
            "--deny)\n"
            "error: 1 background task(s) failed\nhint: see `zorbu show`\n");

  script();
  r = zorbu({"ask", "go", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "");
  json doc = json::parse(r.out);
  // Unlike the text form, the JSON has no "error" for a failed task; a script has to look at the
  // exit code or at each status.
  EXPECT_FALSE(doc.contains("error"));
  ASSERT_EQ(doc["tasks"].size(), 4u);
  EXPECT_EQ(doc["tasks"][0]["status"], "failed");
  EXPECT_FALSE(doc["tasks"][0].contains("result"));
  // No list ever gave this status: the program sets it for a task that vanished. t_x keeps the
  // agent's own "cancelled", although the text form says "was dropped" for both.
  EXPECT_EQ(doc["tasks"][1]["status"], "dropped");
  EXPECT_EQ(doc["tasks"][2]["status"], "cancelled");
  EXPECT_EQ(doc["tasks"][3]["result"], "fine result");
}

TEST_F(ZorbuAsk, NoWaitNotesTheTasksAndReturns) {
  // The tab in the brief becomes a space in the note but stays a tab in the JSON. t_z has already
  // ended, so it is left out of both.
  replyAtOnce({{"reply", "Started."},
               {"tasks", {task("t_a", "a long\tjob", "queued"), task("t_z", "z", "done")}}});
  RunResult r = zorbu({"ask", "go", "--no-wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Started.\n");
  EXPECT_EQ(r.err, "\u00b7 task t_a queued: a long job\nfollow it with: zorbu tasks\n");
  // The one read is the look before the message; with --no-wait none follows the reply.
  EXPECT_EQ(sent("GET", "/api/sessions/c1/tasks").size(), 1u);

  r = zorbu({"ask", "go", "--no-wait", "--json"});
  EXPECT_EQ(json::parse(r.out)["tasks"],
            json::parse(R"([{"id":"t_a","brief":"a long\tjob","status":"queued"}])"));
}

TEST_F(ZorbuAsk, TasksPastTheDeadline) {
  replyAtOnce({{"reply", "Working."}, {"tasks", {task("t_a", "slow", "queued")}}});
  // Set before each run because a series is used up as it is read: nothing before the message,
  // then a task that stays queued.
  auto script = [&] {
    agent_.series("GET", "/api/sessions/c1/tasks",
                  {tasksOf({}), tasksOf({task("t_a", "slow", "queued")})});
  };
  script();
  RunResult r = zorbu({"ask", "go", "--timeout", "0"});
  EXPECT_EQ(r.code, 1);
  // The reply itself came in time, so it is printed before the failure is reported.
  EXPECT_EQ(r.out, "Working.\n");
  EXPECT_EQ(r.err,
            "\u00b7 task t_a: slow\nerror: tasks still running after the --timeout\n"
            "hint: check later with `zorbu tasks`\n");
  script();
  r = zorbu({"ask", "go", "--timeout", "0", "--json"});
  EXPECT_EQ(r.code, 1);
  json doc = json::parse(r.out);
  // Here the JSON does carry an error, unlike the case of a failed task, since the statuses alone
  // would not tell that the wait was cut off.
  EXPECT_EQ(doc["error"], "tasks still running after the --timeout");
  // The status from the last look, as the task has not ended.
  EXPECT_EQ(doc["tasks"][0]["status"], "queued");
}

// ---- approve ---------------------------------------------------------------------------

class ZorbuApprove : public SignedInTest {};

TEST_F(ZorbuApprove, AnswersAndPrintsTheReplyThatContinues) {
  // As with the history, member names are matched whatever their case. The job named here is the
  // one polled for the rest of the reply.
  agent_.answer("POST", "/api/approve", 200, R"({"JOB":"ja","Session":"c7"})");
  agent_.job(
      "ja",
      {partial("Paid"),
       done({{"reply", "Paid the bill."},
             {"steps", {{{"tool", "pay"}}}},
             {"approvals",
              {{{"id", "a_3"}, {"server", "mail"}, {"tool", "send"}, {"detail", "to Bo"}}}}})});
  // ok and always are the values expected in the request. --deny wins over --always: with both
  // flags the request is refused once and no lasting permission is given.
  struct Case {
    std::vector<std::string> flags;
    bool ok, always;
  } cases[] = {
      {{}, true, false},
      {{"--always"}, true, true},
      {{"--deny"}, false, false},
      {{"--always", "--deny"}, false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"approve", "a_1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = zorbu(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Paid the bill.\n");
    EXPECT_EQ(r.err,
              "\u00b7 used pay\nneeds your OK: mail.send: to Bo\n  zorbu approve a_3    (or "
              "--deny)\n");
    // back() picks the request of this run, as earlier cases have left theirs in the list.
    EXPECT_EQ(json::parse(peer_.requests("POST", "/api/approve").back().body),
              json({{"id", "a_1"}, {"ok", c.ok}, {"always", c.always}, {"async", true}}));

    args.push_back("--json");
    // Sends the same answer a second time, now to check the JSON form.
    r = zorbu(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // "approved" repeats the decision that was sent. The session comes from the answer to the
    // approval, since the job's result has none. Raw text pins the order of the members inside an
    // approval, which is not alphabetical.
    EXPECT_EQ(r.out,
              "{\n  \"approvals\": [\n    {\n      \"id\": \"a_3\",\n      \"server\": "
              "\"mail\",\n      \"tool\": \"send\",\n      \"detail\": \"to Bo\"\n    }\n  "
              "],\n  \"approved\": " +
                  std::string(c.ok ? "true" : "false") +
                  ",\n  \"reply\": \"Paid the bill.\",\n  \"session\": \"c7\",\n  "
                  "\"steps\": [\n    \"pay\"\n  ]\n}\n");
  }

  // A job that is gone: an empty reply in the chat of the answer.
  agent_.job("ja", {Poll("{}", 404)});
  // The approval itself went through, so a job that cannot be found is not a failure: the exit
  // code stays 0 and the reply is empty.
  RunResult r = zorbu({"approve", "a_1", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"approvals":[],"approved":true,"reply":"",
      "session":"c7","steps":[]})"));
}

TEST_F(ZorbuApprove, Failures) {
  agent_.answer("POST", "/api/approve", 404, R"({"error":"no such approval"})");
  RunResult r = zorbu({"approve", "a_old"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "");
  // The program's own wording replaces the agent's "no such approval", as an id stops working for
  // either of two reasons.
  EXPECT_EQ(r.err,
            "error: that request expired or was already answered\n"
            "hint: see what still waits with `zorbu tasks` or `zorbu show`\n");

  size_t before = peer_.requests().size();
  r = zorbu({"approve"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: give the approval id from the reply, e.g. zorbu approve a_1a2b3c\n"
            "hint: usage: zorbu approve ID [--deny | --always] (more: zorbu help approve)\n");
  // A missing id is caught before the agent is contacted.
  EXPECT_EQ(peer_.requests().size(), before);

  // Changes the password after sign-in, so the saved one is now refused and the command ends with
  // the sign-in code 3, not 1.
  agent_.setPassword("pw-other");
  r = zorbu({"approve", "a_1", "--json"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(json::parse(r.out)["error"], "ada did not accept the password");
}

}  // namespace
