#pragma once
// Five-field cron rules (minute hour day-of-month month day-of-week) read in a named time
// zone from the system's zone database, through Howard Hinnant's date/tz library.

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace ozmd::agent {

struct CronRule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;     // 1..31
  std::bitset<13> months;   // 1..12
  std::bitset<7> weekdays;  // 0 = Sunday
  // As classic cron: when both day fields are restricted, either one matching is enough.
  bool daysAny = true, weekdaysAny = true;
};

// Numbers, "*", ranges "a-b", steps "*/n" and "a-b/n", lists "a,b", month names (jan..dec)
// and weekday names (sun..sat); weekday 7 is Sunday too. false with a reason otherwise.
bool parseCron(std::string_view spec, CronRule& out, std::string& error);

// The zone of that name (as "Europe/Berlin", "UTC"); nullptr when the database has none.
const date::time_zone* findZone(std::string_view name);

// The first moment strictly after `after` (Unix seconds) at which the rule fires, reading
// its fields as wall-clock time in zone. A wall-clock time that a change to summer time
// skips fires at the end of the gap; one that the change back repeats fires once, at its
// first occurrence. nullopt when nothing fires within eight years (as "0 0 31 2 *").
std::optional<int64_t> nextFire(const CronRule& rule, const date::time_zone* zone, int64_t after);

}  // namespace ozmd::agent
