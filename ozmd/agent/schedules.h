#pragma once
// An agent's reminders and scheduled tasks: a message run as a turn in a chat once (in N
// minutes, at a time) or by a cron rule in the schedule's zone, at most once an hour. They
// live in the service's database; firing goes through the agent core's TurnStarter. Every
// function takes the time as an argument, so tests drive the clock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/message.h"
#include "storage/db.h"

namespace ozmd::agent {

// What the agent core offers the scheduler: start a turn in a chat, as a message from the
// owner would. The reply is written on its own; job is its id.
class TurnStarter {
 public:
  virtual ~TurnStarter() = default;
  virtual bool startTurn(const std::string& agent, const std::string& session,
                         const std::string& message, std::string& job, std::string& error) = 0;
};

struct Schedule {
  std::string id, message;
  int64_t at = 0;  // next run, Unix seconds
  std::string cron, tz, session;
  int64_t created = 0, runs = 0, failures = 0, lastRun = 0;
  std::string lastJob, lastError;
};

inline constexpr size_t kMaxSchedules = 100;  // per agent
inline constexpr std::string_view kDefaultChat = "cli";

class Schedules {
 public:
  explicit Schedules(Db& db) : db_(db) {}

  // A new schedule from the client's body (or the remind tool's input), or why not.
  Fail create(const std::string& agent, const json& body, int64_t now, Schedule& out);
  Fail remove(const std::string& agent, const std::string& id);

  // Runs fn with the database to itself (the agent host's lock); fn's result is passed on.
  using WithDb = std::function<bool(const std::function<bool(Db&)>&)>;
  // Starts every schedule of any agent that is due at now; no lock is held while a turn
  // starts. A one-time schedule is gone once its turn started; a repeating one moves to
  // its next time. A turn that could not start is tried again a minute later, up to
  // kMaxFailures times. false on a storage failure.
  static bool fireDue(const WithDb& withDb, int64_t now, TurnStarter& turns, int& fired);
  // The earliest next run of any schedule, 0 when there is none.
  bool nextDue(int64_t& at);

  bool load(const std::string& agent, std::vector<Schedule>& out);
  static ozcli::json toJSON(const Schedule& s);
  // The schedule in words, with its next run in its own zone.
  static std::string describe(const Schedule& s);

  static constexpr int64_t kMaxFailures = 30;

 private:
  bool save(const std::string& agent, const Schedule& s);
  Db& db_;
};

}  // namespace ozmd::agent
