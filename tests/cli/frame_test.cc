// The program as a process: persona choice, dispatch, help, version, failures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli.h"
#include "golden.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliTest;
using testing_support::compareGolden;
using testing_support::ozmBinary;
using testing_support::RunResult;
using testing_support::zorbuBinary;

using Persona = CliTest;
using Usage = CliTest;
using Help = CliTest;
using Version = CliTest;
using Failures = CliTest;
using Flags = CliTest;

// Second stderr line of a parse failure in `init`, shared by the tests that trigger one in text
// form. The JSON report carries the same usage without the "hint: " prefix.
const char kInitHelpHint[] =
    "hint: usage: ozm init [DIR] [--static|--node|--python] (more: ozm help init)\n";

// The persona is zorbu when the file name is "zorbu" alone or goes on with "-" or ".exe":
// "zorbu-dev" counts, "zorbutest" does not. Case matters in both the name and the suffix, so
// "Zorbu.exe" and "zorbu.EXE" fall back to ozm.
TEST_F(Persona, ChosenByProgramName) {
  struct Case {
    const char* name;
    const char* persona;
  } cases[] = {
      {"zorbu", "zorbu"},     {"zorbu-dev", "zorbu"},
      {"zorbu.exe", "zorbu"}, {"zorbu-test.exe", "zorbu"},
      {"Zorbu.exe", "ozm"},   {"zorbutest", "ozm"},
      {"ozm", "ozm"},         {"zorbu.EXE", "ozm"},
      {"my-ozm", "ozm"},
  };
  for (const auto& c : cases) {
    fs::path copy = cli_.home() / "bin" / c.name;
    fs::create_directories(copy.parent_path());
    // Each copy has the same bytes as the ozm binary, so a different answer can come from the file
    // name alone.
    fs::copy_file(ozmBinary(), copy, fs::copy_options::overwrite_existing);
    RunResult r = run(copy, {"version"});
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.out, std::string(c.persona) + " 0.1.0\n") << c.name;
    // Usage and help name the persona, not the file.
    RunResult u = run(copy, {});
    // rfind with start 0 can match at index 0 and nowhere else, which makes this a prefix test.
    EXPECT_EQ(u.out.rfind(std::string(c.persona) + ": ", 0), 0u) << c.name;
  }
}

TEST_F(Persona, ChosenByFirstArgument) {
  // A leading "zor" or "zorbu" switches the ozm binary to the other persona and is dropped before
  // dispatch, so "version" is then the command. The match is case-sensitive: "Zor" is an unknown
  // command and exits 2.
  EXPECT_EQ(ozm({"zor", "version"}).out, "zorbu 0.1.0\n");
  EXPECT_EQ(ozm({"zorbu", "--version"}).out, "zorbu 0.1.0\n");
  EXPECT_EQ(ozm({"Zor", "version"}).code, 2);

  // The agent client looks "zor" up as a command.
  RunResult r = zorbu({"zor", "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "error: unknown command \"zor\"\nhint: run `zorbu help` to see the commands\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(Usage, ListingsMatchGoldenFiles) {
  RunResult deployTool = ozm({});
  EXPECT_EQ(deployTool.code, 0);
  EXPECT_EQ(compareGolden("ozm_usage.txt", deployTool.out), "");
  // Help about an unknown topic falls back to the full listing with exit 0, and --json does not
  // change the output.
  for (auto args : {std::vector<std::string>{"help"},
                    {"-h"},
                    {"--help"},
                    {"help", "nosuch"},
                    {"--help", "--json"}}) {
    RunResult r = ozm(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, deployTool.out) << args[0];
    EXPECT_EQ(r.err, "");
  }
  RunResult agentClient = zorbu({"help"});
  EXPECT_EQ(agentClient.code, 0);
  EXPECT_EQ(compareGolden("zorbu_usage.txt", agentClient.out), "");
  EXPECT_EQ(ozm({"zor"}).out, agentClient.out);
}

TEST_F(Usage, FirstColumnFitsTheWidestRow) {
  RunResult r = ozm({});
  // "link APP [--token T | --token-stdin] | AGENT_LINK" (49 characters) is the widest row.
  EXPECT_NE(r.out.find("\n  link APP [--token T | --token-stdin] | AGENT_LINK  Link this folder"),
            std::string::npos);
  // "skill" is 5 characters: 44 spaces fill the 49-wide column and 2 more form the gap. One of
  // those 46 is already in the literal, which leaves 45 to add.
  EXPECT_NE(r.out.find("\n  skill " + std::string(45, ' ') + "Print the agent skill"),
            std::string::npos);

  // Every row, in listing order, with its summary starting after the 49-wide column.
  const std::vector<std::string> order = {
      "deploy",  "push",  "status", "logs",   "open",  "env",     "versions", "rollback",
      "promote", "claim", "data",   "rules",  "brain", "delete",  "apps",     "link",
      "unlink",  "init",  "whoami", "doctor", "skill", "upgrade", "version"};
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Rows are the lines indented by two spaces; other lines are skipped. The command name runs
    // from index 2 to the next space, so "  link APP" finds the space at 6 and takes 4 characters.
    if (line.rfind("  ", 0) != 0) continue;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
    // Two of indent plus 49 of column put the gap at indexes 51 and 52 and the summary at 53.
    // substr throws on a row shorter than 51 characters.
    EXPECT_EQ(line.substr(51, 2), "  ") << line;
    EXPECT_NE(line[53], ' ') << line;
  }
  EXPECT_EQ(names, order);
}

// Every row of both listings, as the program lists them, has its help page in a golden
// file, and every golden help page belongs to a row.
TEST_F(Help, EveryListedCommandMatchesItsGoldenPage) {
  std::set<std::string> pages;
  for (std::string persona : {"ozm", "zorbu"}) {
    fs::path program = persona == "ozm" ? ozmBinary() : zorbuBinary();
    RunResult listing = run(program, {"help"});
    ASSERT_EQ(listing.code, 0) << persona;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("  ")) continue;
      std::string name = line.substr(2, line.find(' ', 2) - 2);
      std::string page = persona + "_help_" + name + ".txt";
      // The page is recorded before it is compared, so a row whose golden file is absent also
      // shows up in the set comparison at the end. Persona "ozm" and name "skill" give
      // "ozm_help_skill.txt".
      pages.insert(page);
      RunResult r = run(program, {"help", name});
      EXPECT_EQ(r.code, 0) << persona << " " << name;
      EXPECT_EQ(r.err, "") << persona << " " << name;
      EXPECT_EQ(compareGolden(page, r.out), "");
    }
  }
  std::set<std::string> golden;
  for (const auto& e : fs::directory_iterator(fs::path(OZM_SOURCE_DIR) / "tests" / "golden")) {
    std::string n = e.path().filename().string();
    if (n.find("_help_") != std::string::npos) golden.insert(n);
  }
  EXPECT_EQ(golden, pages) << "a golden help page without its row, or the reverse";
}

TEST_F(Help, EveryFormPrintsTheSamePage) {
  for (const char* name : {"init", "skill", "version"}) {
    RunResult first = ozm({"help", name});
    EXPECT_EQ(first.code, 0);
    std::vector<std::vector<std::string>> forms = {
        {"-h", name}, {"--help", name}, {name, "-h"}, {name, "--help"}};
    // Help found by the parser; "version ..." is answered before any parsing.
    if (std::string(name) != "version") {
      // Mentioning the flag is enough: "--help=false" prints the page too, as does the single-dash
      // "-help", even after another argument or flag.
      forms.insert(forms.end(),
                   {{name, "dir", "--help"}, {name, "--help=false"}, {name, "-q", "-help"}});
    }
    for (const auto& args : forms) {
      RunResult r = ozm(args);
      EXPECT_EQ(r.code, 0) << name;
      EXPECT_EQ(r.out, first.out) << name << " " << args[1];
    }
  }
  // Help names the persona whatever the program is called.
  EXPECT_EQ(ozm({"help", "init"}).out.rfind("ozm init [DIR] [--static|--node|--python]\n\n", 0),
            0u);
}

// The first fault ends the parse, so the --help that follows --bogus has no effect and no page is
// printed.
TEST_F(Help, ParseErrorWinsOverLaterHelp) {
  RunResult r = ozm({"init", "--bogus", "--help"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("error: unknown flag --bogus\n") + kInitHelpHint);
}

// --json counts when it comes directly after the version word: "version -q --json" stays text.
// Whatever else follows is ignored, even an unknown flag. Help depends on position in the same
// way: "version --help" prints the help page, but "version x --help" prints the version.
TEST_F(Version, TextAndJsonForms) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"version"}, "ozm 0.1.0\n"},
      {{"--version"}, "ozm 0.1.0\n"},
      {{"version", "--json"}, "{\"name\":\"ozm\",\"version\":\"0.1.0\"}\n"},
      {{"--version", "--json", "x"}, "{\"name\":\"ozm\",\"version\":\"0.1.0\"}\n"},
      {{"version", "-q", "--json"}, "ozm 0.1.0\n"},
      {{"version", "--bogus"}, "ozm 0.1.0\n"},
      {{"version", "x", "--help"}, "ozm 0.1.0\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(zorbu({"version", "--json"}).out, "{\"name\":\"zorbu\",\"version\":\"0.1.0\"}\n");
}

TEST_F(Failures, UnknownCommandAsTextAndJson) {
  // The tab checks that the name is quoted with escapes: a backslash and a "t" are printed, not a
  // raw tab.
  RunResult t = ozm({"nosuch\tcmd", "x"});
  EXPECT_EQ(t.code, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "error: unknown command \"nosuch\\tcmd\"\nhint: run `ozm help` to see the commands\n");

  // For an unknown command, --json selects the JSON report even when it is itself the unknown
  // command or comes after "--". A known command differs: there "--" turns a later --json into a
  // plain argument, as the next test shows.
  for (auto args : {std::vector<std::string>{"--json", "status"}, {"nosuch", "--", "--json"}}) {
    RunResult j = ozm(args);
    EXPECT_EQ(j.code, 2);
    EXPECT_EQ(j.err, "");
    auto obj = nlohmann::json::parse(j.out);
    EXPECT_EQ(obj["error"], "unknown command \"" + args[0] + "\"");
    EXPECT_EQ(obj["exit"], 2);
    EXPECT_EQ(obj["hint"], "run `ozm help` to see the commands");
    EXPECT_EQ(obj["ok"], false);
    EXPECT_EQ(j.out.find('\n'), j.out.size() - 1);  // one line
  }
}

TEST_F(Failures, UnknownFlagAndMissingValue) {
  RunResult t = ozm({"skill", "--bogus=1"});
  EXPECT_EQ(t.code, 2);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "error: unknown flag --bogus\nhint: usage: ozm skill  (more: ozm help skill)\n");

  // --name comes last, so no value follows it. --json moves the report to stdout as a single line
  // and leaves stderr empty.
  RunResult v = ozm({"init", "--json", "--name"});
  EXPECT_EQ(v.code, 2);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out,
            "{\"error\":\"--name needs a value\",\"exit\":2,\"hint\":\"usage: ozm init [DIR] "
            "[--static|--node|--python] (more: ozm help init)\",\"ok\":false}\n");

  // --json after "--" is an argument, so the report is text.
  RunResult after = ozm({"init", "--bogus", "--", "--json"});
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, std::string("error: unknown flag --bogus\n") + kInitHelpHint);
}

TEST_F(Flags, EveryKnownFlagIsAcceptedEverywhere) {
  RunResult plain = ozm({"skill"});
  // Flags that mean nothing to `skill` pass without changing its page. "-5" has to be taken as the
  // value of -n, although it begins with a dash.
  RunResult flagged = ozm({"skill", "--wait", "--raw", "--unread", "--app", "x", "-n", "-5",
                           "--token-stdin", "--zor=z", "--open"});
  EXPECT_EQ(flagged.code, 0) << flagged.err;
  EXPECT_EQ(flagged.out, plain.out);
}

}  // namespace
