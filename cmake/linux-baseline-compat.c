/* What the build host's C++ runtime (libstdc++, built for a newer C library) calls and
   glibc 2.31 does not have. Linked into every program of the baseline build
   (cmake/linux-baseline.cmake); the static runtime's references bind here, so the
   program asks the system's C library for neither. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

/* glibc 2.32 keeps this true until a second thread starts, to spare the runtime its
   atomic operations. Never true here: always the safe, atomic path. */
char __libc_single_threaded = 0;

/* glibc 2.36: a random number from the kernel's generator, which never fails but for a
   kernel without getrandom (older than 3.17, which no supported system runs). */
uint32_t arc4random(void) {
  uint32_t value;
  unsigned char* p = (unsigned char*)&value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n > 0)
      got += (size_t)n;
    else if (n < 0 && errno != EINTR)
      abort();
  }
  return value;
}
