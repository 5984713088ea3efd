// The agent client's chats, show and rm commands against a fake agent.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "zorbu_cli.h"

namespace {

using nlohmann::json;
using testing_support::RunResult;
using testing_support::SignedInTest;

// Each test scripts the fake agent's answers, runs the client through zorbu() and compares exit
// code, stdout and stderr with exact text. The remembered chat is shared state, set with
// setCurrent() and read back with current(), and sentCount() shows whether a command reached the
// agent at all.
class ZorbuChats : public SignedInTest {
 protected:
  // n chats "c01".."cNN", newest first, updated two hours ago.
  void scriptChats(int n) {
    // Built as an array up front, because a default json value is null and scriptChats(0) would
    // then send "sessions": null instead of [].
    json list = json::array();
    // The extra 30 seconds keep the age off the two-hour boundary: 7230 s reads as "2h ago" until
    // it reaches 10800 s.
    auto twoHoursAgo = static_cast<int64_t>(std::time(nullptr)) - 2 * 3600 - 30;
    for (int i = 1; i <= n; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "c%02d", i);
      list.push_back({{"id", id}, {"title", std::string("chat ") + id}, {"updated", twoHoursAgo}});
    }
    agent_.answer("GET", "/api/sessions", 200, json({{"sessions", list}}).dump());
  }
};

TEST_F(ZorbuChats, MarksCurrentAndUnreadAndCutsTitles) {
  setCurrent("cur");
  // 18 characters and 60 x make 78. The listing turns the line feed into a space and keeps 18 + 41
  // characters plus the ellipsis, 60 in total.
  std::string longTitle = "a very\nlong title " + std::string(60, 'x');
  agent_.answer("GET", "/api/sessions", 200,
                json({{"sessions",
                       {{{"id", "cur"}, {"title", "now"}, {"updated", 0}, {"unread", true}},
                        {{"id", "other"}, {"title", longTitle}, {"updated", 0}},
                        {{"id", "new"}, {"title", ""}, {"unread", true}}}}})
                    .dump());
  RunResult r = zorbu({"chats"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The first column marks the current chat and the second an unread one. An "updated" of 0 and a
  // missing one both leave the age column blank.
  EXPECT_EQ(r.out,
            "*\u2022 cur                      now\n"
            "   other                    a very long title " +
                std::string(41, 'x') +
                "\u2026\n"
                " \u2022 new                      \n");
  EXPECT_EQ(r.err, "");

  // -s overrides the remembered chat for this run only, so current() is still "cur" afterwards.
  // JSON rows carry the title uncut, with its line feed.
  r = zorbu({"chats", "--json", "-s", "other"});
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["current"], "other") << "-s names the current chat";
  EXPECT_EQ(doc["total"], 3);
  EXPECT_EQ(doc["sessions"][1], json({{"id", "other"}, {"title", longTitle}, {"updated", 0}}));
  EXPECT_EQ(current(), "cur");
}

TEST_F(ZorbuChats, CountCutsTheListAndSaysHowManyMore) {
  scriptChats(25);
  RunResult r = zorbu({"chats"});
  EXPECT_EQ(r.code, 0);
  // Without -n the list stops at 20 rows. The remainder, 25 - 20 = 5, is reported on stderr so
  // that stdout holds rows only.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 20);
  EXPECT_EQ(r.out.substr(0, 30), "   c01            2h ago    ch");
  EXPECT_EQ(r.err, "(5 more: zorbu chats -n 25)\n");

  r = zorbu({"chats", "--json"});
  json doc = json::parse(r.out);
  // The default cut applies to JSON too, so "total" is what tells a script that 5 chats were left
  // out.
  EXPECT_EQ(doc["sessions"].size(), 20u);
  EXPECT_EQ(doc["total"], 25);
  EXPECT_EQ(doc["current"], "");

  r = zorbu({"chats", "-n", "5"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5);
  EXPECT_EQ(r.err, "(20 more: zorbu chats -n 25)\n");

  // The listings above have already sent requests, so the check compares with a count taken here
  // rather than with zero.
  size_t from = sentCount();
  for (const char* bad : {"0", "x"}) {
    for (const char* cmd : {"chats", "show"}) {
      r = zorbu({cmd, "some", "-n", bad});
      EXPECT_EQ(r.code, 2);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: -n needs a number, 1 or more");
    }
  }
  EXPECT_EQ(sentCount(), from) << "nothing sent after a bad count";

  scriptChats(0);
  r = zorbu({"chats"});
  EXPECT_EQ(r.out, "No chats yet. Start one with: zorbu ask \"hello\"\n");
  r = zorbu({"chats", "--json"});
  EXPECT_EQ(r.out, "{\n  \"current\": \"\",\n  \"sessions\": [],\n  \"total\": 0\n}\n");
}

TEST_F(ZorbuChats, ShowPrintsTurnsAsPlainText) {
  setCurrent("c 1");
  agent_.on("GET", "/api/history", [](const testing_support::PeerRequest& q, auto& a) {
    // The space in the id must arrive as "+" in the query. Another encoding gets a 404, which the
    // exit code check below would catch.
    if (q.query != "session=c+1") {
      a.status = 404;
      return;
    }
    // The raw string needs the delimiter x because the Markdown link in the fourth turn contains
    // )" and would end a plain one.
    a.body = R"x({"session":"c 1","turns":[
      {"role":"user","content":"find **flights**","t":1},
      {"role":"tool","content":"  web_search {\"q\":1}","t":2},
      {"role":"tool","content":"browse","t":3},
      {"role":"assistant","content":"See [list](https://x.example)","t":4},
      {"role":"user","content":"thanks","t":5},
      {"role":"assistant","content":"welcome","t":6}]})x";
  });
  RunResult r = zorbu({"show"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "you: find flights\n"
            "\u00b7 used web_search\n"
            "\u00b7 used browse\n"
            "See list (https://x.example)\n"
            "\n"
            "you: thanks\n"
            "\n"
            "welcome\n");

  // The last turn said with the tool turns around it: tools, reply, then thanks/welcome.
  r = zorbu({"show", "-n", "3"});
  // -n counts only user and assistant turns: welcome, thanks and the reply make 3. The two tool
  // turns that led to the reply come along uncounted, and "find flights" would be the fourth.
  EXPECT_EQ(r.out,
            "\u00b7 used web_search\n"
            "\u00b7 used browse\n"
            "See list (https://x.example)\n"
            "\n"
            "you: thanks\n"
            "\n"
            "welcome\n");

  r = zorbu({"show", "--json", "-n", "1"});
  // Fields keep the agent's order, role before content, so the text is compared unparsed. No tool
  // turn precedes "welcome", so it stands alone.
  EXPECT_EQ(r.out,
            "{\n  \"session\": \"c 1\",\n  \"turns\": [\n    {\n      \"role\": \"assistant\",\n"
            "      \"content\": \"welcome\",\n      \"t\": 6\n    }\n  ]\n}\n");
}

TEST_F(ZorbuChats, ShowWithOneTurnKeepsTheToolTurnsBeforeTheReply) {
  agent_.answer("GET", "/api/history", 200, R"({"session":"c","turns":[
      {"role":"user","content":"q"},{"role":"tool","content":"a"},
      {"role":"tool","content":"b"},{"role":"assistant","content":"r"}]})");
  RunResult r = zorbu({"show", "c", "-n", "1"});
  EXPECT_EQ(r.out, "\u00b7 used a\n\u00b7 used b\nr\n");
}

TEST_F(ZorbuChats, ShowOfAnEmptyChat) {
  agent_.answer("GET", "/api/history", 200, R"({"session":"e","turns":[]})");
  RunResult r = zorbu({"show", "e"});
  // An id given as an argument may be mistyped, and an empty history cannot tell that from an
  // empty chat, hence the failure.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: no chat e (or it is empty)\nhint: see `zorbu chats`\n");

  // A chat chosen with -s or remembered is shown as empty.
  r = zorbu({"show", "-s", "e"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "(this chat is empty)\n");
  setCurrent("e");
  r = zorbu({"show", "--json"});
  EXPECT_EQ(r.out, "{\n  \"session\": \"e\",\n  \"turns\": []\n}\n");

  setCurrent("");
  size_t from = sentCount();
  r = zorbu({"show"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: no current chat\nhint: give a chat id from `zorbu chats`\n");
  EXPECT_EQ(sentCount(), from);
}

TEST_F(ZorbuChats, RmNeedsYesAndForgetsTheCurrentChat) {
  setCurrent("c/1");
  agent_.answer("DELETE", "/api/sessions/c/1", 200, "{}");
  RunResult r = zorbu({"rm", "c/1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: deleting a chat cannot be undone\nhint: add --yes: zorbu rm c/1 --yes\n");
  r = zorbu({"rm"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: give the chat id from `zorbu chats`\nhint: usage: zorbu rm ID --yes (more: "
            "zorbu help rm)\n");
  // Both refusals come before any request, so the DELETE scripted above has not been used yet.
  EXPECT_EQ(sentCount(), 0u);

  // Another chat: the current one stays.
  agent_.answer("DELETE", "/api/sessions/old", 200, "{}");
  r = zorbu({"rm", "old", "-y"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted chat old.\n");
  EXPECT_EQ(current(), "c/1");

  r = zorbu({"rm", "c/1", "--yes", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"c/1\"\n}\n");
  // The route is scripted with the decoded path, so only the raw target shows that the slash was
  // sent as %2F and not as a path separator.
  EXPECT_EQ(peer_.requests().back().target, "/api/sessions/c%2F1");
  EXPECT_EQ(current(), "");
  // With the deleted chat forgotten, show has no chat to fall back on and ends as a usage error.
  r = zorbu({"show"});
  EXPECT_EQ(r.code, 2);

  r = zorbu({"rm", "gone", "--yes"});
  EXPECT_EQ(r.code, 4);
}

}  // namespace
