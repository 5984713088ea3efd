// The app runner on its own: a real process per app, leased for requests.
#include "apps/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "process.h"
#include "running_ozmd.h"

namespace {

const std::string kApp = std::string(R"(import os
from http.server import BaseHTTPRequestHandler, HTTPServer

)") + testing_support::kPythonOkHandler +
                         R"(
HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)";

TEST(Runner, ALeaseTakenAgainIsReleasedFirst) {
  testing_support::TempDir tmp;
  ozmd::RunnerConfig cfg;
  cfg.root = tmp.path() / "apps";
  cfg.sandbox = false;
  ozmd::Runner runner(
      cfg,
      [](const std::string& app, ozmd::RunSpec& spec, std::string&) {
        spec.app = app;
        spec.version = 1;
        spec.runtime = "python";
        spec.files = {{"main.py", kApp}};
        return true;
      },
      [](const std::string&, std::vector<ozmd::AppLogLine>) {});
  ozmd::Runner::Lease lease;
  std::string why;
  ozmd::AppDown down{};
  ASSERT_TRUE(runner.acquire("one", lease, why, down)) << why;
  // A held lease given again: it is let go, never waited for under the runner's lock.
  auto again = std::async(std::launch::async, [&] {
    std::string why2;
    ozmd::AppDown down2{};
    return runner.acquire("one", lease, why2, down2);
  });
  ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_GT(lease.port(), 0);
  lease.release();
  runner.stopAll();
}

}  // namespace
