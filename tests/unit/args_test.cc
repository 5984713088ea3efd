/*
 * Checks the command-line parser from the bottom up: which names are flags, which text may follow
 * a flag as its value, what parseArgs() collects into Args, and how the readers choose among the
 * collected values. Most tests go through parsed(), which expects success; the failing command
 * lines call parseArgs() directly, because they also look at the state of Args after the error.
 */
#include "cli/args.h"

#include <gtest/gtest.h>

namespace ozcli {
namespace {

using Strings = std::vector<std::string>;

Args parsed(const Strings& argv) {
  Args a;
  Err e = parseArgs(argv, a);
  // The message is streamed only when the expectation fails, so an empty e is not dereferenced.
  EXPECT_FALSE(e) << e->msg;
  return a;
}

// The sizes make the two lists exact: the loops alone would not notice an extra name. A new flag
// therefore needs both its name and the count changed here. help and h belong to neither set, yet
// the parser accepts them.
TEST(ArgsFlagSets, HoldExactlyTheKnownNames) {
  EXPECT_EQ(boolFlagNames().size(), 27u);
  EXPECT_EQ(valueFlagNames().size(), 26u);
  for (auto n : {"json",           "yes",      "y",      "f",          "follow", "new",
                 "no-wait",        "wait",     "open",   "no-promote", "quiet",  "q",
                 "password-stdin", "deny",     "always", "all",        "raw",    "force",
                 "dry-run",        "no-stdin", "auto",   "oauth",      "unread", "token-stdin",
                 "static",         "node",     "python"}) {
    EXPECT_TRUE(isBoolFlag(n)) << n;
    EXPECT_FALSE(isValueFlag(n)) << n;
  }
  for (auto n : {"after",   "as", "at",      "api",   "app",   "zor",     "cron",  "cwd",   "env",
                 "file",    "in", "kind",    "limit", "model", "n",       "name",  "order", "rm",
                 "runtime", "s",  "session", "t",     "tail",  "timeout", "token", "type"}) {
    EXPECT_TRUE(isValueFlag(n)) << n;
    EXPECT_FALSE(isBoolFlag(n)) << n;
  }
  EXPECT_FALSE(isBoolFlag("help"));
  EXPECT_FALSE(isValueFlag("h"));
}

// Text starting with a dash is a value only if it is a lone "-" or reads as a number to its last
// character. Hex needs a binary exponent, so "-0x1p-2" passes and "-0x10" does not; "-1e400" is
// refused because it overflows a double.
TEST(ArgsFlagValue, AcceptsOnlyValuesAndNumbers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", true},         {"x", true},       {"-", true},         {"-5", true},
      {"-2.5", true},     {"-1e3", true},    {"-1E+3", true},     {"-.5", true},
      {"-5.", true},      {"-inf", true},    {"-Infinity", true}, {"-0x1p-2", true},
      {"-0x1.8P3", true}, {"-x", false},     {"--json", false},   {"--", false},
      {"-0x10", false},   {"-1e", false},    {"-e5", false},      {"-.", false},
      {"-nan", false},    {"-infin", false}, {"-1e400", false},   {"-1.5x", false},
      {"-1_000", false},  {"- 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(flagValue(c.text), c.ok) << c.text;
}

// One, two or three dashes mean the same. The name ends at the first "=", so "--env=A=1" gives
// "A=1", while a value in the next argument is taken whole. An empty value is kept as given, not
// treated as missing.
TEST(ArgsParse, ValueFlagForms) {
  for (const Strings& argv :
       {Strings{"--name", "my-shop"}, Strings{"--name=my-shop"}, Strings{"-name", "my-shop"},
        Strings{"-name=my-shop"}, Strings{"---name", "my-shop"}}) {
    Args a = parsed(argv);
    EXPECT_EQ(a.Flags["name"], Strings{"my-shop"}) << argv[0];
    EXPECT_TRUE(a.Pos.empty());
  }
  EXPECT_EQ(parsed({"--name="}).Flags["name"], Strings{""});
  EXPECT_EQ(parsed({"-n", "-5"}).Flags["n"], Strings{"-5"});
  EXPECT_EQ(parsed({"--name", "-"}).Flags["name"], Strings{"-"});
  EXPECT_EQ(parsed({"--name", ""}).Flags["name"], Strings{""});
  EXPECT_EQ(parsed({"--name", "a=b"}).Flags["name"], Strings{"a=b"});
  EXPECT_EQ(parsed({"--env", "A=1=2"}).Flags["env"], Strings{"A=1=2"});
  EXPECT_EQ(parsed({"--env=A=1"}).Flags["env"], Strings{"A=1"});
}

// Repeats are collected in order: Str() returns the last one, Multi() all of them. "-" and ""
// count as positionals, which makes four here, so Arg(4) is the first index past the end and reads
// as "".
TEST(ArgsParse, PositionalsAndFlagsMix) {
  Args a = parsed({"dist", "--app", "a", "x", "--app", "b", "-", "", "--yes"});
  EXPECT_EQ(a.Pos, (Strings{"dist", "x", "-", ""}));
  EXPECT_EQ(a.Flags["app"], (Strings{"a", "b"}));
  EXPECT_EQ(a.Str("app"), "b");
  EXPECT_EQ(a.Multi("app"), (Strings{"a", "b"}));
  EXPECT_TRUE(a.Multi("env").empty());
  EXPECT_EQ(a.Flags["yes"], Strings{"true"});
  EXPECT_EQ(a.Arg(0), "dist");
  EXPECT_EQ(a.Arg(4), "");
}

// The "--" itself is dropped, and a --json after it is a plain positional that leaves JSON off.
TEST(ArgsParse, DoubleDashEndsFlags) {
  Args a = parsed({"deploy", "--", "--name", "--json", "-x"});
  EXPECT_EQ(a.Pos, (Strings{"deploy", "--name", "--json", "-x"}));
  EXPECT_TRUE(a.Flags.empty());
  EXPECT_FALSE(a.JSON);
}

// Help ignores any value attached to it, so even "--help=false" turns it on.
TEST(ArgsParse, HelpInAllForms) {
  for (const Strings& argv : {Strings{"-h"}, Strings{"--help"}, Strings{"-help"},
                              Strings{"--help=false"}, Strings{"-h=0"}}) {
    Args a = parsed(argv);
    EXPECT_EQ(a.Flags["help"], Strings{"true"}) << argv[0];
    EXPECT_TRUE(a.Bool("help"));
  }
}

// The message repeats the flag with the dashes as typed but without its "=value". Short flags
// cannot be bundled: "-fq" is unknown although f and q both exist. JSON is set even when parsing
// fails on the very argument that asks for it, as in "-name --json", but not by a --json after
// "--".
TEST(ArgsParse, Failures) {
  struct Case {
    Strings argv;
    const char* msg;
    bool json;
  } cases[] = {
      {{"--bogus"}, "unknown flag --bogus", false},
      {{"--bogus=1"}, "unknown flag --bogus", false},
      {{"---"}, "unknown flag ---", false},
      {{"-fq"}, "unknown flag -fq", false},
      {{"--nmae=x"}, "unknown flag --nmae", false},
      {{"--name"}, "--name needs a value", false},
      {{"--name", "-x"}, "--name needs a value", false},
      {{"-name", "--json"}, "-name needs a value", true},
      {{"--json", "--bogus", "--help"}, "unknown flag --bogus", true},
      {{"--bogus", "--", "--json"}, "unknown flag --bogus", false},
  };
  for (const auto& c : cases) {
    Args a;
    Err e = parseArgs(c.argv, a);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->code, kExitUsage);
    EXPECT_EQ(e->hint, "");
    EXPECT_EQ(a.JSON, c.json) << c.msg;
  }
}

// "false", "0" and an empty value mean off, and any other text means on, even "no" for the other
// switches below. When the flag is repeated, the last one decides.
TEST(ArgsParse, JsonFlagValues) {
  struct Case {
    Strings argv;
    bool json;
  } cases[] = {
      {{"--json"}, true},
      {{"-json"}, true},
      {{"--json=1"}, true},
      {{"--json=yes"}, true},
      {{"--json=false"}, false},
      {{"--json=0"}, false},
      {{"--json="}, false},
      {{"--json", "--json=0"}, false},
      {{"--json=0", "--json"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.argv).JSON, c.json) << c.argv.back();
}

// Str() goes by the order of the names in the call, not on the command line: the same input gives
// "build" or "request". For Bool(), the last value of each name counts, and one name that is on is
// enough, so "-y --yes=0" is on while "--yes --yes=false" is off.
TEST(ArgsReaders, StrAndBoolFollowCallOrder) {
  Args a = parsed({"--type", "build", "-t", "request"});
  EXPECT_EQ(a.Str("type", "t"), "build");
  EXPECT_EQ(a.Str("t", "type"), "request");
  EXPECT_EQ(a.Str("tail"), "");

  struct Case {
    Strings argv;
    bool on;
  } cases[] = {
      {{"--yes"}, true},
      {{"--yes=no"}, true},
      {{"--yes=false"}, false},
      {{"--yes=0"}, false},
      {{"--yes="}, false},
      {{"-y", "--yes=0"}, true},
      {{"--yes", "--yes=false"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.argv).Bool("yes", "y"), c.on);
}

}  // namespace
}  // namespace ozcli
