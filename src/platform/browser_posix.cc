#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/browser.h"
#include "platform/fs.h"

extern char** environ;

namespace ozcli {

void openBrowser(const std::string& url) {
  if (!getEnv("OZM_NO_BROWSER").value_or("").empty()) return;
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
#endif
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!browserWithheld(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);
  // Double fork: the opener is adopted by init, so we neither wait for it nor leave a zombie.
  // The session is left before the opener is made: once we have waited for the middle
  // process, nothing that ends our session or process group (a closing terminal) can
  // reach the opener.
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    setsid();
    if (fork() == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
      }
      environ = env.data();
      execlp(opener, opener, url.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
}

}  // namespace ozcli
