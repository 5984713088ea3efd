#pragma once
// The name of the user's local time zone, as the agent sends it along ("Europe/Berlin").

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ozcli {

// Where the name is looked for.
struct TimeZoneSources {
  std::optional<std::string> tz;                // the TZ environment variable
  std::filesystem::path localtime;              // a link into the zone database; empty: none
  std::filesystem::path timezoneFile;           // a file holding the name; empty: none
  std::vector<std::filesystem::path> zoneDirs;  // the zone database, first match wins
  std::string systemZone;  // the system's own setting as a zone name (Windows); may be empty
};

// This system's sources: TZ, /etc/localtime and /etc/timezone where the system has them,
// and the zone database in TZDIR or the system's usual folders.
TimeZoneSources systemTimeZoneSources();

// Whether the zone database in dirs can load the zone called name: "UTC" always; any
// other name must be relative, without "..", and name a TZif file under one of dirs.
bool zoneLoadable(const std::string& name, const std::vector<std::filesystem::path>& dirs);

// The zone's name, possibly empty, from the first of these that gives one:
//  1. TZ without one leading ":", when not empty, not "Local" and loadable;
//  2. the path the localtime link resolves to, after its first "zoneinfo/";
//  3. the timezone file's content without surrounding white space;
//  4. the system's own setting.
std::string localTimeZone(const TimeZoneSources& from);
std::string localTimeZone();

}  // namespace ozcli
