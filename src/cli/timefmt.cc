#include "cli/timefmt.h"

#include <chrono>
#include <cstdio>

namespace ozcli {

namespace {
struct UTCParts {
  int year;
  unsigned month, day, hour, minute, second;
};

UTCParts utcParts(int64_t secs) {
  using namespace std::chrono;
  sys_seconds t{seconds{secs}};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count())};
}
}  // namespace

std::string rfc3339UTC(int64_t secs) {
  UTCParts p = utcParts(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

std::string minutesUTC(int64_t secs) {
  UTCParts p = utcParts(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u UTC", p.year, p.month, p.day, p.hour,
                p.minute);
  return buf;
}

}  // namespace ozcli
