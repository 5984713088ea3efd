// init, skill and version as a user runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "golden.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliTest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

using Init = CliTest;
using Skill = CliTest;

// Reads the expected text from the source tree at run time, so editing a starter needs no change
// here; only its file names are spelled out in the tests.
std::string starter(const std::string& rel) {
  return readFile(fs::path(OZM_SOURCE_DIR) / "texts" / "starters" / rel);
}

// Sorted because directory_iterator promises no order. Only direct entries are listed, so a
// subfolder counts as one name, and a folder that does not exist throws.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Init, StaticStarterInTheCurrentFolder) {
  RunResult r = ozm({"init"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote a static starter: index.html\n");
  EXPECT_EQ(r.err, "Next: ozm deploy\n");
  // Comparing the whole listing, not just one file's presence, also catches anything extra that
  // init leaves behind.
  EXPECT_EQ(listing(cli_.work()), std::vector<std::string>{"index.html"});
  EXPECT_EQ(readFile(cli_.work() / "index.html"), starter("static/index.html"));
  struct stat st;
  // Asserted, since st holds nothing usable when stat fails.
  ASSERT_EQ(stat((cli_.work() / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Init, FlavoursAndFolders) {
  // The rows fix these choices: options may stand before or after the folder, --node wins when
  // --python is given too, a nested a/b is created, and -q drops the "Next" line on stderr but
  // keeps the result on stdout.
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> files;
    std::string out, err;
  } cases[] = {
      {{"init", "app", "--node"},
       "app",
       {"package.json", "server.js"},
       "Wrote a node starter: package.json, server.js\n",
       "Next: cd app && ozm deploy\n"},
      {{"init", "--node", "--python", "a/b"},
       "a/b",
       {"package.json", "server.js"},
       "Wrote a node starter: package.json, server.js\n",
       "Next: cd a/b && ozm deploy\n"},
      {{"init", "--python", "py"},
       "py",
       {"main.py", "requirements.txt"},
       "Wrote a python starter: main.py, requirements.txt\n",
       "Next: cd py && ozm deploy\n"},
      {{"init", "--static", "-q"}, ".", {"index.html"}, "Wrote a static starter: index.html\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "case" + std::to_string(++n);  // a fresh one each
    // The command runs inside the case's folder, so c.dir is resolved from there; "." in the last
    // row lists that folder itself.
    RunResult r = ozm(c.args, {.cwd = folder});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listing(cli_.work() / folder / c.dir), c.files);
  }
}

TEST_F(Init, JsonResult) {
  RunResult r = ozm({"init", "site", "--python", "--json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // Compared as raw text: parsing would hide the indent, the key order and the final newline.
  EXPECT_EQ(r.out,
            "{\n  \"dir\": \"site\",\n  \"files\": [\n    \"main.py\",\n    \"requirements.txt\"\n"
            "  ],\n  \"ok\": true,\n  \"runtime\": \"python\"\n}\n");
}

TEST_F(Init, RefusesToOverwriteWithoutForce) {
  writeFile(cli_.work() / "index.html", "mine");
  writeFile(cli_.work() / "site" / "index.html", "mine");
  // Only one of the two python files exists, so an init that checked and wrote file by file could
  // leave main.py behind.
  writeFile(cli_.work() / "py" / "requirements.txt", "mine");

  // "./site/" must be reported as "site/index.html": the message shows the tidied path, not the
  // argument.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"init"}, "index.html"},
      {{"init", "site"}, "site/index.html"},
      {{"init", "./site/"}, "site/index.html"},
      {{"init", "py", "--python"}, "py/requirements.txt"},
  };
  for (const auto& c : cases) {
    RunResult r = ozm(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + c.named +
                         " already exists\nhint: use an empty folder, or --force to overwrite\n");
  }
  // Nothing was written, not even the files that did not exist.
  EXPECT_FALSE(fs::exists(cli_.work() / "py" / "main.py"));
  EXPECT_EQ(readFile(cli_.work() / "index.html"), "mine");

  RunResult forced = ozm({"init", "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_EQ(readFile(cli_.work() / "index.html"), starter("static/index.html"));
}

TEST_F(Init, NodeOverStaticKeepsTheOldPage) {
  ASSERT_EQ(ozm({"init"}).code, 0);
  // Passes without --force because index.html is not one of the node starter's files.
  ASSERT_EQ(ozm({"init", "--node"}).code, 0);
  EXPECT_EQ(listing(cli_.work()),
            (std::vector<std::string>{"index.html", "package.json", "server.js"}));
}

TEST_F(Init, FolderThatCannotBeCreated) {
  // A regular file stands where a folder is needed, so the failure is reported for "file", the
  // parent, not for "file/sub".
  writeFile(cli_.work() / "file", "x");
  RunResult r = ozm({"init", "file/sub"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: mkdir file: not a directory\nhint: see `ozm help init`\n");
}

TEST_F(Skill, TextAndJson) {
  RunResult text = ozm({"skill"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(testing_support::compareGolden("ozm_skill.md", text.out), "");
  // Checked apart from the golden file, which would match happily if it had been saved with a
  // placeholder in it.
  EXPECT_EQ(text.out.find("{{"), std::string::npos) << "placeholder left in the skill text";
  EXPECT_NE(text.out.find(OZM_TEST_DOMAIN), std::string::npos);

  RunResult j = ozm({"skill", "--json"});
  EXPECT_EQ(j.code, 0);
  auto obj = nlohmann::json::parse(j.out);
  EXPECT_EQ(obj, (nlohmann::json{{"name", "ozm"}, {"skill", text.out}}));
  // rfind with position 0 is a "starts with" test; it pins the raw layout, which the parsed
  // comparison above cannot see.
  EXPECT_EQ(j.out.rfind("{\n  \"name\": \"ozm\",\n  \"skill\": \"---\\nname: ozm\\n", 0), 0u);
}

}  // namespace
