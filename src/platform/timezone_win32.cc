// Windows form of the time-zone sources. Not built on POSIX systems.
#include <windows.h>

#include <cstdint>

#include "platform/fs.h"
#include "platform/library.h"
#include "platform/timezone.h"

namespace ozcli {

namespace {

// The zone Windows is set to, by its zone-database name: the system's ICU (Windows 10
// 1903 and later) maps the Windows setting to one. Empty where it has none.
std::string icuDefaultZone() {
  std::string why;
  void* icu = openLibrary("icu.dll", why);
  if (icu == nullptr) return "";
  using GetDefault = std::int32_t (*)(char16_t*, std::int32_t, int*);
  auto get = reinterpret_cast<GetDefault>(librarySymbol(icu, "ucal_getDefaultTimeZone"));
  if (get == nullptr) return "";
  char16_t buf[128] = {};
  int status = 0;  // U_ZERO_ERROR; above zero is a failure
  std::int32_t n = get(buf, 128, &status);
  if (status > 0 || n <= 0 || n >= 128) return "";
  std::string out;
  for (std::int32_t i = 0; i < n; ++i) {
    if (buf[i] > 0x7e) return "";  // zone names are ASCII
    out += static_cast<char>(buf[i]);
  }
  return out;
}

}  // namespace

// Windows has no /etc/localtime and no zone database of its own: TZ is checked against
// one the user points TZDIR at, and otherwise the system's setting gives the name.
TimeZoneSources systemTimeZoneSources() {
  TimeZoneSources s;
  s.tz = getEnv("TZ");
  if (auto dir = getEnv("TZDIR"); dir && !dir->empty()) s.zoneDirs = {*dir};
  s.systemZone = icuDefaultZone();
  return s;
}

}  // namespace ozcli
