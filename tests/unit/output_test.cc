/*
 * Tests how results, errors and remarks reach the two standard streams. finish turns an optional
 * error into an exit code plus a message and hint, emit prints a result, and note prints a side
 * remark; the parsed arguments decide between text and JSON. In text mode errors go to standard
 * error, while with --json they go to standard output as one object. The fixture captures both
 * streams, and loops clear them between rows.
 */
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

// A hint given with the error wins over the built-in ones. Otherwise a usage error shows the
// synopsis, code 3 gives sign-in advice that depends on the persona, code 4 points to the name or
// id, and other codes refer to the command's help. With an empty persona and no given hint, the
// hint line is left out.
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

  // An empty hint with no persona to derive one from leaves the "hint" key out altogether instead
  // of writing an empty string.
  io_.clear();
  EXPECT_EQ(finish({"", "", ""}, &a, errHint("a<b", "", 1)), 1);
  EXPECT_EQ(io_.out(), "{\"error\":\"a\\u003cb\",\"exit\":1,\"ok\":false}\n");
}

TEST_F(Finish, TextKeepsSpecialCharacters) {
  // The arguments may be a null pointer, for errors raised before there are any; the output is
  // then text.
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
  // The keys are given out of order on purpose: a plain json value comes out as a, b, c.
  json v = {{"b", 1}, {"a", json::array()}, {"c", nullptr}};
  bool called = false;
  Args j = args({"--json"});
  // The callback is the text printer, so in JSON mode it must not run, or its text would mix with
  // the document.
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

// The switches are read by value, not by mere presence: "--quiet=false" and "--json=false" leave
// the remark on.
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

// What a service or a site's visitor wrote reaches the streams without a working
// escape sequence, through every text printer alike; JSON escapes on its own.
using TerminalSafe = StreamsTest;

const std::string kFFFD = "\xEF\xBF\xBD";

// Line feed and tab pass, but carriage return and backspace are replaced because they can
// overwrite text already shown. Each broken byte gets its own replacement, so the cut "\xE2\x82"
// gives two, while the valid two-byte control "\xC2\x9B" gives one. Some literals are split
// because a hex escape would otherwise swallow the digits of "31m".
TEST_F(TerminalSafe, ControlsAndBrokenBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, é, \xE2\x82\xAC, \xF0\x9F\x98\x80\n\ttab",
       "plain text, é, \xE2\x82\xAC, \xF0\x9F\x98\x80\n\ttab"},
      {"/\x1b]0;owned\x07", "/" + kFFFD + "]0;owned" + kFFFD},    // window title
      {"\x1b[2J\x1b[31mred", kFFFD + "[2J" + kFFFD + "[31mred"},  // clear screen, colour
      {"over\rwrite\b\x7f", "over" + kFFFD + "write" + kFFFD + kFFFD},
      {std::string("nul\0", 4), "nul" + kFFFD},
      {"\xC2\x9B"
       "31m",
       kFFFD + "31m"},  // C1 CSI as UTF-8
      {"\x9B"
       "31m",
       kFFFD + "31m"},               // a lone C1 byte
      {"\xC2\xA0ok", "\xC2\xA0ok"},  // U+00A0 is printable
      {"cut \xE2\x82", "cut " + kFFFD + kFFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminalSafe(c.in), c.want) << c.in;
    io_.clear();
    out(c.in);
    errOut(c.in);
    note(args({}), c.in);
    EXPECT_EQ(io_.out(), c.want);
    // errOut and note both write to standard error, so the text is expected twice; the final line
    // feed is the one note adds.
    EXPECT_EQ(io_.err(), c.want + c.want + "\n");

    io_.clear();
    finish({"ozm", "status", ""}, nullptr, errHint(c.in, c.in, 1));
    EXPECT_EQ(io_.err(), "error: " + c.want + "\nhint: " + c.want + "\n");
  }
}

// JSON output escapes the control character instead of replacing it, so a program reading it gets
// the original text back.
TEST_F(TerminalSafe, JsonKeepsTheTextEscaped) {
  Args j = args({"--json"});
  EXPECT_FALSE(emit(j, json{{"line", "\x1b[2J"}}, [] {}));
  EXPECT_EQ(io_.out(), "{\n  \"line\": \"\\u001b[2J\"\n}\n");
  io_.clear();
  finish({"", "", ""}, &j, errHint("\x1b[2J", "", 1));
  EXPECT_EQ(io_.out(), "{\"error\":\"\\u001b[2J\",\"exit\":1,\"ok\":false}\n");
}

}  // namespace
}  // namespace ozcli
