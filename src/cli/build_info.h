#pragma once
// What this build of the program is and which hosting service it ships for, in one place.

#include <string>
#include <string_view>

namespace ozcli {

// The program's version, the same for both personas.
inline constexpr std::string_view kVersion = "0.1.0";

// Settings fixed at build time (the CMake cache variables OZM_SERVICE_DOMAIN,
// OZM_DEFAULT_API and OZM_DOWNLOAD_BASE).
std::string serviceDomain();        // apps are served at NAME.<domain>
std::string homeURL();              // "https://" + the service domain
std::string defaultAPIAddress();    // the hosting API when nothing else names one
std::string downloadBaseAddress();  // where builds and their checksum list are published

// "PROGRAM-cli/VERSION". Every JSON request of both personas says userAgent("ozm"); the
// agent client's raw downloads say userAgent("zorbu").
std::string userAgent(std::string_view program);

}  // namespace ozcli
