#include "cli/output.h"

#include <gtest/gtest.h>

#include "captured_streams.h"

namespace ozcli {
namespace {

using testing_support::StreamsTest;

using Finish = StreamsTest;

TEST_F(Finish, NoErrorIsZeroAndSilent) {
  Args a = args({});
  EXPECT_EQ(finish({"ozm", "status", ""}, &a, std::nullopt), 0);
  EXPECT_EQ(io_.out(), "");
  EXPECT_EQ(io_.err(), "");
}

TEST_F(Finish, HintsByCodeAndPersona) {
  struct Case {
    const char* persona;
    const char* name;
    const char* synopsis;
    cliErr err;
    int code;
    const char* hint;
  } cases[] = {
      {"ozm", "rollback", "V", usageErr("bad"), 2,
       "usage: ozm rollback V (more: ozm help rollback)"},
      {"ozm", "status", "", usageErr("bad"), 2, "usage: ozm status  (more: ozm help status)"},
      {"ozm", "status", "", errHint("no", "", 3), 3, "check the token: `ozm whoami`"},
      {"zorbu", "ask", "", errHint("no", "", 3), 3, "sign in again: `zorbu login URL`"},
      {"ozm", "logs", "", errHint("gone", "", 4), 4, "check the name or id (`ozm help logs`)"},
      {"ozm", "init", "", plainErr("open x: permission denied"), 1, "see `ozm help init`"},
      {"zorbu", "sh", "", errHint("", "", 7), 7, "see `zorbu help sh`"},
      {"ozm", "deploy", "", errHint("x", "do this", 3), 3, "do this"},
      {"", "", "", errHint("x", "", 1), 1, ""},
  };
  for (const auto& c : cases) {
    io_.clear();
    Args a = args({});
    EXPECT_EQ(finish({c.persona, c.name, c.synopsis}, &a, c.err), c.code);
    std::string want = "error: " + c.err.msg + "\n";
    if (*c.hint) want += std::string("hint: ") + c.hint + "\n";
    EXPECT_EQ(io_.err(), want);
    EXPECT_EQ(io_.out(), "");
  }
}

TEST_F(Finish, JsonIsOneSortedLineOnStdout) {
  Args a = args({"--json"});
  int code =
      finish({"ozm", "status", ""}, &a,
             errHint("no app: this folder is not linked to a OZM instance", "run <x> & y", 2));
  EXPECT_EQ(code, 2);
  EXPECT_EQ(io_.out(),
            "{\"error\":\"no app: this folder is not linked to a OZM instance\",\"exit\":2,"
            "\"hint\":\"run \\u003cx\\u003e \\u0026 y\",\"ok\":false}\n");
  EXPECT_EQ(io_.err(), "");

  io_.clear();
  EXPECT_EQ(finish({"", "", ""}, &a, errHint("a<b", "", 1)), 1);
  EXPECT_EQ(io_.out(), "{\"error\":\"a\\u003cb\",\"exit\":1,\"ok\":false}\n");
}

TEST_F(Finish, TextKeepsSpecialCharacters) {
  EXPECT_EQ(finish({"ozm", "x", ""}, nullptr, errHint("a<b & c", "h>", 1)), 1);
  EXPECT_EQ(io_.err(), "error: a<b & c\nhint: h>\n");
}

TEST_F(Finish, FailUsesCodeTwoAndGivenHint) {
  Args a = args({});
  fail(&a, plainErr("unknown command \"x\""), "run `ozm help` to see the commands");
  EXPECT_EQ(io_.err(), "error: unknown command \"x\"\nhint: run `ozm help` to see the commands\n");
}

using Emit = StreamsTest;

TEST_F(Emit, JsonIndentedWithLineFeedTextOtherwise) {
  json v = {{"b", 1}, {"a", json::array()}, {"c", nullptr}};
  bool called = false;
  Args j = args({"--json"});
  EXPECT_FALSE(emit(j, v, [&] { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(io_.out(), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": null\n}\n");

  io_.clear();
  Args t = args({});
  EXPECT_FALSE(emit(t, v, [&] { out("text\n"); }));
  EXPECT_EQ(io_.out(), "text\n");
}

TEST_F(Emit, RecordsKeepFieldOrder) {
  Args j = args({"--json"});
  record r = Fields().add("z", 1).omitEmpty("empty", "").add("a", "x").done();
  EXPECT_FALSE(emit(j, r, [] {}));
  EXPECT_EQ(io_.out(), "{\n  \"z\": 1,\n  \"a\": \"x\"\n}\n");
}

using Note = StreamsTest;

TEST_F(Note, SilencedByJsonAndQuiet) {
  struct Case {
    std::vector<std::string> argv;
    bool printed;
  } cases[] = {
      {{}, true},
      {{"--json"}, false},
      {{"-q"}, false},
      {{"--quiet"}, false},
      {{"--quiet=true"}, false},
      {{"--quiet=false"}, true},
      {{"--json=false"}, true},
  };
  for (const auto& c : cases) {
    io_.clear();
    note(args(c.argv), "remark");
    EXPECT_EQ(io_.err(), c.printed ? "remark\n" : "");
    EXPECT_EQ(io_.out(), "");
  }
}

}  // namespace
}  // namespace ozcli
