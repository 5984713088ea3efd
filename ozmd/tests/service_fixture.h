#pragma once
// The service driven in-process, as the tests of its API, sites and agents set it up: over
// a data folder of its own, answering as a real one on port 8780 would. A test changes
// config_ (useClock() for a clock of its own) before open().
//
// Also the requests that go through every route of a real table, and the agents' own
// database for the tests of one agent module.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.h"
#include "process.h"
#include "sites/service.h"

namespace ozmd_testing {

inline constexpr int kPort = 8780;
inline const std::string kApiHost = "127.0.0.1:8780";

// The Host of a request to an app's or agent's own address.
inline std::string hostOf(const std::string& app) {
  return app + ".localhost:" + std::to_string(kPort);
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();

  // (Re)opens service_ over dir_ with config_; a failure is fatal.
  void open();
  // The service's clock becomes clock_, starting at start (Unix seconds).
  void useClock(int64_t start);

  // The request as the HTTP server hands it over (the query taken off target, the token
  // as a bearer), answered by the service.
  ozmd::Response call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& bearer = "",
                      const std::string& host = kApiHost);
  static ozmd::json parsed(const ozmd::Response& r);

  struct Agent {
    std::string name, password, token;
  };
  // Makes an agent (kind harness, no files) through the API.
  Agent makeAgent(const std::string& name);

  testing_support::TempDir dir_;
  ozmd::Config config_;
  std::atomic<int64_t> clock_{0};
  std::unique_ptr<ozmd::Service> service_;
};

// "METHOD SHAPE": how the tests name a route of a table.
std::string routeName(const ozmd::Route<ozmd::NoHandler>& route);

// A path that fits shape, each capture ("{name}", "{name?}", "{name*}") given the value
// of its name; a capture without one fails the test.
std::string pathOf(std::string_view shape, const std::map<std::string, std::string>& values);

// A request to every route of the agent API, its captures filled with sample ids and the
// query it reads added, and one to a path the table does not have (last).
struct Probe {
  std::string method, path;
};
std::vector<Probe> agentProbes();

// Opens dir/ozmd.db with every table and two agents, zed and other, made at created; a
// failure is fatal.
void openAgentsDb(const std::filesystem::path& dir, int64_t created, std::unique_ptr<ozmd::Db>& db);

}  // namespace ozmd_testing
