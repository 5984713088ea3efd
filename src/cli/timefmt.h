#pragma once
// Times shown to users and written into documents, always in UTC, and the times
// services write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ozcli {

// Unix seconds as "2025-01-02T03:04:05Z".
std::string rfc3339UTC(int64_t secs);
// Unix seconds as "2025-01-02 03:04 UTC".
std::string minutesUTC(int64_t secs);

// Unix seconds of an RFC 3339 time ("2026-09-28T23:08:05.123+02:00": fraction optional
// and dropped, "Z" or a numeric offset); nullopt for anything else, including a date or
// time of day that does not exist and a leap second.
std::optional<int64_t> parseRFC3339(std::string_view s);

}  // namespace ozcli
