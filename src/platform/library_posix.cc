#include <dlfcn.h>

#include "platform/library.h"

namespace ozcli {

void* openLibrary(const char* name, std::string& why) {
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* err = dlerror();
    why = err != nullptr ? err : "unknown reason";
  }
  return library;
}

void* librarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace ozcli
