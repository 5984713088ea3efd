/*
 * Tests ignore rules from a single glob up to a folder's files: globMatch compares one pattern
 * with one name, addFile turns text into entries of pats, match applies those entries to a path,
 * and ozmReadIgnore fills them from disk. Most tests walk a table of inputs and expected results,
 * and rows that parse text start from a fresh ozmIgnore so that no pattern carries over from the
 * row before.
 */
#include "ozm/ignore.h"

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// A pattern has to cover the whole name: "*.log" rejects "a.log.txt" although its beginning fits.
TEST(IgnoreGlob, Matching) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},
      {"*.log", ".log", true},
      {"*.log", "a.log.txt", false},
      {"*.log", "x/a.log", false},  // "*" stops at "/"
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "a", true},
      {"*/b", "a/b", true},
      {"a/*", "a/b/c", false},
      {"docs/*.md", "docs/a.md", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[^a]", "/", false},  // a class never matches the separator
      {"[xé]", "é", true},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[!a]", "!", true},  // "!" has no special meaning
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[a]", "[a]", true},
      {"a]", "a]", true},
      {"**", "abc", true},
      {"a**b", "axyb", true},
      {"a**b", "a/b", false},  // two stars are one star
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcx", false},
      {"*ab", "aab", true},
      {"a*b*", "ab/", false},
      // malformed patterns match nothing, not even their own text
      {"[abc", "[abc", false},
      {"[abc", "a", false},
      {"abc\\", "abc\\", false},
      {"[]", "[]", false},
      {"[^]", "a", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"*[", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

// A matcher that retried every split for every star would need far too many steps on 10,000
// letters, as the missing "b" shows up only at the end. No time limit is asserted, so exponential
// backtracking would appear as a test that hangs.
TEST(IgnoreGlob, PathologicalPatternFinishes) {
  std::string as(10000, 'a');
  EXPECT_FALSE(globMatch("*a*a*a*a*a*b", as));
  EXPECT_TRUE(globMatch("*a*a*a*a*a*a", as));
  std::string many;
  for (int i = 0; i < 200; ++i) many += "*a";
  EXPECT_FALSE(globMatch(many + "*b", as));
}

TEST(IgnoreFile, LinesBecomePatterns) {
  struct Want {
    std::string glob;
    bool anchored, onDir;
  };
  struct Case {
    std::string line;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"*.log", {{"*.log", false, false}}},
      {"  build/  ", {{"build", false, true}}},
      {"build///", {{"build", false, true}}},
      {"/dist", {{"dist", true, false}}},
      {"/build/", {{"build", true, true}}},
      {"**/tmp", {{"tmp", false, false}}},
      {"**/a/**/b", {{"a/**/b", true, false}}},
      {"docs/*.md", {{"docs/*.md", true, false}}},
      {"x\r", {{"x", false, false}}},
      {"!keep.log", {}},
      {"# comment", {}},
      {"   ", {}},
      {"/", {}},
      {"**/", {{"**", false, true}}},
  };
  for (const auto& c : cases) {
    ozmIgnore ign;
    ign.addFile(c.line + "\n");
    // This must be an ASSERT: the loop below indexes pats up to the expected size and would read
    // past the end of a shorter list.
    ASSERT_EQ(ign.pats.size(), c.want.size()) << c.line;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(ign.pats[i].glob, c.want[i].glob) << c.line;
      EXPECT_EQ(ign.pats[i].anchored, c.want[i].anchored) << c.line;
      EXPECT_EQ(ign.pats[i].onDir, c.want[i].onDir) << c.line;
    }
  }
}

TEST(IgnoreFile, OverlongLineEndsTheFile) {
  struct Case {
    size_t longLine;
    size_t wantPats;
  };
  // A line of 65,536 bytes is still accepted, giving three patterns. One byte more drops that line
  // and "b.log" after it, leaving "a.log" alone.
  const Case cases[] = {{64 * 1024, 3}, {64 * 1024 + 1, 1}};
  for (const auto& c : cases) {
    ozmIgnore ign;
    ign.addFile("a.log\n" + std::string(c.longLine, 'x') + "\nb.log\n");
    EXPECT_EQ(ign.pats.size(), c.wantPats) << c.longLine;
  }
}

TEST(IgnoreFile, MatchPaths) {
  ozmIgnore ign;
  // One set serves all rows. "build/" fits a directory at any depth, "/out/" only one at the root,
  // and the malformed "[bad" is harmless to its neighbours.
  ign.addFile("*.log\nbuild/\n/dist\ndocs/*.md\n/out/\n**/tmp\n[bad\n");
  struct Case {
    std::string_view path;
    bool isDir, want;
  };
  const Case cases[] = {
      {"a.log", false, true},     {"x/y/a.log", false, true},    {"build", true, true},
      {"src/build", true, true},  {"build", false, false},  // a file named build
      {"dist", false, true},      {"dist", true, true},          {"src/dist", true, false},
      {"docs/a.md", false, true}, {"docs/x/a.md", false, false}, {"src/docs/a.md", false, false},
      {"out", true, true},        {"src/out", true, false},      {"tmp", false, true},
      {"a/b/tmp", true, true},    {"index.html", false, false},  {"[bad", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ign.match(c.path, c.isDir), c.want) << c.path << (c.isDir ? " (dir)" : "");
  }
}

TEST(IgnoreFile, ReadsOzmignoreThenGitignore) {
  TempDir tmp;
  writeFile(tmp / ".ozmignore", "first\n");
  // The carriage return must not end up in "second", and "third" must count although no line feed
  // closes it.
  writeFile(tmp / ".gitignore", "second\r\nthird");
  ozmIgnore ign = ozmReadIgnore(tmp.path());
  ASSERT_EQ(ign.pats.size(), 3u);
  EXPECT_EQ(ign.pats[0].glob, "first");
  EXPECT_EQ(ign.pats[1].glob, "second");
  EXPECT_EQ(ign.pats[2].glob, "third");

  // Missing files, and a folder where a file is expected, contribute nothing.
  TempDir other;
  fs::create_directory(other / ".gitignore");
  EXPECT_TRUE(ozmReadIgnore(other.path()).pats.empty());
  // Sub-folders' ignore files do not count.
  writeFile(other / "sub" / ".ozmignore", "x\n");
  EXPECT_TRUE(ozmReadIgnore(other.path()).pats.empty());
}

}  // namespace
}  // namespace ozcli
