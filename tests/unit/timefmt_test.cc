#include "cli/timefmt.h"

#include <gtest/gtest.h>

namespace ozcli {
namespace {

TEST(TimeFormat, Writes) {
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339UTC(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(minutesUTC(1790636885), "2026-09-28 23:08 UTC");
}

TEST(TimeFormat, ParsesRFC3339) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"2026-09-28T23:08:05Z", 1790636885},
      {"2026-09-28T23:08:05.999999999Z", 1790636885},  // the fraction is dropped
      {"2026-09-29T01:08:05+02:00", 1790636885},
      {"2026-09-28T22:08:05-01:00", 1790636885},
      {"2026-09-28T23:08:05+00:00", 1790636885},
      {"2026-09-28T23:08:05-00:00", 1790636885},
      {"2000-02-29T00:00:00Z", 951782400},  // a leap year by the 400 rule
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2026-04-31T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-09-28T23:59:60Z", std::nullopt},
      {"2026-09-28T23:60:00Z", std::nullopt},
      {"2026-09-28t23:08:05Z", std::nullopt},
      {"2026-09-28T23:08:05z", std::nullopt},
      {"2026-09-28T23:08:05+24:00", std::nullopt},
      {"2026-09-28T23:08:05+02:60", std::nullopt},
      {"2026-09-28T23:08:05+0200", std::nullopt},
      {"2026-09-28T23:08:05+02:0", std::nullopt},
      {"2026-09-28T23:08:05Z ", std::nullopt},
      {"2026-09-28T23:08:05", std::nullopt},
      {"2026-09-28", std::nullopt},
      {"-026-09-28T23:08:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.in), c.want) << c.in;

  // What this program writes, it reads back.
  for (int64_t t : {int64_t{0}, int64_t{-86401}, int64_t{951868799}, int64_t{4102444800}}) {
    EXPECT_EQ(parseRFC3339(rfc3339UTC(t)), t) << t;
  }
}

}  // namespace
}  // namespace ozcli
