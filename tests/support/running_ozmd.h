#pragma once
// A real ozmd for the tests that run the programs: on 127.0.0.1 at a port it picks
// itself, over a data folder of its own or a given one. OzmdTest is the program's
// fixture with the deploy tool pointed at it.
//
//   RunningOzmd ozmd;
//   ozmd.start({.flags = {"--app-idle", "1"}});
//   std::string password = ozmd.makeAgent("zed");
//   auto r = ozmd.request("zed", "GET", "/api/status", "", password);

#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "process.h"

namespace testing_support {

std::filesystem::path ozmdBinary();

// For hosted Python apps: a request handler class, Handler, that answers every GET with "ok".
inline constexpr const char* kPythonOkHandler = R"(class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *args):
        pass
)";

// How ozmd is started, besides its address and data folder.
struct OzmdOptions {
  std::vector<std::string> flags{};                         // after --listen and --data
  std::map<std::string, std::optional<std::string>> env{};  // over the test's own
  // A program (with its arguments) that runs ozmd's command line, as `env` or `unshare` do.
  std::vector<std::string> wrapper{};
};

class RunningOzmd {
 public:
  RunningOzmd();                                     // over a fresh folder, removed with it
  explicit RunningOzmd(std::filesystem::path data);  // over data, left in place
  RunningOzmd(const RunningOzmd&) = delete;
  RunningOzmd& operator=(const RunningOzmd&) = delete;

  // Starts ozmd (a running one is stopped first, as stop() does) and waits until it
  // says where it listens; a start that fails is a fatal failure, with its output.
  void start(OzmdOptions opt = {});
  // Starts it again with the options of the last start: the same data, a new port.
  void restart() { start(options_); }
  // An orderly stop by a signal; its exit code, -1 when it was not running.
  int stop(int sig = SIGTERM);
  // Ends it with SIGKILL, as a crash would: nothing is flushed on purpose.
  void kill();

  bool running() const;
  int port() const { return port_; }
  int pid() const { return child_ ? child_->pid() : -1; }
  std::string api() const;                           // http://127.0.0.1:PORT
  std::string host(const std::string& app) const;    // NAME.localhost:PORT
  std::string appURL(const std::string& app) const;  // http://NAME.localhost:PORT
  const std::filesystem::path& data() const { return data_; }
  // What it wrote to stdout and stderr in its latest run; "" before the first.
  std::string output() const;

  // A request to the own address of an app or agent, path sent as written, with a
  // bearer token when one is given; a body goes as JSON unless extra names its type.
  // The waits are bounded only against a hang.
  httplib::Result request(const std::string& app, const std::string& method,
                          const std::string& path, const std::string& body = "",
                          const std::string& bearer = "", const httplib::Headers& extra = {}) const;
  // A client for the API's address, bounded in the same way.
  httplib::Client client() const;

  // Makes an agent (kind harness, no files) through the API; its password, "" when the
  // deploy failed (a failure of the test).
  std::string makeAgent(const std::string& name) const;

 private:
  std::unique_ptr<TempDir> own_;
  std::filesystem::path data_;
  OzmdOptions options_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// The program run against a real ozmd: startOzmd() points OZM_API at it.
class OzmdTest : public CliTest {
 protected:
  void startOzmd(OzmdOptions opt = {});
  void restartOzmd();

  // Makes an agent with the real deploy tool; its password, shown once and so a
  // credential to the checks from then on. "" when the deploy failed (a failure).
  std::string deployAgent(const std::string& name);
  // Deploys the folder dir (under the work folder; "" is the work folder) with the real
  // deploy tool and the extra arguments; the app it is linked to, "" when it is not.
  std::string deployApp(const std::string& dir = "", std::vector<std::string> args = {});
  // Writes the starter of runtime (`ozm init`'s own choice when "") into dir and deploys
  // it as deployApp does.
  std::string deployStarter(const std::string& dir = "", const std::string& runtime = "");
  // Runs zorbu with args until its output holds text (20 s at most); that output.
  std::string zorbuUntil(const std::vector<std::string>& args, const std::string& text);

  RunningOzmd ozmd_;
};

}  // namespace testing_support
