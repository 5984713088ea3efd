#pragma once
// Opening an address in the user's default browser.

#include <string>
#include <string_view>

namespace ozcli {

// Starts the system's opener for url and returns at once; failures are ignored. Does
// nothing when OZM_NO_BROWSER is set (tests, remote shells, people who do not want it).
// The opener and the browser it starts get the environment without the program's secret
// variables (browserWithheld), and their output goes nowhere: a missing browser's
// complaints would land after the shell's prompt is back.
void openBrowser(const std::string& url);

// Whether an environment entry ("NAME=value") is one the opener does not get.
bool browserWithheld(std::string_view entry);

}  // namespace ozcli
