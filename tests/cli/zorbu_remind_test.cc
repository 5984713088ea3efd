// The agent client's remind, reminders and unremind commands against a fake agent: the
// schedule request as sent, option errors found before any request, and the listing in
// the local zone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zorbu_cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Call;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::RunResult;
using testing_support::SignedInTest;

// Fixture for the three reminder commands. The constructor gives POST /api/schedules a default
// answer, which a test replaces through agent_.answer when it needs another status or body. The
// default is fixed text and does not reflect the request, so the request itself is checked through
// sentBody.
class ZorbuRemind : public SignedInTest {
 protected:
  ZorbuRemind() {
    agent_.on("POST", "/api/schedules", [](const PeerRequest&, PeerAnswer& a) {
      a.body = R"({"id":"s_1","message":"m","at":1790834400,"text":"at 08:00 on 1 Oct"})";
    });
  }

  // The local zone: Europe/Paris from a private zone folder (a copy of the system's
  // file), so that its name is what the client sends.
  Call inParis() {
    // Without the system's zone file the returned Call has an empty env, which the tests take as
    // the sign to skip. TZDIR points the zone lookup at the private folder.
    fs::path system = "/usr/share/zoneinfo/Europe/Paris";
    if (!fs::exists(system)) return {};
    fs::create_directories(zones_.path() / "Europe");
    fs::copy_file(system, zones_.path() / "Europe/Paris", fs::copy_options::overwrite_existing);
    return Call{.env = {{"TZ", "Europe/Paris"}, {"TZDIR", zones_.path().string()}}};
  }

  // The body of the one schedule request a run sent.
  json sentBody(size_t from) {
    // from is the value of sentCount() before the run, so earlier requests of the same test are
    // left out. With nothing sent the result is a JSON null, which fails the caller's comparison
    // instead of indexing an empty list.
    auto sent = sentSince(from);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return nullptr;
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/api/schedules");
    return json::parse(sent[0].body);
  }

  // A member, so that the folder lasts as long as the test: the Call from inParis() holds its path
  // only as text.
  testing_support::TempDir zones_;
};

// Durations become whole minutes by rounding: 89s is 1 and 90s is 2, while a bare 90 is minutes. A
// time without a zone is local: 08:00 in Paris on 1 October is two hours ahead of UTC, so it is
// 7200 s less than 08:00:00Z (1790834400 against 1790841600). A cron text goes out with its
// spacing as typed, and "a b c d e" shows that the client does not judge the fields' content. An
// empty --in counts as not given.
TEST_F(ZorbuRemind, OptionsBecomeTheScheduleRequest) {
  Call paris = inParis();
  if (paris.env.empty()) GTEST_SKIP() << "no Europe/Paris in the system's zone database";
  struct Case {
    std::vector<std::string> args;
    json want;  // besides message and tz
  } cases[] = {
      {{"--in", "90s"}, {{"in_minutes", 2}}},
      {{"--in", "90"}, {{"in_minutes", 90}}},
      {{"--in", "1h30m"}, {{"in_minutes", 90}}},
      {{"--in", "1 H"}, {{"in_minutes", 60}}},
      {{"--in", "89s"}, {{"in_minutes", 1}}},
      {{"--at", "2026-10-01 08:00"}, {{"at", 1790834400}}},
      {{"--at", "2026-10-01T08:00:00Z"}, {{"at", 1790841600}}},
      {{"--cron", " 0  8 * *\t1-5"}, {{"cron", " 0  8 * *\t1-5"}}},
      {{"--cron", "a b c d e", "-s", "c9"}, {{"cron", "a b c d e"}, {"session", "c9"}}},
      {{"--in", "", "--at", "2026-10-01 08:00"}, {{"at", 1790834400}}},
  };
  for (const auto& c : cases) {
    // The two words are joined with one space and trimmed at both ends.
    std::vector<std::string> args{"remind", " call", "the dentist "};
    args.insert(args.end(), c.args.begin(), c.args.end());
    size_t from = sentCount();
    RunResult r = zorbu(args, paris);
    EXPECT_EQ(r.code, 0) << r.err;
    json want = c.want;
    want["message"] = "call the dentist";
    want["tz"] = "Europe/Paris";
    EXPECT_EQ(sentBody(from), want) << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(current(), "") << "-s does not change the current chat";
}

TEST_F(ZorbuRemind, SetPrintsTheAgentsTextOrTheId) {
  RunResult r = zorbu({"remind", "m", "--in", "2h"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Set at 08:00 on 1 Oct\ncancel with: zorbu unremind s_1\n");
  // The JSON form keeps the agent's field order; sorted by name, at would come first.
  r = zorbu({"remind", "m", "--in", "2h", "--json"});
  EXPECT_EQ(r.out,
            "{\n  \"id\": \"s_1\",\n  \"message\": \"m\",\n  \"at\": 1790834400,\n"
            "  \"text\": \"at 08:00 on 1 Oct\"\n}\n");

  // This answer has no text field, so the id takes its place in the first line.
  agent_.answer("POST", "/api/schedules", 200, R"({"id":"s_2","cron":"0 8 * * *","tz":"UTC"})");
  r = zorbu({"remind", "m", "--cron", "0 8 * * *"});
  EXPECT_EQ(r.out, "Set s_2\ncancel with: zorbu unremind s_2\n");

  // A 404 on this route is read as an agent that does not know reminders, so its own message gives
  // way to a hint; the 500 below keeps the agent's message.
  agent_.answer("POST", "/api/schedules", 404, R"({"error":"not found"})");
  r = zorbu({"remind", "m", "--in", "2h"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: this Zorbu is too old for reminders from the CLI\n"
            "hint: ask it instead: zorbu ask \"remind me ...\"\n");
  agent_.answer("POST", "/api/schedules", 500, R"({"error":"disk full"})");
  r = zorbu({"remind", "m", "--in", "2h"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("disk full"), std::string::npos);
}

// Several cases sit close to accepted ones: 30s is refused, not rounded up to a minute; 1h30 fails
// on the 30 without a unit, though 90 alone is minutes; and 4 or 6 cron fields fail where 5 pass.
TEST_F(ZorbuRemind, OptionErrorsComeBeforeAnyRequest) {
  const std::string usage =
      "hint: usage: zorbu remind TEXT --in 2h | --at TIME | --cron SPEC "
      "(more: zorbu help remind)\n";
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"remind", " ", "--in", "2h"},
       "say what to do, e.g. zorbu remind \"call the dentist\" --in 2h"},
      {{"remind", "m"}, "give exactly one of --in, --at or --cron"},
      {{"remind", "m", "--in", "2h", "--cron", "0 8 * * *"},
       "give exactly one of --in, --at or --cron"},
      {{"remind", "m", "--in", "30s"}, "--in: at least 1 minute"},
      {{"remind", "m", "--in", "-5"}, "--in: at least 1 minute"},
      {{"remind", "m", "--in", "1h30"}, "--in \"30\": use 10m, 2h, 1d, 1w or 1h30m"},
      {{"remind", "m", "--at", "tomorrow"},
       "--at \"tomorrow\": use \"YYYY-MM-DD HH:MM\" (your local time) or HH:MM"},
      {{"remind", "m", "--cron", "0 8 * *"},
       "--cron needs 5 fields: minute hour day-of-month month day-of-week, e.g. \"0 8 * * 1-5\""},
      {{"remind", "m", "--cron", "0 8 * * * *"},
       "--cron needs 5 fields: minute hour day-of-month month day-of-week, e.g. \"0 8 * * 1-5\""},
  };
  // Not signed in at all: the options are still checked first.
  plant("zors.json", "{}");
  for (const auto& c : cases) {
    RunResult r = zorbu(c.args);
    EXPECT_EQ(r.code, 2) << c.msg;
    EXPECT_EQ(r.err, "error: " + c.msg + "\n" + usage);
  }
  EXPECT_EQ(sentCount(), 0u);
}

// Both instants are 06:00 UTC and show as 08:00, since Paris is on summer time on both days. White
// space inside a message shrinks to one space, and a long message is cut to 90 characters: 95 n
// become 89 and an ellipsis.
TEST_F(ZorbuRemind, RemindersListInLocalTime) {
  Call paris = inParis();
  if (paris.env.empty()) GTEST_SKIP() << "no Europe/Paris in the system's zone database";
  agent_.answer("GET", "/api/schedules", 200,
                R"({"schedules":[
      {"id":"s_1","message":"call\nthe   dentist","at":1790834400},
      {"id":"s_22","message":")" +
                    std::string(95, 'n') + R"(","at":1774850400,
       "cron":"0 8 * * 1-5","tz":"Europe/Paris","session":"cli"}]})");
  RunResult r = zorbu({"reminders"}, paris);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "s_1            Thu 1 Oct 08:00\n"
            "    call the dentist\n"
            "s_22           next Mon 30 Mar 08:00, repeats (0 8 * * 1-5 Europe/Paris)\n"
            "    " +
                std::string(89, 'n') + "\u2026\n");
  r = zorbu({"reminders", "--json"}, paris);
  json doc = json::parse(r.out);
  EXPECT_FALSE(doc.contains("available")) << "left out when the agent did not send it";
  EXPECT_EQ(doc["schedules"][1]["session"], "cli");

  agent_.answer("GET", "/api/schedules", 200, R"({"available":true})");
  r = zorbu({"reminders"});
  EXPECT_EQ(r.out, "No reminders. Set one with: zorbu remind \"TEXT\" --in 1h\n");
  r = zorbu({"reminders", "--json"});
  EXPECT_EQ(r.out, "{\n  \"schedules\": [],\n  \"available\": true\n}\n");

  // In the text form, available false wins over the listed entry: s_1 is not shown.
  agent_.answer("GET", "/api/schedules", 200,
                R"({"available":false,"schedules":[{"id":"s_1","at":1}]})");
  r = zorbu({"reminders"});
  EXPECT_EQ(r.out, "Reminders need OZM: this Zorbu is not running on OZM.\n");
  agent_.answer("GET", "/api/schedules", 200, R"({"available":false})");
  r = zorbu({"reminders", "--json"});
  EXPECT_EQ(r.out, "{\n  \"schedules\": [],\n  \"available\": false\n}\n");
}

TEST_F(ZorbuRemind, Unremind) {
  // The fake agent is given the path unescaped, while the client must send the space as %20. The
  // answer stays in place for the second run.
  agent_.answer("DELETE", "/api/schedules/s 1", 200, "{}");
  RunResult r = zorbu({"unremind", "s 1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Cancelled s 1.\n");
  EXPECT_EQ(peer_.requests().back().target, "/api/schedules/s%201");
  r = zorbu({"unremind", "s 1", "--json"});
  EXPECT_EQ(r.out, "{\n  \"deleted\": \"s 1\"\n}\n");

  agent_.answer("DELETE", "/api/schedules/s_9", 404, R"({"error":"no such schedule"})");
  r = zorbu({"unremind", "s_9"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: no reminder s_9\nhint: see `zorbu reminders`\n");

  size_t from = sentCount();
  r = zorbu({"unremind"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "error: give the id from `zorbu reminders`\nhint: usage: zorbu unremind ID (more: "
            "zorbu help unremind)\n");
  EXPECT_EQ(sentCount(), from);
}

}  // namespace
