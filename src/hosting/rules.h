#pragma once
// Rules of the hosting service that the deploy tool checks before sending and ozmd
// enforces, so that both read the same numbers. Includes no client header.

#include <cstddef>
#include <cstdint>

namespace ozcli {

// What one app may hold. These are the defaults: a service announces its own in its
// self-description, and ozmd takes others on its command line.
struct HostingLimits {
  int64_t bytesPerApp = 10485760;
  int64_t filesStatic = 100;
  int64_t filesDynamic = 300;  // node and python apps
};

// The largest request body the service takes (12 MiB): an upload is measured against it
// before it is sent.
inline constexpr size_t kMaxRequestBytes = 12582912;

}  // namespace ozcli
