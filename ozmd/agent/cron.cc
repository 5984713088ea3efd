/*
 * Reads a five-field schedule into bit sets and searches a zone's local calendar for a time that
 * matches them. parseCron cuts the text at white space and gives each piece to parseField, which
 * marks the allowed values in a scratch vector that parseCron copies into the rule. nextFire then
 * needs just that rule, a zone from findZone and a moment to start after. Nothing is remembered
 * between calls, so a caller steps through a schedule by passing in the last moment it got.
 */
#include "agent/cron.h"

#include <date/tz.h>

#include <array>
#include <vector>

#include "cli/text.h"

namespace ozmd::agent {

namespace {

struct Field {
  const char* name;
  int low, high;
  const std::array<std::string_view, 13>* names;  // index = value
};

// The index is the number a name stands for, so the blank first entry puts jan at 1. value()
// passes over blank entries, so the padding can never match.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "", "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 13> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat", "", "", "", "", "", ""};

std::optional<int> value(std::string_view s, const Field& f) {
  if (f.names) {
    std::string lower = ozcli::asciiLower(s);
    for (size_t i = 0; i < f.names->size(); ++i) {
      if (!(*f.names)[i].empty() && lower == (*f.names)[i]) return static_cast<int>(i);
    }
  }
  auto n = ozcli::parseInt64(s);
  // The bounds are tested before the cast to int, and they keep what parseField uses as an index
  // inside its `set`.
  if (!n || *n < f.low || *n > f.high) return std::nullopt;
  return static_cast<int>(*n);
}

// Empty pieces are kept, so "1,,2" gives three parts and the stray comma reaches parseField. The
// views point into s and live no longer than its text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

// One field into the values it allows (indexes of `set`); false with a reason.
bool parseField(std::string_view text, const Field& f, std::vector<bool>& set, bool& any,
                std::string& error) {
  set.assign(static_cast<size_t>(f.high) + 1, false);
  any = text == "*";
  auto bad = [&](std::string_view part) {
    error = std::string(f.name) + ": cannot read \"" + std::string(part) + "\"";
    return false;
  };
  for (std::string_view part : split(text, ',')) {
    std::string_view range = part;
    int step = 1;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      auto n = ozcli::parseInt64(part.substr(slash + 1));
      // Bounding the step by the field's highest value also keeps v += step below from
      // overflowing.
      if (!n || *n < 1 || *n > f.high) return bad(part);
      step = static_cast<int>(*n);
      range = part.substr(0, slash);
    }
    int from = f.low, to = f.high;
    if (range != "*") {
      size_t dash = range.find('-');
      auto a = value(range.substr(0, dash), f);
      if (!a) return bad(part);
      from = to = *a;
      if (dash != std::string_view::npos) {
        auto b = value(range.substr(dash + 1), f);
        // A range may not wrap: "fri-sun" is 5 to 0 and is refused, while "5-7" covers Friday to
        // Sunday.
        if (!b || *b < *a) return bad(part);
        to = *b;
      } else if (step > 1) {
        to = f.high;  // "5/15": from 5 on
      }
    }
    // "1-10/4" sets 1, 5 and 9. Parts of a list add to the same set, so overlaps do no harm.
    for (int v = from; v <= to; v += step) set[static_cast<size_t>(v)] = true;
  }
  return true;
}

}  // namespace

bool parseCron(std::string_view spec, CronRule& out, std::string& error) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < spec.size()) {
    while (i < spec.size() && ozcli::isASCIISpace(spec[i])) ++i;
    size_t j = i;
    while (j < spec.size() && !ozcli::isASCIISpace(spec[j])) ++j;
    if (j > i) fields.push_back(spec.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 5) {
    error = "a cron rule has 5 fields: minute hour day-of-month month day-of-week";
    return false;
  }
  // The order must match the cases of the switch below, which go by the same index k.
  static const Field kFields[] = {{"minute", 0, 59, nullptr},
                                  {"hour", 0, 23, nullptr},
                                  {"day of month", 1, 31, nullptr},
                                  {"month", 1, 12, &kMonthNames},
                                  {"day of week", 0, 7, &kDayNames}};
  // Filled apart from out, so a refusal in a later field leaves the caller's rule as it was.
  CronRule rule;
  std::vector<bool> set;
  bool any = false;
  for (size_t k = 0; k < 5; ++k) {
    if (!parseField(fields[k], kFields[k], set, any, error)) return false;
    for (size_t v = 0; v < set.size(); ++v) {
      if (!set[v]) continue;
      switch (k) {
        case 0:
          rule.minutes.set(v);
          break;
        case 1:
          rule.hours.set(v);
          break;
        case 2:
          rule.days.set(v);
          // This line is reached whenever the field was accepted, because an accepted field has at
          // least one value set.
          rule.daysAny = any;
          break;
        case 3:
          rule.months.set(v);
          break;
        default:
          // 7 % 7 is 0, so both spellings of Sunday share one bit and agree with c_encoding() in
          // nextFire.
          rule.weekdays.set(v % 7);
          rule.weekdaysAny = any;
      }
    }
  }
  out = rule;
  return true;
}

// locate_zone throws for an unknown name, which becomes nullptr here. The zone belongs to the
// library's database, so the caller must not delete it.
const date::time_zone* findZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<int64_t> nextFire(const CronRule& rule, const date::time_zone* zone, int64_t after) {
  if (!zone) return std::nullopt;
  using namespace std::chrono;
  try {
    auto start = zone->to_local(date::sys_seconds{seconds{after}});
    // A day earlier: the wall clock may run behind after a change back.
    auto day = date::floor<date::days>(start) - date::days{1};
    // 29 February can be eight years away, as from 2096 to 2104, since 2100 is no leap year. That
    // is 2921 days, within the 2928 searched.
    auto lastDay = day + date::days{8 * 366};
    for (; day <= lastDay; day += date::days{1}) {
      date::year_month_day ymd{day};
      if (!rule.months.test(static_cast<unsigned>(ymd.month()))) continue;
      bool dayOK = rule.days.test(static_cast<unsigned>(ymd.day()));
      bool weekdayOK = rule.weekdays.test(date::weekday{day}.c_encoding());
      // An unrestricted field has all its bits set, so "and" leaves the decision to the other one:
      // "0 0 * * 1" means Mondays. With both restricted, "0 0 13 * 5" matches each 13th and each
      // Friday.
      bool matches = rule.daysAny || rule.weekdaysAny ? dayOK && weekdayOK : dayOK || weekdayOK;
      if (!matches) continue;
      for (size_t h = 0; h < 24; ++h) {
        if (!rule.hours.test(h)) continue;
        for (size_t m = 0; m < 60; ++m) {
          if (!rule.minutes.test(m)) continue;
          date::local_seconds wall =
              day + hours{static_cast<int>(h)} + minutes{static_cast<int>(m)};
          // A skipped wall-clock time maps to the moment the gap ends, both ways. A repeated
          // one fires at its first occurrence, and again at its second only for a rule of
          // every hour, which follows the clock through the repeated hour.
          int64_t first = zone->to_sys(wall, date::choose::earliest).time_since_epoch().count();
          // Strictly later, so passing in the last fire time moves on. It also keeps a gap from
          // firing twice: if 02:00 and 02:30 are both skipped, they map to the same moment.
          if (first > after) return first;
          if (rule.hours.all()) {
            int64_t second = zone->to_sys(wall, date::choose::latest).time_since_epoch().count();
            if (second > after) return second;
          }
        }
      }
    }
  } catch (const std::exception&) {
    // The library reports broken zone data by throwing; it counts as no next time.
  }
  return std::nullopt;
}

}  // namespace ozmd::agent
