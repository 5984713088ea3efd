// Cron rules: what they read, and when they fire next in a zone, across clock changes.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "agent/cron.h"

namespace {

using ozmd::agent::CronRule;

// Unix seconds of a UTC wall-clock time.
int64_t utc(int y, unsigned mo, unsigned d, int h, int mi) {
  using namespace std::chrono;
  // The date becomes whole days since 1970-01-01 in UTC, so no zone touches the expected values:
  // utc(1970, 1, 2, 1, 0) is 86400 + 3600 = 90000.
  date::sys_days day = date::year{y} / mo / d;
  return duration_cast<seconds>((day + hours{h} + minutes{mi}).time_since_epoch()).count();
}

TEST(Cron, ReadsOrRefusesRules) {
  struct Case {
    std::string spec;
    bool ok;
  } cases[] = {
      {"0 8 * * 1-5", true},
      {"*/15 * * * *", true},
      {"0 0 1,15 * *", true},
      {"0 9 * jan-mar mon", true},
      {"5/20 * * * *", true},
      {"0 0 * * 7", true},
      {"0 8 * *", false},
      {"0 8 * * * *", false},
      {"60 * * * *", false},
      {"0 24 * * *", false},
      {"0 0 0 * *", false},
      {"0 0 * 13 *", false},
      {"0 0 * * 8", false},
      {"a b c d e", false},
      {"5-1 * * * *", false},
      {"*/0 * * * *", false},
      {"", false},
      {"0 0 * foo *", false},
  };
  for (const auto& c : cases) {
    // A fresh rule and error per case, so a message left by one refusal cannot make the next case
    // look refused.
    CronRule r;
    std::string error;
    EXPECT_EQ(ozmd::agent::parseCron(c.spec, r, error), c.ok) << c.spec << ": " << error;
    // The message is part of the contract: a refusal has to explain itself, and an accepted rule
    // has to leave the error empty.
    EXPECT_EQ(error.empty(), c.ok) << c.spec;
  }
  CronRule r;
  std::string error;
  // A start with a step but no end runs to the top of the range: 5, 25, 45, and 65 is past 59. The
  // names "sun" and "7" are the same day and share bit 0, hence one weekday.
  ASSERT_TRUE(ozmd::agent::parseCron("5/20 9-11 * * sun,7", r, error));
  EXPECT_EQ(r.minutes.count(), 3u);  // 5, 25, 45
  EXPECT_TRUE(r.minutes.test(45));
  EXPECT_EQ(r.hours.count(), 3u);
  EXPECT_EQ(r.weekdays.count(), 1u);
  EXPECT_TRUE(r.weekdays.test(0));
}

// An unknown name has to come back as null rather than as an exception, because callers hand the
// result straight to nextFire.
TEST(Cron, UnknownZonesAreNone) {
  EXPECT_NE(ozmd::agent::findZone("Europe/Berlin"), nullptr);
  EXPECT_NE(ozmd::agent::findZone("UTC"), nullptr);
  EXPECT_EQ(ozmd::agent::findZone("Mars/Olympus"), nullptr);
  EXPECT_EQ(ozmd::agent::findZone(""), nullptr);
  EXPECT_EQ(ozmd::agent::findZone("../../etc/passwd"), nullptr);
}

TEST(Cron, NextFireAcrossClockChanges) {
  struct Case {
    const char* what;
    std::string spec, zone;
    // Both are Unix seconds in UTC, while the rule is read on the zone's own clock. Kiritimati is
    // 14 hours ahead, so its midnight on 1 January 2027 is 10:00 on 31 December 2026 here.
    int64_t after, want;
  } cases[] = {
      {"weekday morning, from a Friday evening", "0 8 * * 1-5", "Europe/Berlin",
       utc(2026, 10, 2, 18, 0), utc(2026, 10, 5, 6, 0)},  // Mon 08:00 CEST
      {"strictly after: the same minute is not again", "0 8 * * *", "UTC", utc(2026, 1, 1, 8, 0),
       utc(2026, 1, 2, 8, 0)},
      {"the winter offset after the change back", "0 8 * * *", "Europe/Berlin",
       utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 7, 0)},  // Sun 08:00 CET
      {"a time the spring change skips fires when the gap ends", "30 2 * * *", "Europe/Berlin",
       utc(2026, 3, 28, 12, 0), utc(2026, 3, 29, 1, 0)},  // 03:00 CEST
      {"a time the autumn change repeats fires at its first occurrence", "30 2 * * *",
       "Europe/Berlin", utc(2026, 10, 24, 12, 0), utc(2026, 10, 25, 0, 30)},  // 02:30 CEST
      {"and not at its second", "30 2 * * *", "Europe/Berlin", utc(2026, 10, 25, 0, 30),
       utc(2026, 10, 26, 1, 30)},  // next day 02:30 CET
      {"hourly through the repeated hour", "0 * * * *", "Europe/Berlin", utc(2026, 10, 25, 0, 0),
       utc(2026, 10, 25, 1, 0)},  // 02:00 CET: 02:00 CEST came at 00:00 UTC
      {"New York's spring change", "0 2 * * *", "America/New_York", utc(2026, 3, 7, 12, 0),
       utc(2026, 3, 8, 7, 0)},  // 02:00 does not exist: 03:00 EDT
      {"day of month or day of week when both are given", "0 0 13 * 5", "UTC",
       utc(2026, 2, 1, 0, 0), utc(2026, 2, 6, 0, 0)},  // Friday 6 Feb before the 13th
      {"leap day", "0 12 29 2 *", "UTC", utc(2026, 3, 1, 0, 0), utc(2028, 2, 29, 12, 0)},
      {"a zone far ahead of UTC", "0 0 1 1 *", "Pacific/Kiritimati", utc(2026, 6, 1, 0, 0),
       utc(2026, 12, 31, 10, 0)},
  };
  for (const auto& c : cases) {
    CronRule r;
    std::string error;
    ASSERT_TRUE(ozmd::agent::parseCron(c.spec, r, error)) << c.what;
    auto next = ozmd::agent::nextFire(r, ozmd::agent::findZone(c.zone), c.after);
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(next.has_value()) << c.what;
    EXPECT_EQ(*next, c.want) << c.what;
  }
  CronRule never;
  std::string error;
  // Day 31 and month 2 are each in range, so the parser accepts the rule. It is the search that
  // has to give up on a date that does not exist, yet still look far enough ahead for the leap day
  // above, 730 days away.
  ASSERT_TRUE(ozmd::agent::parseCron("0 0 31 2 *", never, error));
  EXPECT_FALSE(ozmd::agent::nextFire(never, ozmd::agent::findZone("UTC"), utc(2026, 1, 1, 0, 0)));
  // A null zone, as findZone gives for an unknown name, yields no time instead of a crash.
  EXPECT_FALSE(ozmd::agent::nextFire(never, nullptr, 0));
}

}  // namespace
