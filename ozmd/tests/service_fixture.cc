/*
 * Drives a service in-process for tests: requests are built by hand and passed straight to its
 * handler, with no socket involved. A test calls open() before call() or makeAgent(), since both
 * go through the service that open() creates from the shared directory and config. The free
 * functions work without the fixture: they turn the agent's route table into concrete requests and
 * seed a database with two apps.
 */
#include "service_fixture.h"

#include "agent/host.h"
#include "cli/json_read.h"
#include "storage/schema.h"
#include "storage/store.h"

namespace ozmd_testing {

using ozmd::json;

ServiceTest::ServiceTest() {
  config_.base = "http://" + kApiHost;
  config_.port = kPort;
}

void ServiceTest::open() {
  std::string error;
  // The old service is destroyed before a new one opens the same directory, so the two never
  // overlap and a second open() acts as a restart on the same data.
  service_.reset();
  service_ = ozmd::Service::open(dir_.path(), config_, error);
  ASSERT_TRUE(service_) << error;
}

void ServiceTest::useClock(int64_t start) {
  clock_ = start;
  // The lambda captures this and reads clock_ on each call, so a test moves time by storing a new
  // value; the fixture must outlive any copy of it.
  config_.now = [this] { return clock_.load(); };
}

ozmd::Response ServiceTest::call(const std::string& method, const std::string& target,
                                 const std::string& body, const std::string& bearer,
                                 const std::string& host) {
  ozmd::Request r;
  r.method = method;
  r.host = host;
  r.body = body;
  if (!bearer.empty()) r.authorization = "Bearer " + bearer;
  // Splits the target without percent-decoding: "/x?a=1&b" gives path "/x", a = "1" and b = "".
  // With no '?', the whole target is the path.
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    for (size_t i = 0; i < query.size();) {
      size_t amp = query.find('&', i);
      std::string pair = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
      size_t eq = pair.find('=');
      r.query[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
      i = amp == std::string::npos ? query.size() : amp + 1;
    }
  }
  return service_->handle(r);
}

json ServiceTest::parsed(const ozmd::Response& r) {
  // A body that does not parse becomes a null JSON value instead of an error here.
  return ozcli::parseJSON(r.body).value_or(json());
}

ServiceTest::Agent ServiceTest::makeAgent(const std::string& name) {
  json body = {{"name", name}, {"kind", "harness"}, {"source", {{"files", json::object()}}}};
  ozmd::Response r = call("POST", "/v0.1/deploy", body.dump());
  // A fatal ASSERT needs a void function, so a failed deploy is only recorded and the reads below
  // still run.
  EXPECT_EQ(r.status, 200) << r.body;
  json a = parsed(r);
  return {name, a["harness"]["password"].get<std::string>(), a["deploy_token"].get<std::string>()};
}

std::string routeName(const ozmd::Route<ozmd::NoHandler>& route) {
  return std::string(route.method) + " " + std::string(route.shape);
}

// Fills each {name} from values: "/jobs/{job}/log" with job = "j_1" gives "/jobs/j_1/log". A
// missing value fails the test and leaves that segment empty.
std::string pathOf(std::string_view shape, const std::map<std::string, std::string>& values) {
  std::string path;
  for (size_t i = 0; i < shape.size();) {
    size_t open = shape.find('{', i);
    if (open == std::string_view::npos) {
      path += shape.substr(i);
      break;
    }
    size_t close = shape.find('}', open);
    path += shape.substr(i, open - i);
    std::string name(shape.substr(open + 1, close - open - 1));
    // The '?' or '*' marker belongs to the shape, not to the key looked up in values.
    if (name.ends_with('?') || name.ends_with('*')) name.pop_back();
    auto value = values.find(name);
    if (value == values.end()) {
      ADD_FAILURE() << "no value for {" << name << "} of " << shape;
    } else {
      path += value->second;
    }
    i = close + 1;
  }
  return path;
}

std::vector<Probe> agentProbes() {
  const std::map<std::string, std::string> ids = {
      {"job", "j_1"},        {"chat", "abc"}, {"task", "t_1"},
      {"path", "notes.txt"}, {"id", "s_x"},   {"name", "x"},
  };
  // The queries routes read, by route; each must be a route of the table.
  std::map<std::string, std::string> queries = {{"GET /api/history", "?session=abc"},
                                                {"GET /api/files", "?path=notes"}};
  std::vector<Probe> out;
  for (const auto& route : ozmd::agent::Host::routes()) {
    std::string path = pathOf(route.shape, ids);
    if (auto q = queries.find(routeName(route)); q != queries.end()) {
      path += q->second;
      // Matched entries are removed, so whatever remains after the loop names a route the table
      // lacks and is reported as a failure.
      queries.erase(q);
    }
    out.push_back({std::string(route.method), path});
  }
  for (const auto& [route, query] : queries) ADD_FAILURE() << route << " is no agent route";
  out.push_back({"GET", "/api/no-such-route"});
  return out;
}

void openAgentsDb(const std::filesystem::path& dir, int64_t created,
                  std::unique_ptr<ozmd::Db>& db) {
  std::string error;
  db = ozmd::Db::open(dir / "ozmd.db", error);
  // A failed ASSERT returns from this helper only; the calling test continues unless it checks for
  // fatal failures.
  ASSERT_TRUE(db) << error;
  ASSERT_TRUE(ozmd::migrate(*db)) << db->error();
  ozmd::Store store(*db);
  for (std::string name : {"zed", "other"}) {
    bool found = false;
    ozmd::App app;
    ASSERT_TRUE(store.loadApp(name, app, found));
    // Looking first lets a repeated call on the same directory keep the existing rows.
    if (!found) {
      ASSERT_TRUE(store.addApp({name, "static", "harness", "on", 0, 0, false, created}));
    }
  }
}

}  // namespace ozmd_testing
