#include "cli/build_info.h"

// Only this file is compiled with the build-time settings, so nothing else can read
// them around the functions above.
#if !defined(OZM_SERVICE_DOMAIN) || !defined(OZM_DEFAULT_API) || !defined(OZM_DOWNLOAD_BASE)
#error "build_info.cc needs OZM_SERVICE_DOMAIN, OZM_DEFAULT_API and OZM_DOWNLOAD_BASE"
#endif

namespace ozcli {

std::string serviceDomain() { return OZM_SERVICE_DOMAIN; }
std::string homeURL() { return "https://" + serviceDomain(); }
std::string defaultAPIAddress() { return OZM_DEFAULT_API; }
std::string downloadBaseAddress() { return OZM_DOWNLOAD_BASE; }

std::string userAgent(std::string_view program) {
  return std::string(program) + "-cli/" + std::string(kVersion);
}

}  // namespace ozcli
