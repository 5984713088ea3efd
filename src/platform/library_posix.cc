#include <dlfcn.h>

#include "platform/library.h"

namespace ozcli {

void* openLibrary(const char* name, std::string& why) {
  // Lazy, as the system loads a program's own libraries: libcurl's closure has some
  // thirty libraries, several not linked to bind at once (Kerberos, GMP, RTMP), and
  // binding every function they could call costs more than the request itself. The
  // functions the caller needs are looked up one by one and checked.
  void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) {
    const char* err = dlerror();
    why = err != nullptr ? err : "unknown reason";
  }
  return library;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace ozcli
