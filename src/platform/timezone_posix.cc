/*
 * Gathers the places localTimeZone searches on POSIX systems; a TZDIR that is not empty replaces
 * the usual folders instead of adding to them.
 */
#include "platform/fs.h"
#include "platform/timezone.h"

namespace ozcli {

TimeZoneSources systemTimeZoneSources() {
  TimeZoneSources s;
  s.tz = getEnv("TZ");
  s.localtime = "/etc/localtime";
  s.timezoneFile = "/etc/timezone";
  if (auto dir = getEnv("TZDIR"); dir && !dir->empty()) {
    s.zoneDirs = {*dir};
  } else {
    s.zoneDirs = {"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"};
  }
  return s;
}

}  // namespace ozcli
