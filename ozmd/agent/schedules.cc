/*
 * Turns a client's request into a stored row with its next run time, and starts the rows that have
 * come due. create() checks the body and works out the first time; fireDue() compares that time
 * with now, starts a turn for each due row, then writes back the next time or deletes the row.
 * Both store through save(), which inserts a row that is missing. Times are Unix seconds, and now
 * comes from the caller.
 */
#include "agent/schedules.h"

#include <date/tz.h>
#include <openssl/rand.h>

#include "agent/cron.h"
#include "cli/json_read.h"
#include "cli/text.h"
#include "http/body.h"

namespace ozmd::agent {

namespace {

// fromRow() reads these by position, so the order here and the offsets there must change together.
constexpr std::string_view kColumns =
    "id, message, at, cron, tz, session, created, runs, failures, last_run, last_job, "
    "last_error";
constexpr size_t kMaxMessageBytes = 4000;
constexpr int64_t kMaxAhead = 10LL * 366 * 24 * 3600;  // ten years
constexpr int64_t kRetryAfter = 60;

// The schedule in the row's columns from first on, in kColumns' order.
Schedule fromRow(const Row& r, int first = 0) {
  // load() selects from column 0; fireDue() puts the agent in front and passes first = 1.
  Schedule s;
  s.id = r.text(first + 0);
  s.message = r.text(first + 1);
  s.at = r.integer(first + 2);
  s.cron = r.text(first + 3);
  s.tz = r.text(first + 4);
  s.session = r.text(first + 5);
  s.created = r.integer(first + 6);
  s.runs = r.integer(first + 7);
  s.failures = r.integer(first + 8);
  s.lastRun = r.integer(first + 9);
  s.lastJob = r.text(first + 10);
  s.lastError = r.text(first + 11);
  return s;
}

ApiError refuse(std::string message) { return {400, "bad_schedule", std::move(message)}; }

// Eight random bytes, each cut to its low 5 bits to pick one of 32 characters: 0xE1 & 31 is 1,
// which gives 'b'. As 256 is a multiple of 32, each is equally likely. Empty when OpenSSL has no
// randomness to give.
std::optional<std::string> newID() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string id = "s_";
  for (unsigned char b : bytes) id += kAlphabet[b & 31];
  return id;
}

// "Tue 1 Dec 08:00" in the zone.
std::string wallClock(const date::time_zone* zone, int64_t at) {
  try {
    auto t = date::make_zoned(zone, date::sys_seconds{std::chrono::seconds{at}});
    std::string day = date::format("%d", t);
    if (day.starts_with('0')) day.erase(0, 1);
    return date::format("%a ", t) + day + date::format(" %b %H:%M", t);
  } catch (const std::exception&) {
    return std::to_string(at);
  }
}

// Line breaks and tabs become spaces, one for one. The length is tested before a byte is added, so
// with max 60 a text of 60 bytes stays whole and one of 61 becomes its first 60 and "...".
std::string oneLine(std::string_view s, size_t max) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  return out;
}

// A chat id is 1 to 128 bytes without control characters or a slash. The cast matters where char
// is signed: without it, bytes from 0x80 up would be negative and count as below 0x20.
bool plainChat(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

}  // namespace

std::string Schedules::describe(const Schedule& s) {
  const date::time_zone* zone = findZone(s.tz);
  if (!zone) return "";
  std::string quoted = "\"" + oneLine(s.message, 60) + "\"";
  if (s.cron.empty()) return quoted + " on " + wallClock(zone, s.at) + " (" + s.tz + ")";
  return quoted + " at " + s.cron + " (" + s.tz + "), next " + wallClock(zone, s.at);
}

// Fields without a value are left out. last_run is the last attempt, last_job the last turn that
// did start, so after a failed attempt the two belong to different runs.
ozcli::json Schedules::toJSON(const Schedule& s) {
  ozcli::json j = {{"id", s.id}, {"message", s.message}, {"at", s.at}, {"session", s.session}};
  if (!s.cron.empty()) j["cron"] = s.cron;
  if (!s.tz.empty()) j["tz"] = s.tz;
  if (std::string text = describe(s); !text.empty()) j["text"] = text;
  if (s.lastRun > 0) {
    j["last_run"] = s.lastRun;
    if (!s.lastJob.empty()) j["last_job"] = s.lastJob;
  }
  if (!s.lastError.empty()) j["last_error"] = s.lastError;
  return j;
}

bool Schedules::load(const std::string& agent, std::vector<Schedule>& out) {
  out.clear();
  return db_.query(
      "SELECT " + std::string(kColumns) + " FROM agent_schedules WHERE agent = ? ORDER BY at, id",
      {agent}, [&](const Row& r) { out.push_back(fromRow(r)); });
}

// A row already there gets only its run state: time, counts and last results. Message, rule, zone,
// chat and creation time stay as first inserted, so a change to those in s is not stored.
bool Schedules::save(const std::string& agent, const Schedule& s) {
  return db_.exec(
      "INSERT INTO agent_schedules(agent, id, message, at, cron, tz, session, created, runs, "
      "failures, last_run, last_job, last_error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(agent, id) DO UPDATE SET at = excluded.at, runs = excluded.runs, "
      "failures = excluded.failures, last_run = excluded.last_run, "
      "last_job = excluded.last_job, last_error = excluded.last_error",
      {agent, s.id, s.message, s.at, s.cron, s.tz, s.session, s.created, s.runs, s.failures,
       s.lastRun, s.lastJob, s.lastError});
}

// The body is checked before the database is touched, and out is set only once the row is stored.
Fail Schedules::create(const std::string& agent, const json& body, int64_t now, Schedule& out) {
  std::string message;
  if (auto e = stringField(body, "message", message)) return e;
  message = std::string(ozcli::trim(message));
  if (message.empty()) return refuse("say what to do: message is empty");
  if (message.size() > kMaxMessageBytes) return refuse("message is over 4000 bytes");

  Schedule s;
  s.message = message;
  s.created = now;
  s.session = std::string(kDefaultChat);
  if (const json* session = bodyField(body, "session")) {
    if (!session->is_string() || !plainChat(session->get_ref<const std::string&>())) {
      return refuse("session must be a chat id");
    }
    s.session = session->get<std::string>();
  }
  const json* tz = bodyField(body, "tz");
  if (tz && !tz->is_string()) return refuse("tz must be a zone name");
  s.tz = tz && !tz->get_ref<const std::string&>().empty() ? tz->get<std::string>() : "UTC";
  const date::time_zone* zone = findZone(s.tz);
  if (!zone) return refuse("unknown time zone " + s.tz);

  const json* in = bodyField(body, "in_minutes");
  const json* at = bodyField(body, "at");
  const json* cron = bodyField(body, "cron");
  if ((in != nullptr) + (at != nullptr) + (cron != nullptr) != 1) {
    return refuse("give exactly one of in_minutes, at or cron");
  }
  if (in) {
    auto minutes = ozcli::exactInt64(*in);
    if (!minutes || *minutes < 1 || *minutes * 60 > kMaxAhead) {
      return refuse("in_minutes must be a whole number of minutes, at least 1");
    }
    s.at = now + *minutes * 60;
  } else if (at) {
    auto when = ozcli::exactInt64(*at);
    if (!when || *when > now + kMaxAhead) return refuse("at must be a Unix time in seconds");
    // A clock a little behind ours still gets its reminder, at once.
    if (*when < now - 300) return refuse("that time has passed");
    // A time 120 seconds back is within the 300 allowed and becomes now, which the next fireDue()
    // finds due.
    s.at = std::max(*when, now);
  } else {
    if (!cron->is_string()) return refuse("cron must be a text of 5 fields");
    CronRule rule;
    std::string error;
    if (!parseCron(cron->get_ref<const std::string&>(), rule, error)) return refuse(error);
    // With one minute in the rule it can match at most once in an hour; minutes 0 and 30 would
    // count 2.
    if (rule.minutes.count() != 1) {
      return refuse(
          "a repeating schedule runs at most once an hour: give one minute, e.g. \"0 "
          "8 * * 1-5\"");
    }
    auto next = nextFire(rule, zone, now);
    if (!next) return refuse("this rule never fires");
    s.cron = cron->get<std::string>();
    s.at = *next;
  }
  int64_t count = 0;
  bool found = false;
  if (!db_.scalar("SELECT count(*) FROM agent_schedules WHERE agent = ?", {agent}, count, found)) {
    return storageError(db_);
  }
  if (count >= static_cast<int64_t>(kMaxSchedules)) {
    return refuse("an agent keeps at most 100 schedules: cancel some first");
  }
  auto id = newID();
  if (!id) return ApiError{500, "internal", "no randomness for an id"};
  s.id = *id;
  if (!save(agent, s)) return storageError(db_);
  out = std::move(s);
  return std::nullopt;
}

// The agent is part of the match, so another agent's id gets the same 404 as one that does not
// exist.
Fail Schedules::remove(const std::string& agent, const std::string& id) {
  if (!db_.exec("DELETE FROM agent_schedules WHERE agent = ? AND id = ?", {agent, id})) {
    return storageError(db_);
  }
  if (db_.changes() == 0) return ApiError{404, "not_found", "no schedule " + id};
  return std::nullopt;
}

bool Schedules::nextDue(int64_t& at) {
  bool found = false;
  at = 0;
  return db_.scalar("SELECT min(at) FROM agent_schedules", {}, at, found);
}

// The due rows are copied out first, then each turn is started between two uses of the database. A
// row is written back after its own turn, so when storage fails the rows further on are untouched
// and still due.
bool Schedules::fireDue(const WithDb& withDb, int64_t now, TurnStarter& turns, int& fired) {
  fired = 0;
  std::vector<std::pair<std::string, Schedule>> due;  // agent, schedule
  if (!withDb([&](Db& db) {
        return db.query("SELECT agent, " + std::string(kColumns) +
                            " FROM agent_schedules WHERE at <= ? ORDER BY at, id",
                        {now}, [&](const Row& r) { due.emplace_back(r.text(0), fromRow(r, 1)); });
      })) {
    return false;
  }
  for (auto& [agent, s] : due) {
    std::string job, error;
    bool started = turns.startTurn(agent, s.session, s.message, job, error);
    s.lastRun = now;
    if (started) {
      ++fired;
      ++s.runs;
      s.failures = 0;
      s.lastJob = job;
      s.lastError.clear();
    } else {
      ++s.failures;
      s.lastError = error.empty() ? "the turn did not start" : error;
    }
    std::optional<int64_t> next;
    // A failed start before the 30th comes back in 60 seconds, for a cron rule too. After that, or
    // after a good start, a cron rule moves to its next time. A one-time schedule gets no next and
    // is deleted below, whether it ran or gave up at its 30th failure.
    if (!started && s.failures < kMaxFailures) {
      next = now + kRetryAfter;
    } else if (!s.cron.empty()) {
      CronRule rule;
      std::string ignored;
      // Counted from now, not from the time that was due: an hourly rule found five hours late
      // runs once, not five times.
      if (parseCron(s.cron, rule, ignored)) next = nextFire(rule, findZone(s.tz), now);
      s.failures = 0;
    }
    // Only when it is still there: it may have been cancelled while its turn started.
    bool ok = withDb([&](Db& db) {
      Schedules store(db);
      int64_t found = 0;
      bool any = false;
      if (!db.scalar("SELECT 1 FROM agent_schedules WHERE agent = ? AND id = ?", {agent, s.id},
                     found, any)) {
        return false;
      }
      // save() inserts when the row is missing, so without this a cancelled schedule would come
      // back.
      if (!any) return true;
      if (next) {
        s.at = *next;
        return store.save(agent, s);
      }
      return db.exec("DELETE FROM agent_schedules WHERE agent = ? AND id = ?", {agent, s.id});
    });
    if (!ok) return false;
  }
  return true;
}

}  // namespace ozmd::agent
