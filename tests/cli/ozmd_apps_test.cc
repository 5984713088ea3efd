// Node and Python apps run by a real ozmd, deployed with the real deploy tool: the
// starters from `ozm init`, apps that fail in the usual ways, and the proxy's handling of
// bodies and headers. Each test starts its own service and checks that no process of an
// app outlives its deletion or the service.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "raw_client.h"
#include "running_ozmd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::OzmdTest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

// In ozmd's own environment: no app may see it.
const std::string kHostSecret = "ozmd-host-secret-Zx81pQ";
// An env value set through `ozm env`: the app sees it, no output shows it.
const std::string kEnvSecret = "app-env-secret-Wm27cR";

// Polls until done() holds, for at most a minute; false when it never did.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Processes whose process group is pgid.
std::vector<int> groupMembers(int pgid) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = readFile(e.path() / "stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z') {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// Processes working in a folder under dir.
std::vector<int> workingUnder(const fs::path& dir) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    if (!ec && cwd.string().rfind(dir.string(), 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

std::string environOf(int pid) {
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  return env;
}

std::string commOf(int pid) {
  std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool nodeHasSQLite() {
  RunResult r = testing_support::run({"node", "-e", "require('node:sqlite')"});
  return r.code == 0;
}

int visits(const std::string& page) {
  size_t at = page.find("Visits: ");
  return at == std::string::npos ? -1 : std::atoi(page.c_str() + at + 8);
}

class OzmdApps : public OzmdTest {
 protected:
  OzmdApps() {
    canary(kHostSecret, Kept::Never);
    canary(kEnvSecret, Kept::Never);
  }

  void TearDown() override {
    if (ozmd_.running()) stopOzmd();
  }

  // ozmd with a secret in its own environment, which no app may see.
  void startOzmd(std::vector<std::string> flags = {}) {
    OzmdTest::startOzmd({.flags = std::move(flags), .env = {{"OZMD_SECRET", kHostSecret}}});
  }

  // Stops the service as an operator would and checks how it ended.
  void stopOzmd() {
    std::string log = ozmd_.output();
    EXPECT_EQ(ozmd_.stop(SIGTERM), 0) << log;
    expectClean(log);
  }

  fs::path appsDir() const { return ozmd_.data() / "apps"; }

  json status(const std::string& app) {
    RunResult r = ozm({"status", "--app", app, "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
  // The process document's member, or null.
  json process(const std::string& app, const std::string& key) {
    json s = status(app);
    return s.is_object() && s["process"].is_object() && s["process"].contains(key)
               ? s["process"][key]
               : json();
  }

  httplib::Result get(const std::string& app, const std::string& path) {
    return ozmd_.request(app, "GET", path);
  }
  static int code(const httplib::Result& r) { return r ? r->status : -1; }

  // The app's own process (node or python3) in the group that ozmd started.
  int appProcess(int pgid) {
    for (int pid : groupMembers(pgid)) {
      std::string comm = commOf(pid);
      if (comm == "node" || comm.rfind("python", 0) == 0) return pid;
    }
    return 0;
  }

  // Deletes the app and waits until nothing of it runs any more.
  void deleteAndExpectGone(const std::string& app, const std::string& dir, int pgid) {
    ASSERT_GT(pgid, 0);
    EXPECT_FALSE(groupMembers(pgid).empty());
    ASSERT_EQ(ozm({"delete", "--yes"}, {.cwd = dir}).code, 0);
    EXPECT_TRUE(eventually([&] {
      return groupMembers(pgid).empty() && workingUnder(appsDir() / app).empty();
    })) << "left running: "
        << groupMembers(pgid).size();
    EXPECT_EQ(code(get(app, "/")), 404);
    EXPECT_TRUE(eventually([&] { return !fs::exists(appsDir() / app); }));
  }
};

class StarterRuns : public OzmdApps, public testing::WithParamInterface<std::string> {};

TEST_P(StarterRuns, CountsKeepsItsDataAcrossDeploysAndStopsWhenDeleted) {
  const std::string runtime = GetParam();
  startOzmd();
  std::string app = deployStarter("site", runtime);
  ASSERT_FALSE(app.empty());

  // The page answers and counts.
  auto first = get(app, "/");
  ASSERT_EQ(code(first), 200) << ozmd_.output();
  int before = visits(first->body);
  EXPECT_EQ(visits(get(app, "/")->body), before + 1);
  auto missing = get(app, "/nothing-here");
  EXPECT_EQ(code(missing), 404);
  // The starter's own page, not one of ozmd's.
  EXPECT_NE(missing->body.find(runtime == "node" ? "not found" : "Error code: 404"),
            std::string::npos)
      << missing->body;

  // The env value reaches the process's environment, and nothing of ozmd's does.
  RunResult set = ozm({"env", "set", "GREETING=-"}, {.input = kEnvSecret + "\n", .cwd = "site"});
  ASSERT_EQ(set.code, 0) << set.err;
  int pgid = 0;
  std::string env;
  ASSERT_TRUE(eventually([&] {
    json pid = process(app, "pid");
    pgid = pid.is_number() ? pid.get<int>() : 0;
    int proc = pgid > 0 ? appProcess(pgid) : 0;
    env = proc > 0 ? environOf(proc) : "";
    return env.find("GREETING=" + kEnvSecret + "\n") != std::string::npos;
  })) << env;
  EXPECT_EQ(env.find(kHostSecret), std::string::npos);
  EXPECT_EQ(env.find("OZMD_SECRET"), std::string::npos);
  EXPECT_NE(env.find("PORT="), std::string::npos);
  fs::path database = appsDir() / app / "data" / "app.db";
  EXPECT_NE(env.find("DATABASE_PATH=" + database.string() + "\n"), std::string::npos) << env;
  int counted = visits(get(app, "/")->body);

  // A second deploy while requests keep coming: none of them fails, and the new
  // process takes over. Paced below the log's line rate (the app logs each request), which
  // a fast machine would pass and make the status say so.
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::thread loop([&] {
    while (!stop) {
      (code(get(app, "/")) == 200 ? ok : failed)++;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::string again = deployApp("site");
  EXPECT_EQ(again, app);
  EXPECT_TRUE(eventually([&] { return process(app, "version") == 2 && ok > 20; }));
  int replaced = ok;
  EXPECT_TRUE(eventually([&] { return ok > replaced + 5; }));
  stop = true;
  loop.join();
  EXPECT_EQ(failed, 0) << ok << " answered";

  int after = visits(get(app, "/")->body);
  if (runtime == "python" || nodeHasSQLite()) {
    // The database survived the new version.
    EXPECT_GT(after, counted + ok - 1);
    EXPECT_TRUE(fs::exists(database));
  } else {
    // This node has no SQLite module: the starter says so and counts in memory.
    EXPECT_NE(ozm({"logs", "-n", "500"}, {.cwd = "site"}).out.find("SQLite not available"),
              std::string::npos);
  }

  // Rollback runs the old version again.
  ASSERT_EQ(ozm({"rollback", "1"}, {.cwd = "site"}).code, 0);
  EXPECT_TRUE(eventually([&] { return process(app, "version") == 1; }));
  EXPECT_EQ(code(get(app, "/")), 200);

  // The app's own output is in its log, next to ozmd's events.
  RunResult logs = ozm({"logs", "-n", "500"}, {.cwd = "site"});
  EXPECT_NE(logs.out.find("  listening on"), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find("  ozmd: starting version 2"), std::string::npos) << logs.out;
  RunResult events = ozm({"logs", "--type", "deploy"}, {.cwd = "site"});
  EXPECT_NE(events.out.find("  started v2\n"), std::string::npos) << events.out;

  RunResult text = ozm({"status"}, {.cwd = "site"});
  EXPECT_NE(text.out.find(app + ": running, " + runtime + ", version 1"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Process: awake"), std::string::npos);

  json pid = process(app, "pid");
  deleteAndExpectGone(app, "site", pid.is_number() ? pid.get<int>() : 0);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, StarterRuns, testing::Values("node", "python"));

TEST_F(OzmdApps, StoppingOzmdStopsEveryApp) {
  startOzmd();
  std::string app = deployStarter("site", "python");
  ASSERT_EQ(code(get(app, "/")), 200);
  json pid = process(app, "pid");
  ASSERT_TRUE(pid.is_number());
  int pgid = pid.get<int>();
  EXPECT_FALSE(groupMembers(pgid).empty());
  stopOzmd();
  EXPECT_TRUE(groupMembers(pgid).empty());
  EXPECT_TRUE(workingUnder(appsDir()).empty());

  // A new service wakes the app on its first request, with its data.
  startOzmd();
  auto page = get(app, "/");
  ASSERT_EQ(code(page), 200);
  EXPECT_EQ(visits(page->body), 2);
}

TEST_F(OzmdApps, WhatAnAppSaysAsOzmdStopsItReachesItsLogs) {
  startOzmd();
  // It takes its time to close down, as an app flushing its data would.
  writeFile(cli_.work() / "polite" / "main.py", std::string(R"(import os, signal, sys, time
from http.server import BaseHTTPRequestHandler, HTTPServer

def bye(*_):
    time.sleep(0.5)
    print("closing down", flush=True)
    sys.exit(0)

)") + testing_support::kPythonOkHandler + R"(
signal.signal(signal.SIGTERM, bye)
HTTPServer(("0.0.0.0", int(os.environ["PORT"])), Handler).serve_forever()
)");
  std::string app = deployApp("polite");
  ASSERT_EQ(code(get(app, "/")), 200);
  stopOzmd();
  startOzmd();
  RunResult logs = ozm({"logs", "-n", "500"}, {.cwd = "polite"});
  EXPECT_NE(logs.out.find("  closing down\n"), std::string::npos) << logs.out;
}

TEST_F(OzmdApps, IdleAppsSleepAndWakeOnTheNextRequest) {
  startOzmd({"--app-idle", "1"});
  std::string app = deployStarter("site", "python");
  ASSERT_EQ(visits(get(app, "/")->body), 1);
  json pid = process(app, "pid");
  ASSERT_TRUE(pid.is_number());
  EXPECT_TRUE(eventually([&] { return process(app, "state") == "asleep"; }));
  EXPECT_TRUE(groupMembers(pid.get<int>()).empty());
  EXPECT_NE(
      ozm({"status"}, {.cwd = "site"}).out.find("Process: asleep (wakes on the next request)"),
      std::string::npos);
  EXPECT_EQ(visits(get(app, "/")->body), 2);
  EXPECT_EQ(process(app, "state"), "running");
}

TEST_F(OzmdApps, FailingAppsSayWhyAndLeaveTheOthersAlone) {
  startOzmd({"--app-start-timeout", "3"});
  std::string healthy = deployStarter("healthy", "python");

  writeFile(cli_.work() / "quitter" / "main.py",
            "import sys\nprint('cannot go on', flush=True)\nsys.exit(3)\n");
  writeFile(cli_.work() / "sleeper" / "main.py",
            "import time\nprint('never listening', flush=True)\ntime.sleep(3600)\n");
  // Serves, and prints a megabyte a second besides.
  writeFile(cli_.work() / "flooder" / "main.py", std::string(R"(import os, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

)") + testing_support::kPythonOkHandler + R"(
def flood():
    line = "x" * 99 + "\n"
    while True:
        sys.stdout.write(line * 1000)
        time.sleep(0.1)

threading.Thread(target=flood, daemon=True).start()
ThreadingHTTPServer(("0.0.0.0", int(os.environ["PORT"])), Handler).serve_forever()
)");
  std::string quitter = deployApp("quitter");
  std::string sleeper = deployApp("sleeper");
  std::string flooder = deployApp("flooder");

  auto down = get(quitter, "/");
  EXPECT_EQ(code(down), 502);
  ASSERT_TRUE(down);
  EXPECT_NE(down->body.find(quitter + " is not answering"), std::string::npos) << down->body;
  EXPECT_NE(down->body.find("exited with code 3"), std::string::npos) << down->body;
  EXPECT_TRUE(eventually([&] {
    return status(quitter)["state"].get<std::string>().rfind("failed (version 1 exited with code 3",
                                                             0) == 0;
  })) << status(quitter).dump();
  EXPECT_NE(ozm({"logs"}, {.cwd = "quitter"}).out.find("  cannot go on\n"), std::string::npos);
  // It is tried again on a request once its back-off has passed, and counted.
  EXPECT_TRUE(eventually([&] {
    get(quitter, "/");
    return status(quitter)["state"].get<std::string>().find("(2 times in a row)") !=
           std::string::npos;
  })) << status(quitter).dump();

  EXPECT_EQ(code(get(sleeper, "/")), 502);
  EXPECT_TRUE(eventually([&] {
    return status(sleeper)["state"].get<std::string>().find("did not listen on PORT") !=
           std::string::npos;
  })) << status(sleeper).dump();
  EXPECT_TRUE(eventually([&] { return workingUnder(appsDir() / sleeper).empty(); }));

  EXPECT_EQ(code(get(flooder, "/")), 200);
  EXPECT_TRUE(eventually([&] {
    return status(flooder)["state"].get<std::string>().find("lines not kept") != std::string::npos;
  })) << status(flooder).dump();
  // While it floods, the service, the other apps and the flooder itself answer.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(code(get(healthy, "/")), 200);
    EXPECT_EQ(code(get(flooder, "/")), 200);
    EXPECT_EQ(ozm({"status"}, {.cwd = "healthy"}).code, 0);
  }
  json logs = json::parse(ozm({"logs", "-n", "500", "--json"}, {.cwd = "flooder"}).out);
  bool noted = false;
  for (const auto& line : logs["lines"]) {
    noted = noted || line.value("line", "").find("lines of output not kept") != std::string::npos;
  }
  EXPECT_TRUE(noted);
}

// An app that shows what reached it: bodies as sent (Content-Length or chunked), its
// request headers, and answers in each framing.
const char* kEchoApp = R"(import json, os
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data += self.rfile.read(size)
                self.rfile.readline()
        else:
            data = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(201)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("X-Seen-Type", self.headers.get("Content-Type", ""))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Set-Cookie", "a=1")
            self.send_header("Set-Cookie", "b=2")
            self.end_headers()
            for part in [b"one,", b"two,", b"three"]:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        if self.path.startswith("/fail/"):
            # An app's own error answers: a page, a challenge, a streamed JSON error.
            code = int(self.path[6:])
            self.send_response(code)
            if code == 401:
                self.send_header("WWW-Authenticate", 'Bearer realm="echo"')
            if code == 500:
                self.send_header("Content-Type", "application/json")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                body = b'{"oops":"the app failed"}'
                self.wfile.write(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
                return
            body = b"<h1>echo says %d</h1>" % code
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        if self.path == "/until-close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"all of it")
            self.close_connection = True
            return
        body = json.dumps({k.lower(): v for k, v in self.headers.items()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_HEAD = do_GET

ThreadingHTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)";

TEST_F(OzmdApps, ProxyPassesBodiesAndHeadersBothWays) {
  startOzmd();
  writeFile(cli_.work() / "echo" / "main.py", kEchoApp);
  std::string app = deployApp("echo");
  std::string host = ozmd_.host(app);
  httplib::Client c = ozmd_.client();
  httplib::Headers h{{"Host", host}};

  std::string big(1 << 20, '\0');
  std::mt19937 random(7);
  for (auto& ch : big) ch = static_cast<char>(random());
  auto echoed = c.Post("/echo", h, big, "application/octet-stream");
  ASSERT_EQ(code(echoed), 201);
  EXPECT_TRUE(echoed->body == big);

  // A form upload goes on as sent, not taken apart.
  const std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body\r\n--XyZ--\r\n";
  auto uploaded = c.Post("/echo", h, form, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(code(uploaded), 201);
  EXPECT_EQ(uploaded->body, form);
  EXPECT_EQ(uploaded->get_header_value("X-Seen-Type"), "multipart/form-data; boundary=XyZ");

  // A body of unknown length goes on chunked.
  size_t sent = 0;
  auto chunked = c.Post(
      "/echo", h,
      [&](size_t, httplib::DataSink& sink) {
        if (sent < 3) {
          std::string part = "part" + std::to_string(sent++) + ";";
          sink.write(part.data(), part.size());
        } else {
          sink.done();
        }
        return true;
      },
      "text/plain");
  ASSERT_EQ(code(chunked), 201);
  EXPECT_EQ(chunked->body, "part0;part1;part2;");

  auto parts = c.Get("/chunked", h);
  ASSERT_EQ(code(parts), 200);
  EXPECT_EQ(parts->body, "one,two,three");
  EXPECT_EQ(parts->get_header_value_count("Set-Cookie"), 2u);
  // The app's own error answers arrive as it sent them.
  struct Failure {
    std::string path, body, header, value;
  } failures[] = {
      {"/fail/404", "<h1>echo says 404</h1>", "Content-Type", "text/html"},
      {"/fail/401", "<h1>echo says 401</h1>", "WWW-Authenticate", "Bearer realm=\"echo\""},
      {"/fail/500", R"({"oops":"the app failed"})", "Content-Type", "application/json"},
  };
  for (const auto& f : failures) {
    auto r = c.Get(f.path, h);
    ASSERT_TRUE(r) << f.path;
    EXPECT_EQ(r->status, std::stoi(f.path.substr(6))) << f.path;
    EXPECT_EQ(r->body, f.body) << f.path;
    EXPECT_EQ(r->get_header_value(f.header), f.value) << f.path;
  }
  auto headOf404 = c.Head("/fail/404", h);
  ASSERT_EQ(code(headOf404), 404);
  EXPECT_EQ(headOf404->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(headOf404->get_header_value("Content-Length"), "22");
  auto whole = c.Get("/until-close", h);
  ASSERT_EQ(code(whole), 200);
  EXPECT_EQ(whole->body, "all of it");

  // The app learns who asked and for which host; what a client claims is replaced.
  httplib::Headers claimed = h;
  claimed.emplace("X-Forwarded-For", "203.0.113.9");
  claimed.emplace("X-Custom", "kept");
  auto seen = c.Get("/headers", claimed);
  ASSERT_EQ(code(seen), 200);
  json headers = json::parse(seen->body, nullptr, false);
  EXPECT_EQ(headers["x-forwarded-for"], "127.0.0.1") << seen->body;
  EXPECT_EQ(headers["x-forwarded-host"], host);
  EXPECT_EQ(headers["host"], host);
  EXPECT_EQ(headers["x-custom"], "kept");
  EXPECT_EQ(headers["forwarded"], "for=127.0.0.1;host=\"" + host + "\";proto=http");
  EXPECT_FALSE(headers.contains("remote_addr")) << seen->body;

  // Requests to the app are in its request log like any other.
  RunResult requests = ozm({"logs", "--type", "request", "-n", "500"}, {.cwd = "echo"});
  EXPECT_NE(requests.out.find("POST /echo 201"), std::string::npos) << requests.out;
  EXPECT_NE(requests.out.find("GET /headers 200"), std::string::npos);
}

// A Node app that answers WebSocket handshakes itself and echoes every frame.
const char* kWebSocketApp = R"(const http = require("http");
const crypto = require("crypto");
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/plain" });
  res.end("plain");
});
server.on("upgrade", (req, socket) => {
  const accept = crypto.createHash("sha1")
    .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
    .digest("base64");
  socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
    "Sec-WebSocket-Accept: " + accept + "\r\nX-Seen-For: " + req.headers["x-forwarded-for"] +
    "\r\n\r\n");
  let buf = Buffer.alloc(0);
  socket.on("data", (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 2) {
      const op = buf[0] & 0x0f;
      let len = buf[1] & 0x7f, at = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
      const mask = buf.subarray(at, at + 4);
      at += 4;
      if (buf.length < at + len) return;
      const payload = Buffer.from(buf.subarray(at, at + len));
      buf = buf.subarray(at + len);
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      if (op === 8) { socket.end(Buffer.from([0x88, 0])); return; }
      const head = payload.length < 126 ? Buffer.from([0x80 | op, payload.length])
        : Buffer.from([0x80 | op, 126, payload.length >> 8, payload.length & 255]);
      socket.write(Buffer.concat([head, payload]));
    }
  });
});
server.listen(Number(process.env.PORT), "127.0.0.1");
)";

// Node's own WebSocket client (undici's), sent to NAME.localhost: no resolver here needs to
// know that name, so its dispatcher looks every name up as loopback.
const char* kNodeWebSocketClient = R"(const [url, ...messages] = process.argv.slice(2);
fetch("http://127.0.0.1:1/").catch(() => {}).finally(() => {
  const Agent = globalThis[Symbol.for("undici.globalDispatcher.1")].constructor;
  const dispatcher = new Agent({ connect: { lookup: (host, opts, cb) => opts && opts.all
    ? cb(null, [{ address: "127.0.0.1", family: 4 }]) : cb(null, "127.0.0.1", 4) } });
  const ws = new WebSocket(url, { dispatcher });
  const heard = [];
  ws.onopen = () => messages.forEach((m) => ws.send(m));
  ws.onmessage = (e) => {
    heard.push(e.data);
    if (heard.length === messages.length) ws.close(1000, "done");
  };
  ws.onclose = (e) => { console.log(JSON.stringify({ heard, code: e.code })); };
  ws.onerror = () => { console.log(JSON.stringify({ error: true })); process.exit(1); };
});
)";

// A client frame (masked, as clients must) and the app's echo of it (unmasked).
std::string clientFrame(int op, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | op));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}
std::string echoFrame(int op, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | op));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  return f + payload;
}

// A WebSocket to an app goes through: the handshake with the forwarding headers, frames
// both ways, an open socket keeping the app awake past its idle limit, and the close.
TEST_F(OzmdApps, WebSocketsReachTheApp) {
  startOzmd({"--app-idle", "1"});
  writeFile(cli_.work() / "ws" / "package.json", R"({"name":"ws","main":"server.js"})");
  writeFile(cli_.work() / "ws" / "server.js", kWebSocketApp);
  std::string app = deployApp("ws");
  ASSERT_EQ(code(get(app, "/")), 200);

  auto socket = std::make_unique<testing_support::Raw>(ozmd_.port());
  auto& ws = *socket;
  ASSERT_TRUE(ws.send("GET /chat HTTP/1.1\r\nHost: " + ozmd_.host(app) +
                      "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n"));
  std::string head = ws.answer(true);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("X-Seen-For: 127.0.0.1\r\n"), std::string::npos) << head;

  const std::string longer(300, 'w');
  for (const std::string& message : {std::string("hello"), longer}) {
    ASSERT_TRUE(ws.send(clientFrame(1, message)));
    EXPECT_EQ(ws.bytes(echoFrame(1, message).size()), echoFrame(1, message));
  }
  // Open sockets are not requests under way: more of them than an app takes requests at
  // once (8) still leave it free to answer.
  std::vector<std::unique_ptr<testing_support::Raw>> more;
  for (int i = 0; i < 10; ++i) {
    more.push_back(std::make_unique<testing_support::Raw>(ozmd_.port()));
    ASSERT_TRUE(more.back()->send("GET /more HTTP/1.1\r\nHost: " + ozmd_.host(app) +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n"));
    std::string opened = more.back()->answer(true);
    ASSERT_TRUE(opened.starts_with("HTTP/1.1 101 ")) << i << ": " << opened;
  }
  EXPECT_EQ(code(get(app, "/")), 200);
  more.clear();

  // Past the idle limit with the socket open: the app still runs and echoes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(ws.send(clientFrame(1, "still here")));
  EXPECT_EQ(ws.bytes(echoFrame(1, "still here").size()), echoFrame(1, "still here"));

  ASSERT_TRUE(ws.send(clientFrame(8, "")));
  EXPECT_EQ(ws.bytes(2), std::string("\x88\x00", 2));
  EXPECT_TRUE(ws.closedByServer());

  // Node's own client: the handshake, masked frames of both sizes, and the close.
  writeFile(cli_.work() / "ws_client.js", kNodeWebSocketClient);
  RunResult node = testing_support::run(
      {"node", "--experimental-websocket", (cli_.work() / "ws_client.js").string(),
       "ws://" + ozmd_.host(app) + "/node", "hello from node", longer});
  ASSERT_EQ(node.code, 0) << node.out << node.err;
  EXPECT_EQ(json::parse(node.out), (json{{"heard", {"hello from node", longer}}, {"code", 1005}}))
      << node.out;
  socket.reset();
  RunResult requests = ozm({"logs", "--type", "request", "-n", "50"}, {.cwd = "ws"});
  EXPECT_NE(requests.out.find("GET /chat 101"), std::string::npos) << requests.out;
  // Closed, the socket no longer holds the app: it sleeps.
  EXPECT_TRUE(eventually([&] { return process(app, "state") == "asleep"; }));
}

}  // namespace
