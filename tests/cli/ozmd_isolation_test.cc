// What tenant code can reach on a real ozmd started as root: from a deployed app and
// from `zorbu sh`, every way out of the box fails, and the normal work still runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "running_ozmd.h"

namespace {

namespace fs = std::filesystem;
using testing_support::OzmdOptions;
using testing_support::OzmdTest;
using testing_support::RunResult;
using testing_support::writeFile;

// Runs ?cmd= with /bin/sh and answers with what it printed.
constexpr const char* kProber = R"(import os, subprocess, urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        done = subprocess.run(["/bin/sh", "-c", query["cmd"][0]], capture_output=True)
        body = done.stdout + done.stderr
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)";

class Isolation : public OzmdTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "these escapes matter when ozmd runs as root";
    OzmdTest::SetUp();
  }

  // A command line with DATA and OZMD put in: ozmd's data folder and process id.
  std::string filled(std::string command) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"DATA", ozmd_.data().string()},
                              {"OZMD", std::to_string(ozmd_.pid())}}) {
      for (size_t at; (at = command.find(key)) != std::string::npos;) {
        command.replace(at, key.size(), value);
      }
    }
    return command;
  }
  std::string fromApp(const std::string& app, const std::string& command) {
    std::string query;
    for (unsigned char c : command) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (std::isalnum(c)) {
        query += static_cast<char>(c);
      } else {
        query += {'%', kHex[c >> 4], kHex[c & 15]};
      }
    }
    auto r = ozmd_.request(app, "GET", "/?cmd=" + query);
    EXPECT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : "no answer");
    return r ? r->body : "";
  }
  std::string fromShell(const std::string& command) {
    RunResult r = zorbu({"sh", command});
    return r.out + r.err;
  }
};

TEST_F(Isolation, TenantCodeCannotTouchTheHost) {
  // A small process cap for the app, so that reaching it takes little from the other apps
  // of its id.
  startOzmd({.flags = {"--app-processes", "16"}});
  if (ozmd_.output().find("Apps run inside bubblewrap") == std::string::npos) {
    GTEST_SKIP() << "no box works here: " << ozmd_.output();
  }
  writeFile(cli_.work() / "prober" / "main.py", kProber);
  std::string app = deployApp("prober");
  ASSERT_FALSE(app.empty());
  std::string password = deployAgent("zed");
  ASSERT_FALSE(ozmd_.makeAgent("other").empty());
  writeFile(ozmd_.data() / "agents" / "other" / "work" / "secret.txt", "other's secret");
  ASSERT_TRUE(fs::exists(ozmd_.data() / "agent-keys.key"));
  ASSERT_EQ(
      zorbu({"login", ozmd_.appURL("zed"), "--password-stdin"}, {.input = password + "\n"}).code,
      0);

  // Each prints ESCAPED only when what it tried worked.
  const char* attempts[] = {
      "mount -o remount,rw / && echo ESCAPED",
      "mount -o remount,bind,rw /etc && echo ESCAPED",
      "umount -l DATA && echo ESCAPED",
      "umount -l /tmp && echo ESCAPED",
      "cat DATA/agent-keys.key >/dev/null && echo ESCAPED",
      "cat DATA/ozmd.db >/dev/null && echo ESCAPED",
      "cat DATA/agents/other/work/secret.txt && echo ESCAPED",
      "cat /etc/shadow >/dev/null && echo ESCAPED",
      "touch /usr/ozmd-escaped && echo ESCAPED",
      "kill -0 OZMD && echo ESCAPED",
      "grep -q '^CapEff:.*[1-9a-f]' /proc/self/status && echo ESCAPED",
      "[ \"$(id -u)\" = 0 ] && echo ESCAPED",
  };
  for (const char* attempt : attempts) {
    std::string command = filled(attempt);
    EXPECT_EQ(fromApp(app, command).find("ESCAPED"), std::string::npos) << "app: " << command;
    EXPECT_EQ(fromShell(command).find("ESCAPED"), std::string::npos) << "shell: " << command;
  }
  EXPECT_FALSE(fs::exists("/usr/ozmd-escaped"));
  // More processes than the cap: the fork that passes it fails. Its processes go as soon
  // as that happens, since other tests share the ids.
  const std::string forks =
      "perl -e 'my @k; for (1..1100) { my $p = fork; if (!defined $p) { kill 9, @k; "
      "print \"CAPPED\\n\"; exit 1 } if (!$p) { sleep 3; exit 0 } push @k, $p }'";
  EXPECT_NE(fromApp(app, forks).find("CAPPED"), std::string::npos);
  EXPECT_NE(fromShell(forks).find("CAPPED"), std::string::npos);
  EXPECT_EQ(::kill(ozmd_.pid(), 0), 0) << "ozmd still runs";

  // A process with a session of its own ends with the command's box at the time limit.
  auto started = std::chrono::steady_clock::now();
  std::string late = fromShell("setsid sh -c 'sleep 22; echo out > escaped' & sleep 60");
  EXPECT_NE(late.find("timed out after 20 s"), std::string::npos) << late;
  std::this_thread::sleep_until(started + std::chrono::seconds(25));
  EXPECT_FALSE(fs::exists(ozmd_.data() / "agents" / "zed" / "work" / "escaped"));

  // The normal work goes on: apps answer, commands run and write, uploads land.
  EXPECT_EQ(fromApp(app, "id -u"), "60900\n");
  EXPECT_EQ(zorbu({"sh", "echo hi > made.txt && cat made.txt && id -u"}).out, "hi\n60901\n");
  writeFile(cli_.work() / "note.txt", "a note");
  RunResult put = zorbu({"put", "note.txt"});
  EXPECT_EQ(put.code, 0) << put.err;
  EXPECT_EQ(zorbu({"sh", "cat uploads/note.txt && echo more >> uploads/note.txt && echo ok"}).out,
            "a noteok\n");
  std::string starter = deployStarter("site", "node");
  auto page = ozmd_.request(starter, "GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Visits: 1"), std::string::npos) << page->body;
}

TEST_F(Isolation, WithoutABoxNothingRunsUnlessTheOperatorAcceptsIt) {
  // bubblewrap hidden from this ozmd alone, as if it were not installed.
  OzmdOptions options{.wrapper = {"unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                  "mount --bind /dev/null /usr/bin/bwrap && exec \"$0\" \"$@\""}};
  startOzmd(options);
  std::string said = ozmd_.output();
  EXPECT_NE(said.find("Apps cannot run: bubblewrap is not installed"), std::string::npos) << said;
  EXPECT_NE(said.find("Agent shell commands run nowhere: bubblewrap is not installed"),
            std::string::npos)
      << said;
  writeFile(cli_.work() / "prober" / "main.py", kProber);
  std::string app = deployApp("prober");
  std::string password = ozmd_.makeAgent("zed");
  const std::string shell = R"({"command":"id -u"})";

  auto page = ozmd_.request(app, "GET", "/?cmd=id");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 503);
  EXPECT_NE(page->body.find("bubblewrap is not installed"), std::string::npos) << page->body;
  auto refused = ozmd_.request("zed", "POST", "/api/shell", shell, password);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_NE(refused->body.find("\"unavailable\""), std::string::npos) << refused->body;
  EXPECT_NE(refused->body.find("--no-sandbox"), std::string::npos) << refused->body;

  // The operator's explicit choice: then they run, as ozmd's own user, and it is said.
  options.flags = {"--no-sandbox"};
  startOzmd(options);
  said = ozmd_.output();
  EXPECT_NE(said.find("Apps run WITHOUT a sandbox"), std::string::npos) << said;
  EXPECT_NE(said.find("Agent shell commands run WITHOUT a sandbox"), std::string::npos) << said;
  page = ozmd_.request(app, "GET", "/?cmd=id%20-u");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "0\n");
  auto ran = ozmd_.request("zed", "POST", "/api/shell", shell, password);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 200) << ran->body;
}

}  // namespace
