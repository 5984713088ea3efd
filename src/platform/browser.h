#pragma once
// Opening an address in the user's default browser.

#include <string>

namespace ozcli {

// Starts the system's opener for url and returns at once; failures are ignored. Does
// nothing when OZM_NO_BROWSER is set (tests, remote shells, people who do not want it).
void openBrowser(const std::string& url);

}  // namespace ozcli
