// Request bodies: a large JSON body (read many bytes at a time, and ahead of the service)
// comes out as a small one does, with the same verdicts.
#include "http/body.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "cli/json_read.h"

namespace {

using ozmd::json;
using ozmd::jsonObjectBody;
using ozmd::Request;

// The text padded past the size from which the fast parser reads it.
std::string large(const std::string& text) {
  std::string pad(ozmd::kParseAheadBytes, ' ');
  return text.substr(0, text.size() - 1) + ", \"pad\": \"" + pad + "\"}";
}

Request jsonRequest(std::string body) {
  Request r;
  r.method = "POST";
  r.contentType = "application/json; charset=utf-8";
  r.body = std::move(body);
  return r;
}

TEST(LargeBody, ParsedAsTheUsualParserReadsIt) {
  const std::string cases[] = {
      R"({"a": 1, "zero": 0, "b": -2, "c": 1.5, "d": 18446744073709551615, "e": 1e300})",
      R"({"k": 1, "k": 2, "nested": {"list": [true, false, null, "x"]}})",
      R"({"s": "caf\u00e9 \ud83d\ude00 \"quoted\" \\ \/ \n\t", "raw": "日本"})",
      R"({"neg0": -0, "exp": -1.25E-3, "max": 9223372036854775807})",
      R"({"big": 123456789012345678901234567890})",
  };
  std::string deepest = "{\"x\": 1}";  // 32 levels, the most a body may have
  for (int i = 1; i < 32; ++i) deepest = "{\"a\": " + deepest + "}";
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  all.push_back(deepest);
  for (const std::string& text : all) {
    std::string body = large(text);
    auto expected = ozcli::parseJSON(body);
    ASSERT_TRUE(expected) << text;
    json got;
    ASSERT_FALSE(jsonObjectBody(jsonRequest(body), got)) << text;
    EXPECT_EQ(got, *expected) << text;
    for (const auto& [key, value] : expected->items()) {  // the same number types too
      EXPECT_EQ(got[key].type(), value.type()) << text << " " << key;
    }
  }
}

TEST(LargeBody, RefusedAsTheUsualParserRefusesIt) {
  struct Case {
    std::string body;
    std::string code;
  };
  std::string pad(ozmd::kParseAheadBytes, ' ');
  const Case cases[] = {
      {large(R"({"a": "\ud800"})"), "bad_json"},                        // a lone surrogate
      {large("{\"a\": \"\xff\"}"), "bad_json"},                         // not UTF-8
      {large(R"({"a": [1, 2,]})"), "bad_json"},                         // a trailing comma
      {large(R"({"a": 01})"), "bad_json"},                              // a leading zero
      {"[" + pad + "1]", "bad_request"},                                // not an object
      {std::string(40, '[') + pad + std::string(40, ']'), "bad_json"},  // nested too deeply
  };
  for (const Case& c : cases) {
    json got;
    auto e = jsonObjectBody(jsonRequest(c.body), got);
    ASSERT_TRUE(e) << c.body.substr(0, 40);
    EXPECT_EQ(e->code, c.code) << c.body.substr(0, 40);
  }
}

TEST(LargeBody, ParsedAheadOnceAndOnlyWhenJson) {
  std::string body = large(R"({"files": {"a.txt": "x"}})");
  Request r = jsonRequest(body);
  ozmd::parseBodyAhead(r);
  ASSERT_TRUE(r.parsed);
  json first, second;
  ASSERT_FALSE(jsonObjectBody(r, first));
  EXPECT_EQ(first["files"]["a.txt"], "x");
  // A second reading parses the body again rather than take what the first moved out.
  ASSERT_FALSE(jsonObjectBody(r, second));
  EXPECT_EQ(second, first);

  Request bad = jsonRequest(large(R"({"a": })"));
  ozmd::parseBodyAhead(bad);
  json none;
  auto e = jsonObjectBody(bad, none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, "bad_json");

  for (std::string type : {"text/plain", "application/jsonx", ""}) {
    Request other = jsonRequest(body);
    other.contentType = type;
    ozmd::parseBodyAhead(other);
    EXPECT_FALSE(other.parsed) << type;
  }
  Request small = jsonRequest(R"({"a": 1})");
  ozmd::parseBodyAhead(small);
  EXPECT_FALSE(small.parsed);
}

}  // namespace
