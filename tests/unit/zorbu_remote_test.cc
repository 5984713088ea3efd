// The remote shell's own parser and exit markers, remote paths that cannot leave the work
// folder, and shell quoting checked by a real /bin/sh.
#include <gtest/gtest.h>

#include <random>

#include "process.h"
#include "zorbu/remote.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;

// Two styles of check work together here. Tables pair typed input with the exact result expected
// from argument parsing, output trimming and path mapping, while generated paths and real shell
// runs check properties that must hold for input no table lists. Path mapping is judged by an
// independent walk over the result's elements. The shell tests share one list of awkward names and
// run inside temporary folders, so a quoting failure shows up as changed output, a misplaced file
// or a stray one. They skip themselves where there is no /bin/sh.
TEST(ZorShArgs, FlagsBeforeTheCommandWordOnly) {
  struct Case {
    std::vector<std::string> argv;
    // Words left for the remote command, in order. A run of --json at the very end is also taken
    // as a flag, so "ls --json --json" leaves "ls", but after a leading "--" it stays with the
    // command. A --json between command words stays too, as do an incomplete "--cwd" and an
    // unknown "--json=1".
    std::vector<std::string> pos;
    bool json;
    // Empty stands for a flag that was not given. The last --cwd wins, and the "=" form splits at
    // the first "=", so "--cwd=/tmp/a=b" gives "/tmp/a=b".
    std::string cwd, zor;
    bool quiet = false;
  } cases[] = {
      {{"--cwd", "logs", "tail", "-n", "5", "app.log", "--json"},
       {"tail", "-n", "5", "app.log"},
       true,
       "logs",
       ""},
      {{"--", "ls", "--json"}, {"ls", "--json"}, false, "", ""},
      {{"--json", "--", "ls", "-la"}, {"ls", "-la"}, true, "", ""},
      {{"ls", "--json", "--json"}, {"ls"}, true, "", ""},
      {{"--json"}, {}, true, "", ""},
      {{"--json", "--"}, {}, true, "", ""},
      {{"--", "--json"}, {"--json"}, false, "", ""},
      {{"ls", "-s", "x", "--cwd", "y"}, {"ls", "-s", "x", "--cwd", "y"}, false, "", ""},
      {{"-s", "c", "ls"}, {"-s", "c", "ls"}, false, "", ""},
      {{"--cwd=/tmp/a=b", "--zor=work", "-q", "echo", "hi"},
       {"echo", "hi"},
       false,
       "/tmp/a=b",
       "work",
       true},
      {{"--cwd", "a", "--cwd", "b", "--quiet", "pwd"}, {"pwd"}, false, "b", "", true},
      {{"--zor", "w", "--json", "x", "--json", "y"}, {"x", "--json", "y"}, true, "", "w"},
      {{"--cwd"}, {"--cwd"}, false, "", ""},
      {{"--json=1", "ls"}, {"--json=1", "ls"}, false, "", ""},
      {{"--help"}, {"--help"}, false, "", ""},
      {{}, {}, false, "", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so flags from one row cannot satisfy the next.
    Args a;
    EXPECT_FALSE(zorShArgs(c.argv, a));
    std::string what = testing::PrintToString(c.argv);
    EXPECT_EQ(a.Pos, c.pos) << what;
    EXPECT_EQ(a.JSON, c.json) << what;
    EXPECT_EQ(a.Str("cwd"), c.cwd) << what;
    EXPECT_EQ(a.Str("zor"), c.zor) << what;
    EXPECT_EQ(a.Bool("q", "quiet"), c.quiet) << what;
  }
}

// A marker counts only at the very end, with trailing blanks allowed after it. It is cut together
// with one newline before it, so "a\n\n" plus a marker shows "a\n". An ending marker without a
// plain status number stays visible and gives code 1.
TEST(ZorShellOut, ExitMarkers) {
  struct Case {
    std::string raw;
    std::string shown;
    int code;
  } cases[] = {
      {"hi\n[exit: exit status 3]\n", "hi", 3},
      {"hi\n[exit: exit status 0]", "hi", 0},
      {"[exit: exit status 127]", "", 127},
      {"a\n\n[exit: exit status 4]", "a\n", 4},
      {"x[exit: exit status 5]  \t\n", "x", 5},
      {"(no output)\n[exit: exit status 0]", "(no output)", 0},
      {"[exit: exit status 99999999999]", "", 0},
      {"[exit: x]\n[exit: exit status 3]", "[exit: x]", 3},
      {"hi\n[exit: signal: killed]\n", "hi\n[exit: signal: killed]\n", 1},
      {"[exit: ]", "[exit: ]", 1},
      {"[exit: exit status 3x]", "[exit: exit status 3x]", 1},
      {"a\n[exit: exit status 2]\nmore", "a\n[exit: exit status 2]\nmore", 0},
      {"plain output\n", "plain output\n", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    // Neither preset value is ever expected, so a path that forgets to write an output fails, even
    // for empty input.
    std::string shown = "stale";
    int code = -1;
    zorShellOut(c.raw, shown, code);
    EXPECT_EQ(shown, c.shown) << c.raw;
    EXPECT_EQ(code, c.code) << c.raw;
  }
}

// Whether a mapped path stays inside the work folder: relative, no empty, "." or ".."
// element.
bool inside(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    // Without a further slash the count is huge and substr clamps it to the end. For "a/" the last
    // start equals the length, which gives an empty part and a refusal.
    std::string part = p.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// One leading work prefix is dropped, so "work/work/x" gives "work/x". A ".." at the top has
// nothing to remove: "a/../../b" ends as "b". Other absolute paths are refused, and so is whatever
// reduces to nothing.
TEST(ZorRemote, TraversalCorpus) {
  struct Case {
    const char* typed;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/data/work/docs/a.md", "docs/a.md"},
      {"work/docs/a.md", "docs/a.md"},
      {"/files/work/docs/a.md", "docs/a.md"},
      {"files/work/docs/a.md", "docs/a.md"},
      {"docs//./a.md", "docs/a.md"},
      {" \tdocs/a.md\n", "docs/a.md"},
      {"../../x/y", "x/y"},
      {"a/../../b", "b"},
      {"/data/work/../../etc/passwd", "etc/passwd"},
      {"work/../../../root/.ssh/id_rsa", "root/.ssh/id_rsa"},
      {"work/work/x", "work/x"},
      {"a/b/..", "a"},
      {"./x/", "x"},
      {"...", "..."},
      {"..a/b..", "..a/b.."},
      {"a\nb/c d", "a\nb/c d"},
      {"-rf", "-rf"},
      {"%2e%2e/x", "%2e%2e/x"},
      {"a\\..\\b", "a\\..\\b"},
      {"/x/y", nullptr},
      {"/etc/passwd", nullptr},
      {"/data/work", nullptr},
      {"//data/work/x", nullptr},
      {"/files/work//etc", nullptr},
      {"/data/work/", nullptr},
      {"work/", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"../../..", nullptr},
      {"a/..", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = "stale";
    bool ok = zorRemote(c.typed, got);
    EXPECT_EQ(ok, c.want != nullptr) << c.typed;
    EXPECT_EQ(got, c.want ? c.want : "") << c.typed;
  }

  // Paths built from every kind of element: each accepted one stays inside, and the
  // refused ones come back empty.
  const std::vector<std::string> elems = {"..",  ".",          "",     "a",    "b c",
                                          "...", "/data/work", "work", "files"};
  // The fixed seed repeats the same paths on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string typed;
    int n = 1 + static_cast<int>(rng() % 6);
    if (rng() % 4 == 0) typed = "/data/work/";
    // An empty element doubles a slash, or makes the path absolute when it comes first: "" then
    // "a" gives "/a".
    for (int k = 0; k < n; ++k) typed += (k ? "/" : "") + elems[rng() % elems.size()];
    std::string got;
    if (zorRemote(typed, got)) {
      EXPECT_TRUE(inside(got)) << typed << " -> " << got;
    } else {
      EXPECT_EQ(got, "") << typed;
    }
  }
}

testing_support::RunOptions inFolder(const fs::path& dir) {
  testing_support::RunOptions opt;
  opt.cwd = dir;
  return opt;
}

// No name contains a slash, because the move test uses each as a single path element.
const char* const kHostileNames[] = {
    "plain",
    "with space",
    "it's",
    "''",
    "a\"b",
    "new\nline",
    "-rf",
    "--help",
    "$(touch pwned)",
    "`id`",
    "back\\slash",
    "*",
    "~",
    "tab\there",
    "!event",
    "semi;colon",
    "a'b'c",
    "\\'",
    "$HOME",
    "'; rm -rf x; '",
    "trailing\n",
    "\u00e9t\u00e9",
    "a&&b|c>d",
};

TEST(ZorQuote, ARealShellReadsBackEveryName) {
  auto sh = fs::path("/bin/sh");
  if (!fs::exists(sh)) GTEST_SKIP() << "no /bin/sh";
  testing_support::TempDir dir;
  std::vector<std::string> names(std::begin(kHostileNames), std::end(kHostileNames));
  // Added here alone, since in the move test an empty name would mean the uploads folder itself.
  names.push_back("");
  for (const auto& name : names) {
    // printf reuses its format for extra arguments, so a name split in two would print
    // "with|space|". The bar also keeps a trailing newline distinct from the end of the output.
    auto r = testing_support::run({sh.string(), "-c", "printf '%s|' " + zorQuote(name)},
                                  inFolder(dir.path()));
    EXPECT_EQ(r.code, 0) << name;
    EXPECT_EQ(r.out, name + "|") << name;
  }
  // Had the shell expanded "$(touch pwned)", a file would be left here.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was run";
}

TEST(ZorMoveCommand, MovesHostileNamesInARealShell) {
  auto sh = fs::path("/bin/sh");
  if (!fs::exists(sh)) GTEST_SKIP() << "no /bin/sh";
  for (const std::string name : kHostileNames) {
    testing_support::TempDir work;
    std::string landed = "uploads/" + name;
    testing_support::writeFile(work / landed, "content of " + name);
    // The name is tried as a file, as a folder, and below a folder whose leading dash could pass
    // for an option.
    for (const std::string& target :
         std::vector<std::string>{"docs/" + name, name + "/" + name + ".txt", "-d/" + name}) {
      std::string from = fs::exists(work / landed) ? landed : "";
      ASSERT_FALSE(from.empty());
      auto r = testing_support::run({sh.string(), "-c", zorMoveCommand(landed, target)},
                                    inFolder(work.path()));
      // The command's final echo runs only after both mkdir and mv succeed.
      EXPECT_EQ(r.out, "ok\n") << name << " -> " << target << ": " << r.err;
      EXPECT_EQ(testing_support::readFile(work / target), "content of " + name) << target;
      // Back where it landed, for the next target.
      fs::rename(work / target, work / landed);
    }
  }
  // A target without a slash uses "." as its folder. Each inner quote closes the string, adds an
  // escaped quote and reopens it.
  EXPECT_EQ(zorMoveCommand("uploads/a b", "c'd"),
            "mkdir -p '.' && mv -f 'uploads/a b' 'c'\\''d' && echo ok");
  // Quoting does not stop mv from reading "-n" as an option, hence the "./" in front. The source
  // already starts with "uploads/" and needs none.
  EXPECT_EQ(zorMoveCommand("uploads/-x", "-n"),
            "mkdir -p '.' && mv -f 'uploads/-x' './-n' && echo ok");
}

}  // namespace
}  // namespace ozcli
