// The starter apps that `ozm init` writes really run: each server is started from the
// files under texts/starters and spoken to over HTTP.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using namespace std::chrono_literals;

fs::path starterDir(const std::string& flavour) {
  return fs::path(OZM_SOURCE_DIR) / "texts" / "starters" / flavour;
}

// Waits until the server answers anything at all; probes a path other than "/" so that
// no visit is counted.
bool waitUntilUp(httplib::Client& cli) {
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cli.Get("/probe")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// GET "/" must answer the page with the given visit count.
void expectVisits(httplib::Client& cli, int n) {
  auto res = cli.Get("/");
  ASSERT_TRUE(res) << "no answer for GET /";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(res->body.find("Hello from OZM"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("Visits: " + std::to_string(n) + "<"), std::string::npos) << res->body;
}

struct Server {
  ts::TempDir dir;
  int port = ts::freePort();
  fs::path db = dir / "data" / "visits.db";
  std::unique_ptr<ts::Child> child;
  std::unique_ptr<httplib::Client> cli;

  Server(const std::string& flavour, const std::vector<std::string>& argv) {
    fs::copy(starterDir(flavour), dir.path(), fs::copy_options::recursive);
    fs::create_directories(db.parent_path());
    ts::RunOptions opt;
    opt.cwd = dir.path();
    opt.env["PORT"] = std::to_string(port);
    opt.env["DATABASE_PATH"] = db.string();
    child = std::make_unique<ts::Child>(argv, opt);
    cli = std::make_unique<httplib::Client>("127.0.0.1", port);
    cli->set_connection_timeout(1s);
    cli->set_read_timeout(10s);
  }
};

TEST(StarterApps, PythonCountsVisitsInSqliteAndAnswersOptions) {
  if (!ts::findInPath("python3")) GTEST_SKIP() << "python3 not found";
  Server s("python", {"python3", "main.py"});
  ASSERT_TRUE(waitUntilUp(*s.cli)) << "server did not come up:\n" << s.child->output();
  EXPECT_NE(s.child->output().find("listening on " + std::to_string(s.port)), std::string::npos)
      << s.child->output();

  expectVisits(*s.cli, 1);
  expectVisits(*s.cli, 2);

  auto other = s.cli->Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // The hosting service checks with OPTIONS that the server is up.
  auto options = s.cli->Options("/");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->body, "");

  EXPECT_TRUE(fs::exists(s.db));
}

TEST(StarterApps, NodeCountsVisitsWithOrWithoutSqlite) {
  if (!ts::findInPath("node")) GTEST_SKIP() << "node not found";
  // Node before 22 (and 22 without the flag) has no built-in SQLite module.
  bool hasSqlite = ts::run({"node", "-e", "require('node:sqlite')"}).code == 0;

  Server s("node", {"node", "server.js"});
  ASSERT_TRUE(waitUntilUp(*s.cli)) << "server did not come up:\n" << s.child->output();
  std::string out = s.child->output();
  EXPECT_NE(out.find("listening on " + std::to_string(s.port)), std::string::npos) << out;

  expectVisits(*s.cli, 1);
  expectVisits(*s.cli, 2);

  auto other = s.cli->Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "not found");

  if (hasSqlite) {
    EXPECT_TRUE(fs::exists(s.db));
  } else {
    EXPECT_NE(out.find("SQLite not available, counting in memory: "), std::string::npos) << out;
  }
}

TEST(StarterApps, NodePackageJsonHasExactlyNameAndPrivateAndMain) {
  std::string text = ts::readFile(starterDir("node") / "package.json");
  auto pkg = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(pkg.is_object());
  EXPECT_EQ(pkg.size(), 3u);
  EXPECT_EQ(pkg.value("name", ""), "ozm-app");
  EXPECT_EQ(pkg.value("private", false), true);
  EXPECT_EQ(pkg.value("main", ""), "server.js");
  // Two blanks of indentation and a final line feed, in the order name, private, main.
  EXPECT_EQ(text, pkg.dump(2) + "\n");
}

}  // namespace
