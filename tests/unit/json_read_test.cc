/*
 * Tests reading values out of parsed JSON: finding members by name, filtering them by type, and
 * turning numbers into int64_t. Lookups report absence with a null pointer, a JSON null or nullopt
 * instead of throwing. Two conversions are set apart: a lenient one that truncates and clamps, and
 * an exact one that refuses whatever it cannot represent faithfully.
 */
#include "cli/json_read.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ozcli {
namespace {

TEST(JsonRead, MemberLookups) {
  const json doc = json::parse(R"({"Url":"a","url":"b","Obj":{},"num":2.5,"s":"x","n":null})");
  // An exact match wins over a case-insensitive one; the exact lookup never folds.
  EXPECT_EQ(jsonString(doc, "url"), "b");
  EXPECT_EQ(jsonString(doc, "URL"), "a");
  EXPECT_EQ(jsonExactMember(doc, "URL"), nullptr);
  ASSERT_NE(jsonExactMember(doc, "Url"), nullptr);
  EXPECT_EQ(*jsonExactMember(doc, "Url"), "a");

  EXPECT_EQ(jsonMemberOrNull(doc, "s"), "x");
  EXPECT_TRUE(jsonMemberOrNull(doc, "missing").is_null());
  EXPECT_TRUE(jsonMemberOrNull(json::array({1}), "0").is_null());

  // "obj" reaches "Obj" by case folding, then the type filter applies: a string or a null under
  // the right name still counts as absent.
  EXPECT_NE(jsonObjectMember(doc, "obj"), nullptr);
  EXPECT_EQ(jsonObjectMember(doc, "s"), nullptr);
  EXPECT_EQ(jsonObjectMember(doc, "n"), nullptr);
  EXPECT_NE(jsonNumberMember(doc, "NUM"), nullptr);
  EXPECT_EQ(jsonNumberMember(doc, "s"), nullptr);

  for (const json& notObject : {json(), json("url"), json::array({"url"}), json(1)}) {
    EXPECT_EQ(jsonMember(notObject, "url"), nullptr) << notObject;
    EXPECT_EQ(jsonExactMember(notObject, "url"), nullptr) << notObject;
  }
}

TEST(JsonRead, WholeNumbers) {
  struct Case {
    double in;
    int64_t want;
  };
  // Fractions are cut toward zero and NaN becomes 0. Clamping starts a little before the real
  // limit: 9.2e18 would still fit, yet gives INT64_MAX, while 9.1e18 passes unchanged.
  const Case clamped[] = {
      {0, 0},
      {12.9, 12},
      {-12.9, -12},
      {9.2e18, INT64_MAX},
      {1e300, INT64_MAX},
      {-9.2e18, INT64_MIN},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
      {std::nan(""), 0},
      {9.1e18, 9100000000000000000},
  };
  for (const auto& c : clamped) EXPECT_EQ(clampToInt64(c.in), c.want) << c.in;

  const json doc = {{"n", 3.7}, {"s", "3"}, {"b", true}};
  EXPECT_EQ(jsonInt64(doc, "n"), 3);
  EXPECT_EQ(jsonInt64(doc, "N"), 3);
  EXPECT_EQ(jsonInt64(doc, "s"), std::nullopt);
  EXPECT_EQ(jsonInt64(doc, "b"), std::nullopt);
  EXPECT_EQ(jsonInt64(doc, "missing"), std::nullopt);

  struct Exact {
    const char* text;
    std::optional<int64_t> want;
  };
  // Integers are accepted over the full int64_t range, so one above INT64_MAX is refused, not
  // clamped. Numbers written as floats pass when whole and not too large: "5e2" gives 500.
  const Exact exact[] = {
      {"5", 5},
      {"-5", -5},
      {"5.0", 5},
      {"5e2", 500},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"5.5", std::nullopt},
      {"9e15", 9000000000000000},
      {"1e16", std::nullopt},  // a float this large may already have lost its last digits
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : exact) EXPECT_EQ(exactInt64(json::parse(c.text)), c.want) << c.text;
}

}  // namespace
}  // namespace ozcli
