// The time-zone rules, the same on every platform; where the sources live is in
// timezone_posix.cc / timezone_win32.cc.
#include "platform/timezone.h"

#include <fstream>
#include <system_error>

#include "cli/text.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

bool zoneLoadable(const std::string& name, const std::vector<fs::path>& dirs) {
  if (name == "UTC") return true;
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      name.find("..") != std::string::npos) {
    return false;
  }
  for (const auto& dir : dirs) {
    std::ifstream in(dir / name, std::ios::binary);
    char magic[4] = {};
    // A folder such as "Europe" yields no four bytes to read, so it does not pass as a zone.
    if (in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif") {
      return true;
    }
  }
  return false;
}

std::string localTimeZone(const TimeZoneSources& from) {
  if (from.tz) {
    std::string name = *from.tz;
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    // A rule such as "CET-1CEST" names no file in the database, so the search goes on with the
    // localtime link.
    if (!name.empty() && name != "Local" && zoneLoadable(name, from.zoneDirs)) return name;
  }
  if (!from.localtime.empty()) {
    std::error_code ec;
    std::string target = fs::canonical(from.localtime, ec).generic_string();
    constexpr std::string_view kMark = "zoneinfo/";
    // For /usr/share/zoneinfo/Europe/Berlin the mark is found at 11; skipping its 9 characters
    // leaves "Europe/Berlin". A localtime that is a plain copy has no mark in its path, and the
    // timezone file is tried next.
    if (size_t at = target.find(kMark); !ec && at != std::string::npos) {
      return target.substr(at + kMark.size());
    }
  }
  // readFile returns an error or nullopt, so the negation means the file was read.
  if (std::string text; !from.timezoneFile.empty() && !readFile(from.timezoneFile, text)) {
    return std::string(trim(text));
  }
  return from.systemZone;
}

std::string localTimeZone() { return localTimeZone(systemTimeZoneSources()); }

}  // namespace ozcli
