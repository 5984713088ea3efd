#pragma once
// Times shown to users and written into documents, always in UTC.

#include <cstdint>
#include <string>

namespace ozcli {

// Unix seconds as "2025-01-02T03:04:05Z".
std::string rfc3339UTC(int64_t secs);
// Unix seconds as "2025-01-02 03:04 UTC".
std::string minutesUTC(int64_t secs);

}  // namespace ozcli
