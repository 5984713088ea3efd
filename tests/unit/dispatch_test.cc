// The frame's dispatch with tables made up for the test: listing order, the parser
// registry, and the last-resort catch around parsing and running a command.
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "captured_streams.h"
#include "cli/json_read.h"
#include "cli/output.h"

namespace ozcli {
namespace {

// Reduces a table to its row names, in table order, so a whole ordering can be compared in one
// expectation.
std::vector<std::string> names(const std::vector<cmd>& table) {
  std::vector<std::string> v;
  for (const auto& c : table) v.push_back(c.name);
  return v;
}

// Rows made here differ only in name and command; args and help text are filler. The default
// command returns an empty Err, which means success, for tests that look at rows without running
// them.
cmd row(
    std::string name, CmdFn run = [](const Args&) { return Err(); }) {
  return cmd{std::move(name), "[X]", "Does x.\nMore about x.", std::move(run)};
}

// Each case registers rows in one order, sorts the table in place and compares the names. With
// rows z, b, y, a and the listing "a b", a and b move to the front, while z and y tie behind them
// and stay as they were: a, b, z, y.
TEST(OrderTable, SortsStablyByListingWithUnlistedRowsLast) {
  struct Case {
    const char* what;
    std::vector<std::string> registered;
    const char* listing;
    std::vector<std::string> want;
  } cases[] = {
      {"listing order", {"c", "a", "b"}, "a b c", {"a", "b", "c"}},
      {"already in order", {"a", "b", "c"}, "a b c", {"a", "b", "c"}},
      {"unlisted keep their order after", {"z", "b", "y", "a"}, "a b", {"a", "b", "z", "y"}},
      {"listed but absent", {"b", "a"}, "x a y b", {"a", "b"}},
      {"extra blanks", {"b", "a"}, "  a   b ", {"a", "b"}},
      {"empty listing changes nothing", {"b", "a"}, "", {"b", "a"}},
      {"empty table", {}, "a b", {}},
  };
  for (const auto& c : cases) {
    std::vector<cmd> table;
    for (const auto& n : c.registered) table.push_back(row(n));
    orderTable(table, c.listing);
    EXPECT_EQ(names(table), c.want) << c.what;
  }
  // Two rows of one name (never in a real table) keep their relative order.
  std::vector<cmd> twice = {row("b"), row("a"), row("b")};
  // The two rows share a name, so args marks which is which. Once "a" has moved to the front, the
  // rows from index 0 and 2 must stand at 1 and 2.
  twice[0].args = "first";
  twice[2].args = "second";
  orderTable(twice, "a b");
  EXPECT_EQ(twice[1].args, "first");
  EXPECT_EQ(twice[2].args, "second");
}

class Dispatch : public testing_support::StreamsTest {
 protected:
  // Runs one command line as the persona "ozm" and returns its exit code.
  int run(const std::vector<cmd>& table, const Parsers& parsers,
          const std::vector<std::string>& argv) {
    // The streams are cleared before each run, so expectations after it see that run's output
    // alone.
    io_.clear();
    return dispatch("ozm", table, parsers, argv);
  }
};

// Three kinds of throw lead to exit code 1. bad_alloc gets its own wording, another std::exception
// has its what() text put after "internal error: ", and a thrown int has no text to add.
TEST_F(Dispatch, AnEscapedExceptionIsReportedLikeAnyFailure) {
  struct Case {
    const char* what;
    CmdFn run;
    const char* message;
  } cases[] = {
      {"bad_alloc", [](const Args&) -> Err { throw std::bad_alloc(); }, "out of memory"},
      {"library error", [](const Args&) -> Err { throw std::runtime_error("json: bad key"); },
       "internal error: json: bad key"},
      {"not an exception", [](const Args&) -> Err { throw 42; }, "internal error"},
  };
  for (const auto& c : cases) {
    std::vector<cmd> table = {row("boom", c.run)};
    EXPECT_EQ(run(table, {}, {"boom", "x"}), 1) << c.what;
    EXPECT_EQ(io_.out(), "") << c.what;
    // Without --json the report goes to stderr and stdout stays empty; with --json it is the other
    // way round.
    EXPECT_EQ(io_.err(), std::string("error: ") + c.message + "\nhint: see `ozm help boom`\n")
        << c.what;

    EXPECT_EQ(run(table, {}, {"boom", "--json"}), 1) << c.what;
    EXPECT_EQ(io_.err(), "") << c.what;
    const std::string line = io_.out();
    // The first newline has to be the last byte, so the report is one line that a script can read
    // whole.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << c.what << ": one line, got " << line;
    auto obj = parseJSON(line);
    ASSERT_TRUE(obj) << line;
    EXPECT_EQ(
        *obj,
        (json{{"ok", false}, {"error", c.message}, {"exit", 1}, {"hint", "see `ozm help boom`"}}))
        << c.what;
  }
}

TEST_F(Dispatch, ParsersComeFromTheRegistryAndAreCaughtToo) {
  // Both commands capture this by reference and copy their positionals into it, because the Args
  // they receive belong to the run.
  std::vector<std::string> seen;
  std::vector<cmd> table = {row("own",
                                [&](const Args& a) -> Err {
                                  seen = a.Pos;
                                  return std::nullopt;
                                }),
                            row("plain", [&](const Args& a) -> Err {
                              seen = a.Pos;
                              return std::nullopt;
                            })};
  // Keys are the persona and the command name joined by a blank. A command without an entry under
  // its own persona gets the ordinary parser.
  Parsers parsers;
  // Takes every argument as positional, flags included, as a remote command line would.
  parsers["ozm own"] = [](const std::vector<std::string>& argv, Args& a) -> Err {
    a.Pos = argv;
    return std::nullopt;
  };
  parsers["zorbu plain"] = [](const std::vector<std::string>&, Args&) -> Err {
    throw std::logic_error("other persona's parser");
  };

  EXPECT_EQ(run(table, parsers, {"own", "ls", "-la"}), 0);
  // "-la" arriving as a positional shows that the registered parser ran; the ordinary one reports
  // unknown flags.
  EXPECT_EQ(seen, (std::vector<std::string>{"ls", "-la"}));
  // Keyed by persona: "zorbu plain" is not the deploy tool's, so parseArgs runs.
  EXPECT_EQ(run(table, parsers, {"plain", "a", "--bogus"}), 2);
  // A parse failure exits with 2 and points to the usage line, built from the row's args, unlike
  // the exit code 1 and plain help hint of an exception.
  EXPECT_EQ(io_.err(),
            "error: unknown flag --bogus\nhint: usage: ozm plain [X] (more: ozm help plain)\n");

  // A parser that throws before it has looked at --json still gets the JSON report.
  parsers["ozm own"] = [](const std::vector<std::string>&, Args&) -> Err {
    throw std::runtime_error("parser fault");
  };
  EXPECT_EQ(run(table, parsers, {"own", "--json"}), 1);
  // value_or turns output that does not parse into a null document, so a bad report fails the
  // comparison instead of dereferencing an empty optional.
  EXPECT_EQ(jsonString(parseJSON(io_.out()).value_or(json()), "error"),
            "internal error: parser fault");
  EXPECT_EQ(run(table, parsers, {"own"}), 1);
  EXPECT_EQ(io_.err(), "error: internal error: parser fault\nhint: see `ozm help own`\n");
}

}  // namespace
}  // namespace ozcli
