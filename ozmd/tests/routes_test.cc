// Route tables: path shapes, and the 404 and 405 answers that follow from the tables
// before any app is looked up or any token checked.
#include <gtest/gtest.h>

#include "cli/json_read.h"
#include "http/route.h"
#include "service_fixture.h"

namespace {

TEST(RouteShape, MatchesSegmentsAndCapturesInOrder) {
  struct Case {
    std::string_view shape, path;
    bool match;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"/", "/", true, {}},
      {"/", "//", false, {}},
      {"/agent", "/agent/", false, {}},
      {"/v0.1/deploy", "/v0.1/deploy", true, {}},
      {"/v0.1/deploy", "/v0.1/deplo", false, {}},
      {"/claim/{code}", "/claim/abc", true, {"abc"}},
      {"/claim/{code}", "/claim/", false, {}},
      {"/claim/{code}", "/claim/a/b", false, {}},
      {"/v0.1/apps/{app?}", "/v0.1/apps/", true, {""}},
      {"/v0.1/apps/{app?}", "/v0.1/apps", false, {}},
      {"/v0.1/apps/{app?}/data/{c}/{row}", "/v0.1/apps/x/data/notes/7", true, {"x", "notes", "7"}},
      {"/v0.1/apps/{app?}/data/{c}/{row}", "/v0.1/apps/x/data/notes/", false, {}},
      {"/qr/{app?}.svg", "/qr/shop.svg", true, {"shop"}},
      {"/qr/{app?}.svg", "/qr/.svg", true, {""}},
      {"/qr/{app?}.svg", "/qr/shop.png", false, {}},
      {"/_ozm/db/{c?}/{row?}", "/_ozm/db//", true, {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    bool match = ozmd::shapeMatches(c.shape, c.path, args);
    EXPECT_EQ(match, c.match) << c.shape << " " << c.path;
    if (c.match) {
      EXPECT_EQ(args, c.args) << c.shape << " " << c.path;
    }
  }
}

TEST(RouteTable, NoPathNoMethodAndHeadAsGet) {
  static constexpr ozmd::Route<int> kTable[] = {
      {"GET", "/items/{id}", 1},
      {"DELETE", "/items/{id}", 2},
      {"*", "/page", 3},
  };
  struct Case {
    std::string_view method, path;
    ozmd::Routed result;
    int handler;  // when found
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"GET", "/items/4", ozmd::Routed::Found, 1, {"4"}},
      {"HEAD", "/items/4", ozmd::Routed::Found, 1, {"4"}},
      {"DELETE", "/items/4", ozmd::Routed::Found, 2, {"4"}},
      // The path is known: its captures still come back, for checks made before the method.
      {"POST", "/items/4", ozmd::Routed::NoMethod, 0, {"4"}},
      {"GET", "/items", ozmd::Routed::NoPath, 0, {}},
      {"GET", "/items/", ozmd::Routed::NoPath, 0, {}},
      {"PATCH", "/page", ozmd::Routed::Found, 3, {}},
  };
  for (const Case& c : cases) {
    auto m = ozmd::findRoute(kTable, c.method, c.path);
    EXPECT_EQ(m.result, c.result) << c.method << " " << c.path;
    EXPECT_EQ(m.args, c.args) << c.method << " " << c.path;
    if (c.result == ozmd::Routed::Found) {
      ASSERT_NE(m.route, nullptr);
      EXPECT_EQ(m.route->handler, c.handler) << c.method << " " << c.path;
    }
  }
}

// The API's table decides 404 and 405 before the app is looked up or a token checked:
// nothing here names an existing app or carries a token.
class ApiRoutes : public ozmd_testing::ServiceTest {
 protected:
  void expectError(const ozmd::Response& res, int status, const std::string& code,
                   const std::string& message) {
    EXPECT_EQ(res.status, status) << res.body;
    auto doc = ozcli::parseJSON(res.body).value_or(nlohmann::json());
    EXPECT_EQ(doc["error"]["code"], code);
    EXPECT_EQ(doc["error"]["message"], message);
  }
};

TEST_F(ApiRoutes, UnknownPathsAndMethodsAnswerBeforeTheAppIsLookedUp) {
  ASSERT_NO_FATAL_FAILURE(open());
  const ozmd::RouteList table = ozmd::Service::apiRoutes();
  struct Case {
    std::string method, path;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"GET", "/nowhere", 404, "not_found", "no such path"},
      {"GET", "/v0.1/apps", 404, "not_found", "no such path"},
      {"GET", "/v0.1/apps/ghost/unknown", 404, "not_found", "no such path"},
      {"GET", "/v0.1/apps/ghost/files/", 404, "not_found", "no such path"},
      {"GET", "/claim/", 404, "not_found", "no such path"},
      {"GET", "/v0.1/deploy", 405, "method_not_allowed", "method not allowed"},
      {"PUT", "/claim/code", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/v0.1/apps/ghost", 405, "method_not_allowed", "method not allowed"},
      {"GET", "/v0.1/apps/ghost/files", 405, "method_not_allowed", "method not allowed"},
      {"DELETE", "/v0.1/apps/ghost/data/notes", 405, "method_not_allowed", "method not allowed"},
      {"POST", "/v0.1/apps/ghost/data-rules", 405, "method_not_allowed", "method not allowed"},
      // Past the table: the app is looked up, and only then its token asked for.
      {"GET", "/v0.1/apps/", 404, "not_found", "no such app"},
      {"HEAD", "/v0.1/apps/ghost/logs", 404, "not_found", "no app ghost"},
      {"GET", "/qr/.svg", 404, "not_found", "no app "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // What the case stands for is what the table says of it.
    ozmd::Routed routed = c.message == "no such path"         ? ozmd::Routed::NoPath
                          : c.message == "method not allowed" ? ozmd::Routed::NoMethod
                                                              : ozmd::Routed::Found;
    EXPECT_EQ(ozmd::findRoute(table, c.method, c.path).result, routed);
    expectError(call(c.method, c.path), c.status, c.code, c.message);
  }

  // Every path of the table, with a method none of its rows takes; the app's name is
  // that of no app.
  const std::map<std::string, std::string> ids = {
      {"app", "ghost"}, {"code", "code"}, {"collection", "notes"}, {"row", "1"}};
  for (const auto& route : table) {
    std::string path = ozmd_testing::pathOf(route.shape, ids);
    for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      if (ozmd::findRoute(table, method, path).result != ozmd::Routed::NoMethod) continue;
      SCOPED_TRACE(method + " " + path);
      expectError(call(method, path), 405, "method_not_allowed", "method not allowed");
    }
  }
}

}  // namespace
