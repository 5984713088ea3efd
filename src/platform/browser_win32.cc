/*
 * Starts the system's URL handler as a detached rundll32 process, with an environment block
 * rebuilt to leave out the withheld entries, and does not wait for it.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/browser.h"
#include "platform/fs.h"

namespace ozcli {

void openBrowser(const std::string& url) {
  if (!getEnv("OZM_NO_BROWSER").value_or("").empty()) return;
  std::string cmdline = "rundll32 url.dll,FileProtocolHandler \"" + url + "\"";
  // The environment block: "NAME=value\0" entries and a closing "\0".
  std::string block;
  if (char* all = GetEnvironmentStringsA()) {
    // Each step skips one entry and its terminator; an empty entry marks the end.
    for (const char* e = all; *e != '\0'; e += std::strlen(e) + 1) {
      if (!browserWithheld(e)) block.append(e, std::strlen(e) + 1);
    }
    FreeEnvironmentStringsA(all);
  }
  block.push_back('\0');
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                     block.data(), nullptr, &si, &pi)) {
    // Closing these handles leaves the started process running.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace ozcli
