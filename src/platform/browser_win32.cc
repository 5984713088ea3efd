#include <windows.h>

#include "platform/browser.h"
#include "platform/fs.h"

namespace ozcli {

void openBrowser(const std::string& url) {
  if (!getEnv("OZM_NO_BROWSER").value_or("").empty()) return;
  std::string cmdline = "rundll32 url.dll,FileProtocolHandler \"" + url + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(nullptr, cmdline.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                     nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace ozcli
