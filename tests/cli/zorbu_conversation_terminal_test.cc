// ask under a real pseudo-terminal: the reply shown word by word while it is written, the
// status line drawn and erased, Ctrl-C that first stops the reply and then stops waiting,
// and a script's Ctrl-C, which ends the program at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "zorbu_cli.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::SignedInTest;
using testing_support::Terminal;

// Fixture for one chat, c1, in which each posted message becomes job j1. The handler for polling
// j1 is left to each test, because how that job progresses is what the tests vary. Handlers run
// while the test body waits on the terminal, so state shared between the two is atomic.
class ZorbuOnTerminal : public SignedInTest {
 protected:
  ZorbuOnTerminal() {
    setCurrent("c1");
    agent_.answer("GET", "/api/sessions/c1/tasks", 200, R"({"tasks":[]})");
    agent_.answer("POST", "/api/chat", 200, R"({"job":"j1"})");
    // Cancelling just raises the flag. Whether the job then ends depends on the test's own poll
    // handler reading it.
    agent_.on("POST", "/api/jobs/j1/cancel", [this](const PeerRequest&, PeerAnswer& a) {
      cancelled_ = true;
      a.body = "{}";
    });
  }

  size_t polls() const { return peer_.requests("GET", "/api/jobs/j1").size(); }
  size_t cancels() const { return peer_.requests("POST", "/api/jobs/j1/cancel").size(); }

  // Waits until the agent has been polled n times (the program is then in its waits).
  bool polledAtLeast(size_t n) const {
    // Gives up after 10 seconds and returns false instead of failing, so callers must assert on
    // the result.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (polls() >= n) return true;
    }
    return false;
  }

  std::atomic<bool> cancelled_{false};
  // Raised by the test body to let a held job finish.
  std::atomic<bool> release_{false};
};

TEST_F(ZorbuOnTerminal, TheReplyAppearsWordByWordAfterTheStatusLine) {
  std::atomic<int> poll{0};
  agent_.on("GET", "/api/jobs/j1", [&](const PeerRequest&, PeerAnswer& a) {
    // Zero-based poll number: 0 and 1 report "thinking", 2 reports "reading", 3 adds "Hello", and
    // 4 onwards gives "Hello wor" until the job is released.
    int n = poll++;
    json j = {{"done", false}, {"status", n < 2 ? "thinking\n hard" : "reading"}};
    if (n >= 3) j["partial"] = "Hello";
    if (n >= 4) j["partial"] = "Hello wor";
    // The job stays open until released, which lets the test tell text shown during the reply from
    // text printed at its end.
    if (release_ && n >= 5) {
      j = {{"done", true}, {"partial", "Hello world"}, {"result", {{"reply", "Hello world"}}}};
    }
    a.body = j.dump();
  });
  auto t = onTerminal({"zor", "ask", "hi"});
  ASSERT_TRUE(t->waitFor("Hello wor")) << t->screen();
  EXPECT_FALSE(t->waitFor("Hello world", 1000ms)) << "nothing more before the job is done";
  release_ = true;
  EXPECT_EQ(t->wait(), 0) << t->screen();
  std::string raw = t->raw();
  expectClean(raw);
  // One line per status change, rewritten in place, erased before the reply starts.
  EXPECT_EQ(raw,
            "\r\x1b[2K  thinking hard\r\x1b[2K  reading\r\x1b[2KHello wor"
            "ld\r\n");
}

TEST_F(ZorbuOnTerminal, QuietOrJSONDrawNoStatusLine) {
  agent_.job("j1",
             {R"({"done":false,"status":"thinking"})", R"({"done":true,"result":{"reply":"Hi"}})"});
  auto t = onTerminal({"zor", "ask", "hi", "-q"});
  EXPECT_EQ(t->wait(), 0);
  // Compares raw bytes because a status line that was drawn and then erased would still leave its
  // escape codes there.
  EXPECT_EQ(t->raw(), "Hi\r\n");
}

TEST_F(ZorbuOnTerminal, FirstCtrlCStopsTheReplyWhichStillPrints) {
  agent_.on("GET", "/api/jobs/j1", [&](const PeerRequest&, PeerAnswer& a) {
    // The job ends only once the cancel request has arrived, so a clean exit proves that Ctrl-C
    // reached the agent.
    a.body = cancelled_
                 ? R"({"done":true,"partial":"Hello","result":{"reply":"Hello","stopped":true}})"
                 : R"({"done":false,"partial":"Hello"})";
  });
  auto t = onTerminal({"zor", "ask", "hi"});
  ASSERT_TRUE(t->waitFor("Hello")) << t->screen();
  t->interrupt();
  EXPECT_EQ(t->wait(), 0) << t->screen();
  std::string screen = t->screen();
  expectClean(screen);
  // The terminal echoes ^C itself. "Hello" was already on the screen, so the finished reply adds
  // nothing but its closing newline, which makes the blank line at the end.
  EXPECT_EQ(screen, "Hello^C\nstopping\u2026 (Ctrl-C again to leave)\n\n");
  EXPECT_EQ(cancels(), 1u);
  EXPECT_EQ(json::parse(peer_.requests("POST", "/api/jobs/j1/cancel")[0].body), json::object());
}

TEST_F(ZorbuOnTerminal, SecondCtrlCStopsWaiting) {
  // This job never reports done, even after the cancel, so the second Ctrl-C is the only way out.
  agent_.answer("GET", "/api/jobs/j1", 200, R"({"done":false,"partial":"Still going"})");
  auto t = onTerminal({"zor", "ask", "hi"});
  ASSERT_TRUE(t->waitFor("Still going")) << t->screen();
  t->interrupt();
  // The second press must wait for this message; sent earlier, it could arrive before the first
  // had been handled.
  ASSERT_TRUE(t->waitFor("(Ctrl-C again to leave)\n")) << t->screen();
  t->interrupt();
  // 130 is the shell convention for ending on SIGINT: 128 + 2.
  EXPECT_EQ(t->wait(), 130) << t->screen();
  std::string screen = t->screen();
  expectClean(screen);
  EXPECT_NE(screen.find("error: stopped waiting\n"
                        "hint: it keeps working: see `zorbu tasks` or `zorbu show`\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(cancels(), 1u);
}

TEST_F(ZorbuOnTerminal, WithStdinAndStdoutRedirectedCtrlCEndsTheProgramAtOnce) {
  agent_.answer("GET", "/api/jobs/j1", 200, R"({"done":false,"status":"thinking"})");
  std::string out = (cli_.work() / "reply.txt").string();
  // The shell opens the output file before it runs the program, so the directory has to exist by
  // then.
  std::filesystem::create_directories(cli_.work());
  // The shell is needed for the redirections. exec replaces it with the program ($0 is the binary,
  // $1 the output file), so the exit code is the program's own.
  Terminal t({"/bin/sh", "-c", "exec \"$0\" zor ask hi </dev/null >\"$1\"",
              testing_support::ozmBinary().string(), out},
             options());
  ASSERT_TRUE(polledAtLeast(2));
  size_t before = polls();
  t.interrupt();
  EXPECT_EQ(t.wait(3000ms), 130) << t.screen();
  EXPECT_EQ(cancels(), 0u);
  // Allows for one poll already on its way when Ctrl-C was typed: with 3 before, 4 passes and 5
  // fails.
  EXPECT_LE(polls(), before + 1);
  EXPECT_EQ(testing_support::readFile(out), "");
}

// ---- chat ------------------------------------------------------------------------------

class ZorbuChat : public ZorbuOnTerminal {
 protected:
  // Runs after the base constructor and answers /api/chat again, so messages here get jobs m0, m1
  // and so on in place of j1.
  ZorbuChat() {
    agent_.on("GET", "/api/sessions/*",
              [](const PeerRequest&, PeerAnswer& a) { a.body = R"({"tasks":[],"job":""})"; });
    // Job N of the chat echoes the N-th message.
    agent_.on("POST", "/api/chat", [this](const PeerRequest& r, PeerAnswer& a) {
      std::lock_guard lock(mu_);
      said_.push_back(json::parse(r.body)["message"]);
      a.body = json{{"job", "m" + std::to_string(said_.size() - 1)}}.dump();
    });
    agent_.on("GET", "/api/jobs/*", [this](const PeerRequest& r, PeerAnswer& a) {
      std::lock_guard lock(mu_);
      // Drops the "/api/jobs/m" prefix, so /api/jobs/m0 gives index 0. The message is stored
      // before its job name is returned, so at() finds it.
      size_t n = std::stoul(r.path.substr(std::string("/api/jobs/m").size()));
      a.body = json{{"done", true}, {"result", {{"reply", "you said: " + said_.at(n)}}}}.dump();
    });
  }
  // Counts prompts that follow a newline; one at the very start of the screen would not count.
  size_t prompts(Terminal& t) {
    std::string s = t.screen();
    size_t n = 0;
    for (size_t at = s.find("\n> "); at != std::string::npos; at = s.find("\n> ", at + 1)) ++n;
    return n;
  }
  // Types a line once the n-th prompt is on the screen.
  void typeAtPrompt(Terminal& t, size_t n, const std::string& line) {
    // At most 200 rounds of 50 ms, about 10 seconds. The whole screen is recounted each round, so
    // a prompt that lands between the count and the wait is picked up next time.
    for (size_t i = 0; i < 200 && prompts(t) < n; ++i) t.waitFor("\n> ", 50ms, t.screen().size());
    ASSERT_GE(prompts(t), n) << t.screen();
    // Enter sends a carriage return on a terminal, not a newline.
    t.type(line + "\r");
  }

  // Guards said_, which the chat and job handlers share.
  std::mutex mu_;
  std::vector<std::string> said_;
};

TEST_F(ZorbuChat, PromptSlashCommandsAndMessages) {
  auto t = onTerminal({"zor", "chat", "--new", "first", "words"});
  ASSERT_TRUE(t->waitFor(". /new, /stop, /tasks, /help, /quit\n")) << t->screen();
  std::string screen = t->screen();
  // Takes the 12 characters of the chat id after "(chat ", which is 6 long. The wait above ensures
  // the whole banner is there.
  std::string started = screen.substr(screen.find("(chat ") + 6, 12);
  EXPECT_EQ(current(), started) << "remembered before the first line";

  typeAtPrompt(*t, 1, "  ");
  // Commands are case-sensitive, so this is reported as unknown and the chat stays the same.
  typeAtPrompt(*t, 2, "/NEW");
  typeAtPrompt(*t, 3, "/help");
  typeAtPrompt(*t, 4, "/new");
  typeAtPrompt(*t, 5, "/tasks");
  // Starts with a slash yet goes out as a message, unlike /NEW.
  typeAtPrompt(*t, 6, "/etc/hosts");
  typeAtPrompt(*t, 7, "");
  t->type("\x04");  // Ctrl-D
  EXPECT_EQ(t->wait(), 0) << t->screen();
  screen = t->screen();
  expectClean(screen);

  std::string fresh = current();
  EXPECT_NE(fresh, started);
  EXPECT_EQ(fresh.size(), 12u);
  // Typed text is echoed, so the first prompt shows its two spaces. Blank lines just bring another
  // prompt, and the eighth prompt is the one Ctrl-D closes.
  EXPECT_EQ(screen,
            "Chatting with ada (chat " + started +
                "). /new, /stop, /tasks, /help, /quit\n"
                "\n>   \n"
                "\n> /NEW\nunknown command /NEW: try /help\n"
                "\n> /help\n/new  start a fresh chat\n/stop  stop the reply and open tasks\n"
                "/tasks  list background tasks\n/quit  leave (Ctrl-D works too)\n"
                "\n> /new\nNew chat " +
                fresh +
                ".\n"
                "\n> /tasks\nNo tasks in this chat.\n"
                "\n> /etc/hosts\n\nyou said: /etc/hosts\n"
                "\n> \n"
                "\n> \n");
  auto sent = peer_.requests("POST", "/api/chat");
  ASSERT_EQ(sent.size(), 1u) << "the positional words are not sent";
  EXPECT_EQ(json::parse(sent[0].body)["session"], fresh);
}

TEST_F(ZorbuChat, FailuresAreReportedAndTheChatGoesOn) {
  // Replaces the echo with a job that never ends, so only the second Ctrl-C brings the prompt
  // back.
  agent_.on("GET", "/api/jobs/*", [](const PeerRequest&, PeerAnswer& a) {
    a.body = R"({"done":false,"partial":"Working on it"})";
  });
  auto t = onTerminal({"zor", "chat"});
  typeAtPrompt(*t, 1, "long job");
  ASSERT_TRUE(t->waitFor("Working on it")) << t->screen();
  t->interrupt();
  ASSERT_TRUE(t->waitFor("(Ctrl-C again to leave)\n")) << t->screen();
  t->interrupt();
  ASSERT_TRUE(t->waitFor("hint: it keeps working: see `zorbu tasks` or `zorbu show`\n"))
      << t->screen();

  agent_.answer("POST", "/api/sessions/c1/tasks/stop", 200, R"({"dropped":0})");
  typeAtPrompt(*t, 2, "/stop");
  ASSERT_TRUE(t->waitFor("/stop\nNothing was running.\n")) << t->screen();

  // Changed in mid-chat, so the password the program signed in with is refused from the next
  // request on.
  agent_.setPassword("pw-changed");
  typeAtPrompt(*t, 3, "hello?");
  ASSERT_TRUE(t->waitFor("error: ada did not accept the password\nhint: run `zorbu login " +
                         agent_.url() + "`\n"))
      << t->screen();
  typeAtPrompt(*t, 4, "/stop");
  // The same error is already on the screen from the previous prompt; the echoed "/stop" in front
  // ties the match to this command.
  ASSERT_TRUE(t->waitFor("/stop\nerror: ada did not accept the password\n")) << t->screen();
  typeAtPrompt(*t, 5, "/quit");
  EXPECT_EQ(t->wait(), 0) << t->screen();
  expectClean(t->screen());
}

// A person stops a reply with two quick presses; the agent stops it at once, so the
// second press comes after the reply ended. It must not end the chat.
TEST_F(ZorbuChat, TwoQuickPressesStopTheReplyAndTheChatGoesOn) {
  agent_.on("GET", "/api/jobs/*", [this](const PeerRequest&, PeerAnswer& a) {
    a.body = cancelled_ ? R"({"done":true,"result":{"reply":"Stopped early","stopped":true}})"
                        : R"({"done":false,"partial":"Working on it"})";
  });
  // The base fixture handles cancel for j1 only, while the first chat message gets job m0.
  agent_.on("POST", "/api/jobs/m0/cancel", [this](const PeerRequest&, PeerAnswer& a) {
    cancelled_ = true;
    a.body = "{}";
  });
  auto t = onTerminal({"zor", "chat"});
  typeAtPrompt(*t, 1, "long job");
  ASSERT_TRUE(t->waitFor("Working on it")) << t->screen();
  t->interrupt();
  // Leaves time for the cancel and the next poll, so the second press falls after the reply has
  // ended.
  std::this_thread::sleep_for(200ms);
  t->interrupt();
  typeAtPrompt(*t, 2, "/quit");
  EXPECT_EQ(t->wait(), 0) << t->screen();
  EXPECT_EQ(peer_.requests("POST", "/api/jobs/m0/cancel").size(), 1u);
}

TEST_F(ZorbuChat, NeedsATerminal) {
  for (auto input : {std::optional<std::string>("hello\n"), std::optional<std::string>()}) {
    auto r = zorbu({"chat"}, testing_support::Call{.input = input});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: zorbu chat needs a terminal\n"
              "hint: use `zorbu ask \"MESSAGE\"` from scripts and agents\n");
  }
  // The terminal check comes before any contact with the agent.
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
