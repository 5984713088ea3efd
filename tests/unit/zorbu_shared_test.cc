// The agent client's small rules: durations, ages, one-line texts, language and time-zone
// names, chat ids, and the records in which an agent reports its work.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "fake_peer.h"
#include "process.h"
#include "zorbu/records.h"
#include "zorbu/shared.h"

namespace ozcli {
namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

// Declared before the ScopedEnv of TZ, so that the C library rereads the restored TZ.
struct TzReread {
  // Local objects are destroyed in reverse order of declaration, so the ScopedEnv puts TZ back
  // first and this runs afterwards. Declared the other way round, the C library would keep the
  // test's zone for the tests that follow.
  ~TzReread() { tzset(); }
};

// A bare number counts as minutes and may carry a sign; a number with a unit may not. White space
// is dropped wherever it stands, no-break and ideographic blanks included, so "1 h 3 0 m" reads as
// 1h30m, which is 60 + 30 = 90 minutes.
TEST(ZorDuration, WhatUsersType) {
  struct Case {
    const char* text;
    std::chrono::seconds want;
  } cases[] = {
      {"10m", 10min},
      {"2H", 2h},
      {"1h 30m", 90min},
      {"45", 45min},
      {"-5", -5min},
      {"+7", 7min},
      {"30min", 30min},
      {"30mins", 30min},
      {"90s", 90s},
      {"1h30m", 90min},
      {"1d2h", 26h},
      {"2w", 14 * 24h},
      {" \t1D\n", 24h},
      {"1 h 3 0 m", 90min},
      {"0m", 0s},
      {"\u00a010m\u3000", 10min},
      {"1w1d1h1m1s", 8 * 24h + 1h + 1min + 1s},
  };
  for (const auto& c : cases) {
    // No row expects -1 second, so a result that was never written shows up, even in the row that
    // wants zero.
    std::chrono::seconds got{-1};
    Err e = zorDuration(c.text, got);
    EXPECT_FALSE(e) << c.text << ": " << (e ? e->msg : "");
    EXPECT_EQ(got.count(), c.want.count()) << c.text;
  }
}

// Parts are consumed from the left, and the message quotes the lower-cased rest: "1h30" reads 1h
// and stops at "30", which has no unit, and "5ms" reads 5m and stops at "s". A quote in the rest
// is escaped. The limit lies below what 64-bit seconds could hold: 300000w is 181,440,000,000
// seconds and is refused. Twenty digits without a unit are reported as a missing unit, not as too
// long.
TEST(ZorDuration, FailuresQuoteTheUnreadRest) {
  struct Case {
    const char* text;
    const char* msg;
  } cases[] = {
      {"", "empty duration"},
      {"   ", "empty duration"},
      {"1h30", "\"30\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"soon", "\"soon\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"SOON", "\"soon\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"5ms", "\"s\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"1.5h", "\"1.5h\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"-", "\"-\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"-1h", "\"-1h\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"h", "\"h\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"2h\"x", "\"\\\"x\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"99999999999999999999m", "\"99999999999999999999m\": too long a duration"},
      {"99999999999999999999", "\"99999999999999999999\": use 10m, 2h, 1d, 1w or 1h30m"},
      {"-99999999999999", "\"-99999999999999\": too long a duration"},
      {"300000w", "\"300000w\": too long a duration"},
  };
  for (const auto& c : cases) {
    std::chrono::seconds got{42};
    Err e = zorDuration(c.text, got);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->msg, c.msg) << c.text;
    EXPECT_EQ(got.count(), 42) << "untouched on failure: " << c.text;
  }
}

// Ages are cut down, never rounded up: 3599 seconds are 59m, 61 minutes are 1h, and 6 days 23
// hours are 6d. At exactly 7 days the date takes over. A time of 0 stands for no time and gives an
// empty text.
TEST(ZorAgo, StepsAndTheDateFromAWeekOn) {
  TzReread reread;
  ScopedEnv tz("TZ", "UTC");
  // Changing the variable is not enough by itself; tzset makes the C library take up the new zone,
  // so it has to follow the ScopedEnv.
  tzset();
  const int64_t now = 1772668800;  // Thu 5 Mar 2026 00:00 UTC
  struct Case {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, ""},
      {now, "just now"},
      {now - 59, "just now"},
      {now + 3600, "just now"},  // clocks disagree: the future is now
      {now - 60, "1m ago"},
      {now - 3599, "59m ago"},
      {now - 61 * 60, "1h ago"},
      {now - 86399, "23h ago"},
      {now - 86400, "1d ago"},
      {now - (6 * 86400 + 23 * 3600), "6d ago"},
      {now - 7 * 86400, "26 Feb 2026"},
      {now - 400 * 86400, "29 Jan 2025"},
      {1709251200, "1 Mar 2024"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorAgo(c.t, now), c.want) << c.t;
}

TEST(ZorAgo, TheDateIsLocal) {
  TzReread reread;
  ScopedEnv tz("TZ", "XYZ-10");  // ten hours east of UTC, no zone database needed
  tzset();
  // 22:00 UTC plus ten hours is 08:00 on the 5th. The second argument lies 30 days later, well
  // past the week after which a date is shown.
  EXPECT_EQ(zorAgo(1772661600, 1772661600 + 30 * 86400), "5 Mar 2026");  // 22:00 UTC on the 4th
  // This second ScopedEnv is destroyed before the first, so TZ goes back to XYZ-10 and then to its
  // value before the test.
  ScopedEnv utc("TZ", "UTC");
  tzset();
  EXPECT_EQ(zorAgo(1772661600, 1772661600 + 30 * 86400), "4 Mar 2026");
}

// White space is folded and trimmed before the width is applied, and the ellipsis counts towards
// the width. Eighty characters at width 70 become 69 and the ellipsis, while at width 80 they stay
// whole. "ab cd" at width 4 keeps three characters, the last being the blank.
TEST(ZorOneLine, WhiteSpaceFoldedAndLongTextsCut) {
  const std::string eighty(80, 'x');
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"a\n\n  b", 10, "a b"},
      {"  lead and trail \t", 40, "lead and trail"},
      {"", 5, ""},
      {" \n\t ", 5, ""},
      {eighty, 70, std::string(69, 'x') + "\u2026"},
      {eighty, 80, eighty},
      {"abcdef", 1, "\u2026"},
      {"ab cd", 3, "ab\u2026"},
      {"ab cd", 4, "ab \u2026"},  // the cut may end at the folded blank
      {"ab cd", 5, "ab cd"},
      {"n\u00e4he\u3000und\u00a0ferne", 20, "n\u00e4he und ferne"},
      {"\u00e4\u00f6\u00fc\u00df\u00e9", 4, "\u00e4\u00f6\u00fc\u2026"},  // characters, not bytes
      {"one\u2028two\u0085three", 30, "one two three"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorOneLine(c.text, c.width), c.want) << c.text;
}

// Both helpers treat an empty value like a missing one and go on to the next; when nothing is left
// the result is empty.
TEST(ZorFirstAndEnv, FirstNonEmpty) {
  EXPECT_EQ(zorFirst({"", "b", "c"}), "b");
  EXPECT_EQ(zorFirst({"", ""}), "");
  EXPECT_EQ(zorFirst({}), "");

  ScopedEnv a("ZOR_TEST_A", ""), b("ZOR_TEST_B", "bee"), c("ZOR_TEST_C", "sea");
  // nullopt stands for an unset variable, which is a different case from ZOR_TEST_A, set but
  // empty.
  ScopedEnv unset("ZOR_TEST_UNSET", std::nullopt);
  EXPECT_EQ(env({"ZOR_TEST_UNSET", "ZOR_TEST_A", "ZOR_TEST_B", "ZOR_TEST_C"}), "bee");
  EXPECT_EQ(env({"ZOR_TEST_UNSET", "ZOR_TEST_A"}), "");
}

// The locale is cut at the first "." or "@" and its underscores become hyphens: fr_CA.ISO-8859-1@x
// gives fr-CA. C and POSIX name no language and give an empty text. An empty LC_ALL counts as
// unset and lets LANG decide.
TEST(ZorLang, FromLCAllThenLang) {
  struct Case {
    std::optional<std::string> lcAll, lang;
    const char* want;
  } cases[] = {
      {std::nullopt, "en_US.UTF-8", "en-US"},
      {"", "de_DE@euro", "de-DE"},
      {"", "C.UTF-8", ""},
      {std::nullopt, "POSIX", ""},
      {std::nullopt, "pt_BR", "pt-BR"},
      {"fr_CA.ISO-8859-1@x", "en_US.UTF-8", "fr-CA"},
      {"C", "en_US.UTF-8", ""},  // LC_ALL set wins, even when it says nothing
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "sr_RS@latin", "sr-RS"},
      {std::nullopt, "zh_Hant_TW", "zh-Hant-TW"},
  };
  for (const auto& c : cases) {
    // Both variables are set or unset afresh for each row, so neither the machine's locale nor the
    // row before can change the result.
    ScopedEnv all("LC_ALL", c.lcAll), lang("LANG", c.lang);
    EXPECT_EQ(zorLang(), c.want) << c.lcAll.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(ZorLocalTZ, TZFirstWhenTheZoneDatabaseKnowsIt) {
  testing_support::TempDir zones;
  // The content decides whether a file is a zone: this one starts with the TZif mark, while
  // Not/AZone holds plain text and is refused although it exists.
  testing_support::writeFile(zones / "Europe/Paris", "TZif2 fixture");
  testing_support::writeFile(zones / "Not/AZone", "plain text");
  // Pointing TZDIR at the fixture folder makes the result independent of the zones installed on
  // the machine.
  ScopedEnv dir("TZDIR", zones.path().string());
  // A leading colon is allowed in TZ and does not belong to the zone's name.
  for (const char* tz : {":Europe/Paris", "Europe/Paris"}) {
    ScopedEnv set("TZ", tz);
    EXPECT_EQ(zorLocalTZ(), "Europe/Paris") << tz;
  }
  // Anything else falls back to what this system says, which is never these names.
  for (const char* tz : {"Local", ":Local", "Mars/Olympus", "Not/AZone", "../Europe/Paris"}) {
    ScopedEnv set("TZ", tz);
    std::string got = zorLocalTZ();
    // The fallback depends on the machine, so the test can only state what must not come back:
    // neither the refused value nor the fixture's zone.
    EXPECT_NE(got, tz);
    EXPECT_NE(got, "Europe/Paris") << tz;
  }
}

TEST(ZorNewID, TwelveHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = zorNewID();
    ASSERT_EQ(id.size(), 12u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // Twelve hex digits are 48 bits. If they are drawn at random, 200 ids make 19,900 pairs and the
  // chance of a repeat is about one in 14 billion, so a failure here points to the generator and
  // not to bad luck.
  EXPECT_EQ(seen.size(), 200u);
}

// ---- records ---------------------------------------------------------------------------

std::string compact(const record& r) { return encodeJSON(r, JsonStyle::Compact); }

// The input mixes letter case, member order and unknown members, and the output must still have
// one fixed form. Session, reply and steps are written in any case, while other fields are left
// out when empty or false; here that drops stopped, error and the empty approvals.
TEST(ZorRecords, DecodedWithoutRegardToCaseAndWrittenInFieldOrder) {
  json answer = json::parse(R"({
    "Tasks": [{"status": "running", "ID": "t_1", "brief": "find flights", "created": 1700000000,
               "Updated": 1700000100.0, "approvals": [{"tool": "browse", "id": "a_1",
               "server": "web", "detail": "open a page"}], "progress": "searching",
               "unknown": true}],
    "REPLY": "On it.", "session": "3f9a1c2b7d4e", "steps": [{"Tool": "web_search",
    "input": "flights"}, {"tool": "noop"}], "stopped": false, "extra": {"x": 1},
    "approvals": [], "error": ""})");
  zorReply r = zorReply::fromJSON(answer);
  EXPECT_EQ(r.Session, "3f9a1c2b7d4e");
  EXPECT_EQ(r.Reply, "On it.");
  ASSERT_TRUE(r.Steps);
  ASSERT_EQ(r.Steps->size(), 2u);
  EXPECT_EQ((*r.Steps)[0].Tool, "web_search");
  ASSERT_EQ(r.Tasks.size(), 1u);
  EXPECT_TRUE(r.Tasks[0].open());
  // The time was sent as 1700000100.0; a float without a fraction is taken as a whole number.
  EXPECT_EQ(r.Tasks[0].Updated, 1700000100);
  EXPECT_EQ(
      compact(r.toJSON()),
      R"({"session":"3f9a1c2b7d4e","reply":"On it.","steps":[{"tool":"web_search","input":"flights"},)"
      R"({"tool":"noop"}],"tasks":[{"id":"t_1","brief":"find flights","status":"running",)"
      R"("progress":"searching","created":1700000000,"updated":1700000100,"approvals":[{"id":"a_1",)"
      R"("server":"web","tool":"browse","detail":"open a page"}]}]})");

  // Everything present and nothing empty: every field in declaration order.
  zorReply full = zorReply::fromJSON(json::parse(
      R"({"session":"s","reply":"r","provider":"p","steps":[],"approvals":[{"id":"a","server":"",)"
      R"("tool":"t"}],"error":"boom","stopped":true,"tasks":[{"id":"t","brief":"b","status":"done",)"
      R"("result":"42","job":"j_1"}]})"));
  // An empty steps list that was sent stays [], and an approval keeps its empty server but not its
  // missing detail. The task's times are absent from the input and do not appear as 0.
  EXPECT_EQ(compact(full.toJSON()),
            R"({"session":"s","reply":"r","provider":"p","steps":[],"approvals":[{"id":"a",)"
            R"("server":"","tool":"t"}],"error":"boom","stopped":true,"tasks":[{"id":"t",)"
            R"("brief":"b","status":"done","result":"42","job":"j_1"}]})");
}

TEST(ZorRecords, AbsentListsAndResultsStayAbsent) {
  // Absent steps are written as null and not as [], so a reader can tell "not reported" from "no
  // steps taken".
  EXPECT_EQ(compact(zorReply::fromJSON(json::parse(R"({"session":"s"})")).toJSON()),
            R"({"session":"s","reply":"","steps":null})");
  EXPECT_EQ(compact(zorReply::fromJSON(json::parse(R"({"steps":null})")).toJSON()),
            R"({"session":"","reply":"","steps":null})");
  // Members of the wrong type read as empty instead of failing the whole answer.
  EXPECT_EQ(compact(zorReply::fromJSON(
                        json::parse(R"({"reply":7,"steps":"x","tasks":{},"stopped":"yes"})"))
                        .toJSON()),
            R"({"session":"","reply":"","steps":null})");
  // Even an answer that is no object at all reads as an empty reply, so callers get no error from
  // fromJSON and must look at the fields.
  EXPECT_EQ(compact(zorReply::fromJSON(json::parse("[1,2]")).toJSON()),
            R"({"session":"","reply":"","steps":null})");

  // A job still running has no result. The null is written out again and does not turn into an
  // empty reply.
  zorJob running = zorJob::fromJSON(json::parse(R"({"Done":false,"status":"thinking",)"
                                                R"("partial":"Hel","result":null})"));
  EXPECT_FALSE(running.Result);
  EXPECT_EQ(compact(running.toJSON()),
            R"({"done":false,"status":"thinking","partial":"Hel","result":null})");
  zorJob done = zorJob::fromJSON(
      json::parse(R"({"done":true,"partial":"Hello","result":{"session":"s","reply":"Hello",)"
                  R"("steps":[]}})"));
  ASSERT_TRUE(done.Result);
  // The status is written even when it is empty, unlike the optional fields of a reply.
  EXPECT_EQ(compact(done.toJSON()),
            R"({"done":true,"status":"","partial":"Hello","result":{"session":"s",)"
            R"("reply":"Hello","steps":[]}})");
}

// The status is compared exactly: "Running" is not open, although member names are read in any
// letter case.
TEST(ZorRecords, TasksOpenOnlyWhileQueuedOrRunning) {
  struct Case {
    const char* status;
    bool open;
  } cases[] = {{"queued", true},   {"running", true},  {"done", false}, {"failed", false},
               {"stopped", false}, {"Running", false}, {"", false}};
  for (const auto& c : cases) {
    zorTask t;
    t.Status = c.status;
    EXPECT_EQ(t.open(), c.open) << c.status;
  }
}

// A time must be a whole number that fits a signed 64-bit integer; anything else reads as 0.
// 18446744073709551615 is 2^64 - 1 and must not wrap round to -1.
TEST(ZorRecords, TimesPassThroughWhenWhole) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {R"({"updated":1772668800})", 1772668800},
      {R"({"updated":-5})", -5},
      {R"({"updated":1772668800.0})", 1772668800},
      {R"({"updated":9223372036854775807})", INT64_MAX},
      {R"({"updated":18446744073709551615})", 0},
      {R"({"updated":1.5})", 0},
      {R"({"updated":"1772668800"})", 0},
      {R"({"updated":null})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorSession::fromJSON(json::parse(c.json)).Updated, c.want) << c.json;
  }
  zorSession s = zorSession::fromJSON(
      json::parse(R"({"Title":"Trip","id":"abc","updated":1772668800,"UNREAD":true})"));
  EXPECT_EQ(compact(s.toJSON()),
            R"({"id":"abc","title":"Trip","updated":1772668800,"unread":true})");
  s.Unread = false;
  s.Updated = 0;
  // Clearing both fields shows the difference: unread disappears when false, but updated is
  // written even as 0.
  EXPECT_EQ(compact(s.toJSON()), R"({"id":"abc","title":"Trip","updated":0})");
}

}  // namespace
}  // namespace ozcli
