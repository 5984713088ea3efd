/*
 * Runs a real ozmd as a child process and talks to it over HTTP or through the command-line tools.
 * start() assembles the command line, launches it and learns the port from its log; addresses and
 * clients are then built from that port, so they are of use only after a start. Each start brings
 * a new port, which is why the fixture copies the API address again after starting or restarting.
 * The data folder outlives single runs, so a restart finds the earlier state.
 */
#include "running_ozmd.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace testing_support {
namespace fs = std::filesystem;
using nlohmann::json;

fs::path ozmdBinary() { return fs::path(OZM_BUILD_DIR) / "ozmd"; }

// data_ is read from own_, so own_ must stay declared first. child_ is declared after both, so the
// process is killed before its folder is removed.
RunningOzmd::RunningOzmd() : own_(std::make_unique<TempDir>()), data_(own_->path()) {}

RunningOzmd::RunningOzmd(fs::path data) : data_(std::move(data)) {}

void RunningOzmd::start(OzmdOptions opt) {
  if (running()) stop();
  // Kept for restart(), which passes a copy of these same options back in.
  options_ = std::move(opt);
  std::vector<std::string> argv = {ozmdBinary().string(), "--listen", "127.0.0.1:0", "--data",
                                   data_.string()};
  argv.insert(argv.end(), options_.flags.begin(), options_.flags.end());
  // The wrapper goes before the binary: {"env", "A=1"} gives "env A=1 .../ozmd --listen ...". The
  // child's pid is then the wrapper's, unless it replaces itself with ozmd.
  argv.insert(argv.begin(), options_.wrapper.begin(), options_.wrapper.end());
  RunOptions run;
  run.env = options_.env;
  child_ = std::make_unique<Child>(argv, run);
  // The service prints its address once it listens; waiting for that line is all the
  // start-up there is.
  port_ = listeningPort(*child_);
  // A failed assertion returns from start() only; the caller carries on with port_ at 0 unless it
  // checks.
  ASSERT_GT(port_, 0) << child_->output();
}

// child_ is kept after the stop, so output() can still read the log.
int RunningOzmd::stop(int sig) { return child_ ? child_->stop(sig) : -1; }

void RunningOzmd::kill() {
  // The child's output goes with it; a crash leaves nothing worth reading.
  child_.reset();
}

// The pid is cleared by stop() alone, so a process that ended by itself still counts as running
// until then.
bool RunningOzmd::running() const { return child_ && child_->pid() > 0; }

std::string RunningOzmd::api() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string RunningOzmd::host(const std::string& app) const {
  return app + ".localhost:" + std::to_string(port_);
}

std::string RunningOzmd::appURL(const std::string& app) const { return "http://" + host(app); }

std::string RunningOzmd::output() const { return child_ ? child_->output() : ""; }

httplib::Client RunningOzmd::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  return c;
}

httplib::Result RunningOzmd::request(const std::string& app, const std::string& method,
                                     const std::string& path, const std::string& body,
                                     const std::string& bearer,
                                     const httplib::Headers& extra) const {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = {{"Host", host(app)}};
  if (!bearer.empty()) req.headers.emplace("Authorization", "Bearer " + bearer);
  // This adds headers without replacing any, so a name set above would be sent twice.
  for (const auto& kv : extra) req.headers.insert(kv);
  req.body = body;
  // Checked after the extras are in, so a type given there wins.
  if (!body.empty() && !req.has_header("Content-Type")) {
    req.set_header("Content-Type", "application/json");
  }
  return client().send(req);
}

std::string RunningOzmd::makeAgent(const std::string& name) const {
  json body = {{"name", name}, {"kind", "harness"}, {"source", {{"files", json::object()}}}};
  auto r = client().Post("/v0.1/deploy", body.dump(), "application/json");
  // EXPECT is used because ASSERT can't return from a function with a result; the next line does
  // the leaving.
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  if (!r || r->status != 200) return "";
  // With exceptions off, text that isn't JSON becomes a discarded value, fails is_object() and
  // ends as "".
  json answer = json::parse(r->body, nullptr, false);
  return answer.is_object() && answer["harness"].is_object()
             ? answer["harness"].value("password", "")
             : "";
}

void OzmdTest::startOzmd(OzmdOptions opt) {
  ozmd_.start(std::move(opt));
  api_ = ozmd_.api();
}

void OzmdTest::restartOzmd() {
  ozmd_.restart();
  api_ = ozmd_.api();
}

std::string OzmdTest::deployAgent(const std::string& name) {
  RunResult r = ozm({"deploy", "--kind", "harness", "--name", name, "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  json answer = json::parse(r.out, nullptr, false);
  std::string password = answer.is_object() && answer["harness"].is_object()
                             ? answer["harness"].value("password", "")
                             : "";
  EXPECT_FALSE(password.empty()) << r.out;
  // Registered only when there is one, right after it is first seen, so later checks know it.
  if (!password.empty()) canary(password);
  return password;
}

std::string OzmdTest::deployApp(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "deploy");
  RunResult r = ozm(args, {.cwd = dir});
  EXPECT_EQ(r.code, 0) << r.err;
  // The id comes from the file the tool leaves in the deployed folder, without its final newlines.
  // A missing file gives "".
  std::string id = readFile(cli_.work() / dir / ".ozm" / "app");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

std::string OzmdTest::deployStarter(const std::string& dir, const std::string& runtime) {
  // An empty dir adds no argument, so init and deployApp() both work in the work folder. A runtime
  // "python" becomes "--python".
  std::vector<std::string> init = {"init"};
  if (!dir.empty()) init.push_back(dir);
  if (!runtime.empty()) init.push_back("--" + runtime);
  EXPECT_EQ(ozm(init).code, 0);
  return deployApp(dir);
}

std::string OzmdTest::zorbuUntil(const std::vector<std::string>& args, const std::string& text) {
  std::string out;
  // The limit is checked between runs, not during one. If text never appears the last output is
  // returned, so the caller must still check it.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    out = zorbu(args).out;
    if (out.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

}  // namespace testing_support
