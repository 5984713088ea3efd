// Windows form of the time-zone sources. Not built on POSIX systems.
#include "platform/fs.h"
#include "platform/timezone.h"

namespace ozcli {

// Windows has no /etc/localtime and no zone database of IANA names: only TZ can name
// the zone, checked against a database the user points TZDIR at.
TimeZoneSources systemTimeZoneSources() {
  TimeZoneSources s;
  s.tz = getEnv("TZ");
  if (auto dir = getEnv("TZDIR"); dir && !dir->empty()) s.zoneDirs = {*dir};
  return s;
}

}  // namespace ozcli
