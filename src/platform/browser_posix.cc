#include <sys/wait.h>
#include <unistd.h>

#include "platform/browser.h"
#include "platform/fs.h"

namespace ozcli {

void openBrowser(const std::string& url) {
  if (!getEnv("OZM_NO_BROWSER").value_or("").empty()) return;
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  // Double fork: the opener is adopted by init, so we neither wait for it nor leave a zombie.
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    if (fork() == 0) {
      setsid();
      execlp(opener, opener, url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace ozcli
