// Agent-client commands for reminders and scheduled tasks: remind, reminders, unremind.

#include "zorbu/remind.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "cli/urls.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// ---- local time ----------------------------------------------------------------------

std::optional<std::tm> localFields(int64_t t) {
  // The two platform calls take their arguments in opposite order and report failure differently:
  // a nonzero code from localtime_s, a null pointer from localtime_r. Either failure becomes
  // nullopt.
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &tt) != 0) return std::nullopt;
#else
  if (!localtime_r(&tt, &local)) return std::nullopt;
#endif
  return local;
}

// Seconds since the epoch of a wall-clock reading taken as UTC.
int64_t wallSeconds(std::chrono::sys_days day, int h, int mi, int s) {
  // For example, 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000. Ranges are not checked here;
  // callers pass fields that are already valid.
  return static_cast<int64_t>(day.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + s;
}

std::chrono::sys_days dayOf(const std::tm& t) {
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0: October 2026 arrives as 126 and 9.
  return sys_days{year{t.tm_year + 1900} / month{static_cast<unsigned>(t.tm_mon + 1)} /
                  day{static_cast<unsigned>(t.tm_mday)}};
}

// The local zone's offset from UTC at t, in seconds.
int64_t offsetAt(int64_t t) {
  auto f = localFields(t);
  // With no local fields to compare, the local time is taken to be UTC.
  if (!f) return 0;
  // Reading the local fields as if they were UTC overshoots t by exactly the offset. In a zone two
  // hours ahead, t = 0 shows 02:00, so the result is 7200 - 0 = 7200.
  return wallSeconds(dayOf(*f), f->tm_hour, f->tm_min, f->tm_sec) - t;
}

// The instant a local wall-clock reading names. The offsets a day before and after are
// the candidates: a reading that both fit (a clock set back) is the earlier instant, one
// that neither fits (a clock set forward) is read with the offset from before.
int64_t fromLocal(int64_t wall) {
  // wall is not yet a real instant, but it is within a day of one, so looking a day to either side
  // gives the offsets in force before and after a nearby clock change.
  int64_t before = offsetAt(wall - 86400);
  int64_t after = offsetAt(wall + 86400);
  std::optional<int64_t> best;
  for (int64_t off : {before, after}) {
    int64_t t = wall - off;
    // An offset counts only if the zone really has it at the instant it leads to. Say clocks go
    // back from 03:00 (+7200) to 02:00 (+3600) at 01:00 UTC: the reading 02:30 fits both 00:30 and
    // 01:30 UTC, and the smaller is kept.
    if (offsetAt(t) == off && (!best || t < *best)) best = t;
  }
  // Reached when the reading was skipped. If clocks go forward from 02:00 (+3600) to 03:00 (+7200)
  // at 01:00 UTC, 02:30 fits neither offset; the one from before gives 01:30 UTC, which the clock
  // shows as 03:30.
  return best.value_or(wall - before);
}

// ---- reading --at --------------------------------------------------------------------

// A cursor over the text being matched.
struct Reader {
  // A view only: the text must outlive the Reader. lit moves the cursor just on a match, so
  // alternatives can be tried one after the other; digits may move it even when it fails, so a
  // failed digits has to end the parse.
  std::string_view s;
  size_t i = 0;

  // minN to maxN decimal digits.
  std::optional<int> digits(size_t minN, size_t maxN) {
    size_t start = i;
    int v = 0;
    // Stops at maxN even if more digits follow: digits(2, 2) on "123" gives 12 and leaves the "3"
    // to the next match. The widths used here, at most 4, also keep v far from overflow.
    while (i < s.size() && i - start < maxN && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i - start < minN) return std::nullopt;
    return v;
  }
  bool lit(std::string_view w) {
    if (s.substr(i).starts_with(w)) {
      i += w.size();
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// "YYYY-MM-DD HH:MM[:SS]" ("T" for the blank): the local wall clock as seconds.
std::optional<int64_t> localDateTime(std::string_view text) {
  Reader r{text};
  auto y = r.digits(4, 4);
  if (!y || !r.lit("-")) return std::nullopt;
  auto mo = r.digits(2, 2);
  if (!mo || !r.lit("-")) return std::nullopt;
  auto d = r.digits(2, 2);
  if (!d || !(r.lit(" ") || r.lit("T"))) return std::nullopt;
  // One digit is enough for the hour, so "2026-10-01 8:00" is read too.
  auto h = r.digits(1, 2);
  if (!h || !r.lit(":")) return std::nullopt;
  auto mi = r.digits(2, 2);
  // Zero stands for seconds left out. Once a second colon is seen two digits must follow, or s
  // becomes empty and the text is refused, as with "08:00:".
  std::optional<int> s = 0;
  if (mi && r.lit(":")) s = r.digits(2, 2);
  if (!mi || !s || !r.done()) return std::nullopt;
  using namespace std::chrono;
  year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Has to come before the conversion to sys_days, which would quietly turn 30 February 2026 into
  // 2 March.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return wallSeconds(sys_days{date}, *h, *mi, *s);
}

struct ClockTime {
  int h, mi;
};

// "8:00", "3:04pm" or "3pm", lower case.
std::optional<ClockTime> timeOfDay(std::string_view text) {
  Reader r{text};
  auto h = r.digits(1, 2);
  if (!h) return std::nullopt;
  // Zero covers "3pm", which has no minutes; after a colon two digits are required.
  std::optional<int> mi = 0;
  bool colon = r.lit(":");
  if (colon) mi = r.digits(2, 2);
  if (!mi || *mi > 59) return std::nullopt;
  // Text that ends after the minutes is read on the 24-hour clock. A bare "8" has no colon, goes
  // on to the am/pm test and fails there.
  if (colon && r.done()) {
    if (*h > 23) return std::nullopt;
    return ClockTime{*h, *mi};
  }
  bool pm = r.lit("pm");
  if (!pm && !r.lit("am")) return std::nullopt;
  if (!r.done() || *h > 12) return std::nullopt;
  // Noon and midnight are the odd cases: 12pm stays 12 and 12am becomes 0, while 3pm becomes 15.
  if (pm && *h < 12) *h += 12;
  if (!pm && *h == 12) *h = 0;
  return ClockTime{*h, *mi};
}

}  // namespace

// Tries the forms from the most explicit to the least, and writes out only when one of them
// matches.
Err zorParseAt(std::string_view text, int64_t now, int64_t& out) {
  std::string_view t = trimUnicodeSpace(text);
  // A date takes ten characters, so a "T" at index 10 marks a possible RFC 3339 time. Text that
  // parseRFC3339 refuses is not an error yet: localDateTime accepts the "T" as well.
  if (t.size() > 10 && t[10] == 'T') {
    if (auto v = parseRFC3339(t)) {
      out = *v;
      return std::nullopt;
    }
  }
  if (auto wall = localDateTime(t)) {
    out = fromLocal(*wall);
    return std::nullopt;
  }
  if (auto clock = timeOfDay(asciiLower(t)); clock) {
    if (auto today = localFields(now)) {
      std::chrono::sys_days day = dayOf(*today);
      out = fromLocal(wallSeconds(day, clock->h, clock->mi, 0));
      // A time equal to now counts as past. Tomorrow is worked out from the calendar day and not
      // by adding 86400 seconds, so 08:00 stays 08:00 across a clock change.
      if (out <= now)
        out = fromLocal(wallSeconds(day + std::chrono::days{1}, clock->h, clock->mi, 0));
      return std::nullopt;
    }
  }
  return plainErr(quote(t) + ": use \"YYYY-MM-DD HH:MM\" (your local time) or HH:MM");
}

std::string zorWhen(const zorSchedule& s) {
  // Both tables are indexed straight from tm, where Sunday and January are 0, so their order must
  // not change.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string when;
  if (auto f = localFields(s.At)) {
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", f->tm_hour, f->tm_min);
    when = std::string(kDays[f->tm_wday]) + " " + std::to_string(f->tm_mday) + " " +
           kMonths[f->tm_mon] + " " + clock;
  }
  if (s.Cron.empty()) return when;
  return fmt("next %s, repeats (%s %s)", {when, s.Cron, s.TZ});
}

record zorSchedule::toJSON() const {
  // id, message and at are written even when empty or zero; the remaining fields are dropped when
  // empty.
  return Fields()
      .add("id", ID)
      .add("message", Message)
      .add("at", At)
      .omitEmpty("cron", Cron)
      .omitEmpty("tz", TZ)
      .omitEmpty("session", Session)
      .omitEmpty("text", Text)
      .done();
}

zorSchedule zorSchedule::fromJSON(const json& v) {
  zorSchedule s;
  s.ID = jsonString(v, "id");
  s.Message = jsonString(v, "message");
  if (const json* at = jsonMember(v, "at")) s.At = exactInt64(*at).value_or(0);
  s.Cron = jsonString(v, "cron");
  s.TZ = jsonString(v, "tz");
  s.Session = jsonString(v, "session");
  s.Text = jsonString(v, "text");
  return s;
}

namespace {

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits at runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  // The results are views into s, so the string must outlive them. Leading, trailing and repeated
  // blanks yield no empty entries: " 0  8 " gives two.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (isASCIISpace(s[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !isASCIISpace(s[i])) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

Err zorRemind(const Args& a) {
  std::string message;
  // Words typed without quotes are joined by single blanks, so remind call the dentist works as
  // one message.
  for (const auto& p : a.Pos) message += (message.empty() ? "" : " ") + p;
  message = std::string(trimUnicodeSpace(message));
  if (message.empty()) {
    return usageErr("say what to do, e.g. zorbu remind \"call the dentist\" --in 2h");
  }
  json body = {{"message", message}, {"tz", zorLocalTZ()}};
  int given = 0;
  if (std::string in = a.Str("in"); !in.empty()) {
    std::chrono::seconds d{};
    if (Err e = zorDuration(in, d)) return usageErr("--in " + e->msg);
    if (d < std::chrono::minutes(1)) return usageErr("--in: at least 1 minute");
    // Rounds to the nearest minute: 89 s gives 119 / 60 = 1 and 90 s gives 120 / 60 = 2. The
    // one-minute minimum above keeps the result from being 0.
    body["in_minutes"] = (d.count() + 30) / 60;
    ++given;
  }
  if (std::string at = a.Str("at"); !at.empty()) {
    int64_t when = 0;
    if (Err e = zorParseAt(at, nowSeconds(), when)) return usageErr("--at " + e->msg);
    body["at"] = when;
    ++given;
  }
  if (std::string cron = a.Str("cron"); !cron.empty()) {
    // Only the number of fields is checked here, not what they say.
    if (fields(cron).size() != 5) {
      return usageErr(
          "--cron needs 5 fields: minute hour day-of-month month day-of-week, e.g. \"0 8 * * "
          "1-5\"");
    }
    body["cron"] = cron;
    ++given;
  }
  // Counted after the three options are read, so none and several are both refused here, while a
  // malformed value is reported first.
  if (given != 1) return usageErr("give exactly one of --in, --at or --cron");
  if (std::string chat = a.Str("s", "session"); !chat.empty()) body["session"] = chat;

  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  json answer;
  if (Err e = z.do_("POST", zorapi::kSchedules, Body::of(body), Into::value(answer))) {
    // The path names the whole collection, so "not found" is taken to mean an agent without this
    // service, not a missing reminder.
    if (e->code == kExitNotFound) {
      return errHint("this Zorbu is too old for reminders from the CLI",
                     "ask it instead: zorbu ask \"remind me ...\"", kExitError);
    }
    return e;
  }
  zorSchedule s = zorSchedule::fromJSON(answer);
  return emit(a, s.toJSON(), [&] {
    // Prefers the agent's own description and falls back to the id when there is none.
    out("Set " + zorFirst({s.Text, s.ID}) + "\n");
    out("cancel with: zorbu unremind " + s.ID + "\n");
  });
}

Err zorReminders(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  json answer;
  if (Err e = z.do_("GET", zorapi::kSchedules, Body::none(), Into::value(answer))) return e;
  std::vector<zorSchedule> list;
  if (const json* m = jsonMember(answer, "schedules"); m && m->is_array()) {
    for (const auto& s : *m) list.push_back(zorSchedule::fromJSON(s));
  }
  const json* available = jsonMember(answer, "available");
  // Three states are kept: true, false and not stated. A value that is not a boolean counts as not
  // stated, so it is left out of the JSON and the list is shown as usual.
  if (available && !available->is_boolean()) available = nullptr;

  record schedules = record::array();
  for (const auto& s : list) schedules.push_back(s.toJSON());
  Fields result;
  result.add("schedules", schedules);
  if (available) result.add("available", available->get<bool>());
  return emit(a, result.done(), [&] {
    if (available && !available->get<bool>()) {
      out("Reminders need OZM: this Zorbu is not running on OZM.\n");
      return;
    }
    if (list.empty()) out("No reminders. Set one with: zorbu remind \"TEXT\" --in 1h\n");
    for (const auto& s : list) {
      out(fmt("%-14s %s\n", {s.ID, zorWhen(s)}));
      out("    " + zorOneLine(s.Message, 90) + "\n");
    }
  });
}

Err zorUnremind(const Args& a) {
  std::string id = a.Arg(0);
  if (id.empty()) return usageErr("give the id from `zorbu reminders`");
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  // The id is escaped as one segment, so a slash typed in it cannot change which path is
  // addressed.
  std::string path = std::string(zorapi::kSchedules) + "/" + pathSegmentEscape(id);
  if (Err e = z.do_("DELETE", path, Body::none(), Into::nothing())) {
    // Here "not found" concerns the id itself, unlike in zorRemind.
    if (e->code == kExitNotFound) {
      return errHint("no reminder " + id, "see `zorbu reminders`", kExitNotFound);
    }
    return e;
  }
  return emit(a, Fields().add("deleted", id).done(), [&] { out("Cancelled " + id + ".\n"); });
}

}  // namespace

void registerZorRemind(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back(
      {"remind", "TEXT --in 2h | --at TIME | --cron SPEC",
       "Set a reminder or a scheduled task. Zorbu runs TEXT then and sends you the result.\n\n"
       "Give one of --in 10m, --at \"2026-10-01 08:00\" or --cron \"0 8 * * 1-5\". -s ID picks "
       "the chat.\n"
       "--in takes 10m, 2h, 1d, 1h30m or plain minutes. --at is your local time. --cron is 5 "
       "fields in your timezone,\n"
       "at most once an hour. Results land in the chat \"cli\" unless -s ID.\n\n"
       "Examples:\n"
       "  zorbu remind \"call the dentist\" --in 2h\n"
       "  zorbu remind \"summarise the news\" --cron \"0 8 * * 1-5\"",
       zorRemind});
  table.push_back({"reminders", "",
                   "List reminders and scheduled tasks.\n\n"
                   "Example:\n"
                   "  zorbu reminders",
                   zorReminders});
  table.push_back({"unremind", "ID",
                   "Cancel a reminder or scheduled task.\n\n"
                   "Example:\n"
                   "  zorbu unremind s_1a2b3c",
                   zorUnremind});
}

}  // namespace ozcli
