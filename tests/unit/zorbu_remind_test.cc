// Times of reminders in the local zone: --at as typed and the listing's "when", under a
// fixed TZ rule with summer time (the zone of Paris, without a zone database) and a
// fixed "now".
#include <gtest/gtest.h>

#include <ctime>

#include "cli/format.h"
#include "cli/timefmt.h"
#include "fake_peer.h"
#include "zorbu/remind.h"

namespace ozcli {
namespace {

using testing_support::ScopedEnv;

// Declared before the ScopedEnv of TZ, so that the C library rereads the restored TZ.
struct TzReread {
  ~TzReread() { tzset(); }
};

// Central European time: +1, +2 from the last Sunday of March 02:00 to the last Sunday
// of October 03:00. In 2026 the clocks change on 29 March and 25 October.
class LocalZone : public ::testing::Test {
 protected:
  LocalZone() { tzset(); }
  TzReread reread_;
  ScopedEnv tz_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
};

int64_t utc(std::string_view rfc3339) { return parseRFC3339(rfc3339).value(); }

TEST_F(LocalZone, ParseAtDatesAndTimes) {
  struct Case {
    const char* text;
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-10-01 08:00", "2026-01-01T00:00:00Z", "2026-10-01T06:00:00Z"},
      {" 2026-10-01T08:00 ", "2026-01-01T00:00:00Z", "2026-10-01T06:00:00Z"},
      {"2026-10-01 8:00:30", "2026-01-01T00:00:00Z", "2026-10-01T06:00:30Z"},
      {"2026-10-01T08:00:30", "2026-01-01T00:00:00Z", "2026-10-01T06:00:30Z"},
      {"2026-12-01 08:00", "2026-01-01T00:00:00Z", "2026-12-01T07:00:00Z"},
      {"2020-01-01 08:00", "2026-01-01T00:00:00Z", "2020-01-01T07:00:00Z"},
      // RFC 3339 says its own zone.
      {"2026-10-01T08:00:00+05:00", "2026-01-01T00:00:00Z", "2026-10-01T03:00:00Z"},
      {"2026-10-01T08:00:00Z", "2026-01-01T00:00:00Z", "2026-10-01T08:00:00Z"},
      // A time the spring change skips is read with winter's offset (03:30 summer time);
      // one the autumn change repeats is its first, summer-time, occurrence.
      {"2026-03-29 02:30", "2026-01-01T00:00:00Z", "2026-03-29T01:30:00Z"},
      {"2026-10-25 02:30", "2026-01-01T00:00:00Z", "2026-10-25T00:30:00Z"},
      // Times of day: later today, else tomorrow, by the calendar not by 24 hours.
      {"08:00", "2026-06-10T05:00:00Z", "2026-06-10T06:00:00Z"},
      {"8:00", "2026-06-10T06:00:00Z", "2026-06-11T06:00:00Z"},
      {"8:01am", "2026-06-10T06:00:00Z", "2026-06-10T06:01:00Z"},
      {"7:59", "2026-06-10T06:00:00Z", "2026-06-11T05:59:00Z"},
      {"7pm", "2026-06-10T06:00:00Z", "2026-06-10T17:00:00Z"},
      {"7:30PM", "2026-06-10T06:00:00Z", "2026-06-10T17:30:00Z"},
      {"12am", "2026-06-10T06:00:00Z", "2026-06-10T22:00:00Z"},
      {"12pm", "2026-06-10T06:00:00Z", "2026-06-10T10:00:00Z"},
      {"08:00", "2026-03-28T22:30:00Z", "2026-03-29T06:00:00Z"},
      {"3pm", "2026-03-29T00:00:00Z", "2026-03-29T13:00:00Z"},
      {"08:00", "2026-10-24T20:00:00Z", "2026-10-25T07:00:00Z"},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    Err e = zorParseAt(c.text, utc(c.now), got);
    ASSERT_FALSE(e) << c.text << ": " << e->msg;
    EXPECT_EQ(rfc3339UTC(got), c.want) << c.text << " at " << c.now;
  }
}

TEST_F(LocalZone, ParseAtRefusalsQuoteTheText) {
  for (const char* text : {"tomorrow", "25:00", "8:60", "8:5", "13pm", "8 pm", "08:00:00",
                           "2026-02-30 08:00", "2026-10-01", "2026-1-01 08:00",
                           "2026-10-01 08:00 +02:00", "2026-10-01T08:00:00+0200x", "a\"b"}) {
    int64_t got = 0;
    Err e = zorParseAt(text, utc("2026-06-10T06:00:00Z"), got);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->msg, quote(text) + ": use \"YYYY-MM-DD HH:MM\" (your local time) or HH:MM");
  }
  int64_t got = 0;
  Err e = zorParseAt("  soon\n", 0, got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg.substr(0, 7), "\"soon\":");
}

TEST_F(LocalZone, WhenInLocalTime) {
  zorSchedule once;
  once.At = utc("2026-10-01T06:00:00Z");
  EXPECT_EQ(zorWhen(once), "Thu 1 Oct 08:00");
  once.At = utc("2026-12-24T17:05:00Z");
  EXPECT_EQ(zorWhen(once), "Thu 24 Dec 18:05");

  zorSchedule repeating;
  repeating.At = utc("2026-03-30T06:00:00Z");
  repeating.Cron = "0 8 * * 1-5";
  repeating.TZ = "Europe/Paris";
  EXPECT_EQ(zorWhen(repeating), "next Mon 30 Mar 08:00, repeats (0 8 * * 1-5 Europe/Paris)");
}

TEST(ZorSchedule, RoundTripsInFieldOrder) {
  auto v = json::parse(R"({"TEXT":"every weekday","id":"s_1","at":1790834400,"message":"m",
                          "cron":"0 8 * * 1-5","extra":1})");
  zorSchedule s = zorSchedule::fromJSON(v);
  EXPECT_EQ(
      encodeJSON(s.toJSON(), JsonStyle::Compact),
      R"({"id":"s_1","message":"m","at":1790834400,"cron":"0 8 * * 1-5","text":"every weekday"})");
  EXPECT_EQ(encodeJSON(zorSchedule{}.toJSON(), JsonStyle::Compact),
            R"({"id":"","message":"","at":0})");
}

}  // namespace
}  // namespace ozcli
