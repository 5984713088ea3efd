// A dynamic-loader audit module (LD_AUDIT) under which no library whose file name
// starts with "libcurl" can be found: the program runs as on a system without libcurl.
#include <link.h>

#include <cstring>

extern "C" {

unsigned int la_version(unsigned int version) { return version; }

char* la_objsearch(const char* name, uintptr_t*, unsigned int) {
  const char* base = std::strrchr(name, '/');
  base = base != nullptr ? base + 1 : name;
  return std::strncmp(base, "libcurl", 7) == 0 ? nullptr : const_cast<char*>(name);
}
}
