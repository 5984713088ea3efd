// Schedules against a real database and a turn starter that records, on a driven clock.
#include <gtest/gtest.h>

#include "agent/schedules.h"
#include "cli/json_read.h"
#include "process.h"
#include "service_fixture.h"

namespace {

using nlohmann::json;

// Checks stored schedules on a clock the tests drive: the time is an argument to create and fire,
// so nothing sleeps. A JSON body goes through create into a real database; fire runs what is due
// at a given second and hands each turn to the Recorder, which notes it or refuses it. list then
// shows what the database still holds. Db and Schedules are replaced together by reopen, while the
// Recorder lives on, so turns started before and after a reopen are counted in one list.
struct Turn {
  std::string agent, session, message;
};

class Recorder : public ozmd::agent::TurnStarter {
 public:
  bool startTurn(const std::string& agent, const std::string& session, const std::string& message,
                 std::string& job, std::string& error) override {
    // A refusal records no turn and leaves job as it was; this text is what the schedule later
    // shows as last_error.
    if (refuse) {
      error = "a reply is being written in " + session;
      return false;
    }
    turns.push_back({agent, session, message});
    // Job names follow the count of turns: the first is j1, which the cron test looks for as
    // last_job.
    job = "j" + std::to_string(turns.size());
    return true;
  }
  std::vector<Turn> turns;
  // Set by a test between two calls of fire to make the same schedule fail first and start later.
  bool refuse = false;
};

// 2026-10-24 12:00 UTC, a Saturday, the day before Berlin's clocks go back.
constexpr int64_t kNow = 1792843200;

class Schedules : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void reopen() {
    // The old connection goes before the same folder is opened again, so what a test reads
    // afterwards came from the disk.
    db_.reset();
    ASSERT_NO_FATAL_FAILURE(ozmd_testing::openAgentsDb(tmp_.path(), kNow, db_));
    schedules_ = std::make_unique<ozmd::agent::Schedules>(*db_);
  }
  // The schedule as its route answers it, or the refusal's message.
  json create(const json& body, int status = 200, const std::string& agent = "zed") {
    ozmd::agent::Schedule made;
    // A Fail that converts to true is a refusal, and only without one is made turned into JSON.
    ozmd::Fail refused = schedules_->create(agent, body, kNow, made);
    EXPECT_EQ(refused ? refused->status : 200, status)
        << body << " -> " << (refused ? refused->message : "");
    if (refused) return json{{"error", {{"code", refused->code}, {"message", refused->message}}}};
    return ozmd::agent::Schedules::toJSON(made);
  }
  json list(const std::string& agent = "zed") {
    std::vector<ozmd::agent::Schedule> all;
    EXPECT_TRUE(schedules_->load(agent, all)) << db_->error();
    json out = json::array();
    for (const auto& s : all) out.push_back(ozmd::agent::Schedules::toJSON(s));
    return {{"schedules", out}};
  }
  int fire(int64_t at) {
    // Starts at -1 so that a call that never sets the count cannot pass for "nothing fired".
    int fired = -1;
    auto withDb = [this](const std::function<bool(ozmd::Db&)>& fn) { return fn(*db_); };
    EXPECT_TRUE(ozmd::agent::Schedules::fireDue(withDb, at, turns_, fired)) << db_->error();
    return fired;
  }

  // Declared first, so destroyed last: the database inside the folder is closed by then.
  testing_support::TempDir tmp_;
  std::unique_ptr<ozmd::Db> db_;
  std::unique_ptr<ozmd::agent::Schedules> schedules_;
  Recorder turns_;
};

TEST_F(Schedules, AReminderFiresOnceInItsChat) {
  json s = create({{"message", "call the dentist"}, {"in_minutes", 10}, {"tz", "Europe/Berlin"}});
  // Ten minutes are 600 seconds: 12:10 UTC, which is 14:10 in Berlin, still on summer time.
  EXPECT_EQ(s["at"], kNow + 600);
  EXPECT_EQ(s["session"], "cli");
  EXPECT_EQ(s["text"], "\"call the dentist\" on Sat 24 Oct 14:10 (Europe/Berlin)");
  std::string id = s["id"];
  EXPECT_EQ(id.rfind("s_", 0), 0u);
  EXPECT_EQ(list()["schedules"].size(), 1u);
  EXPECT_EQ(list("other")["schedules"].size(), 0u);  // nothing across agents

  // Due means the stored second has come: at 599 seconds nothing fires, at 600 it does.
  EXPECT_EQ(fire(kNow + 599), 0);
  EXPECT_EQ(fire(kNow + 600), 1);
  ASSERT_EQ(turns_.turns.size(), 1u);
  EXPECT_EQ(turns_.turns[0].agent, "zed");
  EXPECT_EQ(turns_.turns[0].session, "cli");
  EXPECT_EQ(turns_.turns[0].message, "call the dentist");
  // A one-time schedule is removed once its turn has started, so an hour later there is nothing
  // left to fire.
  EXPECT_EQ(fire(kNow + 3600), 0);
  EXPECT_EQ(list()["schedules"].size(), 0u);
}

TEST_F(Schedules, ACronRuleRepeatsInItsZoneAndSurvivesARestart) {
  json s = create({{"message", "news"},
                   {"cron", "0 8 * * *"},
                   {"tz", "Europe/Berlin"},
                   {"session", "morning"}});
  // This is 68400 seconds, or 19 hours, after kNow. With Saturday's summer offset the rule would
  // come out an hour early, at 06:00 UTC.
  const int64_t sunday8 = 1792911600;  // Sun 25 Oct 08:00 CET = 07:00 UTC
  EXPECT_EQ(s["at"], sunday8);
  EXPECT_EQ(s["cron"], "0 8 * * *");
  reopen();
  EXPECT_EQ(fire(sunday8), 1);
  EXPECT_EQ(turns_.turns.at(0).session, "morning");
  json after = list()["schedules"].at(0);
  // Sunday and Monday are both on winter time, so the next 08:00 is exactly 24 hours on.
  EXPECT_EQ(after["at"], sunday8 + 24 * 3600);
  EXPECT_EQ(after["last_job"], "j1");
  EXPECT_EQ(fire(sunday8 + 60), 0);
}

TEST_F(Schedules, ATurnThatCannotStartIsTriedAgain) {
  // A time equal to now is accepted, while the refused bodies below include one an hour past.
  create({{"message", "m"}, {"at", kNow}});
  turns_.refuse = true;
  EXPECT_EQ(fire(kNow), 0);
  json s = list()["schedules"].at(0);
  // A refused start moves the schedule 60 seconds on instead of dropping it, even though it was to
  // run only once.
  EXPECT_EQ(s["at"], kNow + 60);
  EXPECT_EQ(s["last_error"], "a reply is being written in cli");
  turns_.refuse = false;
  EXPECT_EQ(fire(kNow + 60), 1);
  EXPECT_EQ(list()["schedules"].size(), 0u);
}

TEST_F(Schedules, RefusedBodiesStoreNothing) {
  // A message with in_minutes 5 alone is accepted in DeleteIsPerAgent, so the bodies built on it
  // fail for the one member that differs. 31 February is refused because such a rule would never
  // come due.
  json cases[] = {
      json::object(),
      {{"message", "  "}, {"in_minutes", 5}},
      {{"message", "m"}},
      {{"message", "m"}, {"in_minutes", 5}, {"cron", "0 8 * * *"}},
      {{"message", "m"}, {"in_minutes", 0}},
      {{"message", "m"}, {"in_minutes", 1.5}},
      {{"message", "m"}, {"in_minutes", "5"}},
      {{"message", "m"}, {"at", kNow - 3600}},
      {{"message", "m"}, {"cron", "0 8 * *"}},
      {{"message", "m"}, {"cron", "*/5 * * * *"}},
      {{"message", "m"}, {"cron", "0 0 31 2 *"}},
      {{"message", "m"}, {"cron", 5}},
      {{"message", "m"}, {"in_minutes", 5}, {"tz", "Mars/Olympus"}},
      {{"message", "m"}, {"in_minutes", 5}, {"session", "a/b"}},
      {{"message", "m"}, {"in_minutes", 5}, {"session", 7}},
      {{"message", std::string(5000, 'x')}, {"in_minutes", 5}},
  };
  for (const json& body : cases) create(body, 400);
  EXPECT_EQ(list()["schedules"].size(), 0u);
}

TEST_F(Schedules, DeleteIsPerAgent) {
  std::string id = create({{"message", "m"}, {"in_minutes", 5}})["id"];
  auto status = [&](const std::string& agent, const std::string& which) {
    ozmd::Fail refused = schedules_->remove(agent, which);
    return refused ? refused->status : 200;
  };
  // Another agent's id gets the same 404 as an unknown one, so the answer does not tell that the
  // schedule exists.
  EXPECT_EQ(status("other", id), 404);
  EXPECT_EQ(status("zed", "s_nothing"), 404);
  EXPECT_EQ(status("zed", id), 200);
  EXPECT_EQ(list()["schedules"].size(), 0u);
  EXPECT_EQ(status("zed", id), 404);
}

}  // namespace
