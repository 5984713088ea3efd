/*
 * Opens DLLs and finds their functions; a failed open reports the number GetLastError gives, read
 * directly after the failed load.
 */
#include <windows.h>

#include <string>

#include "platform/library.h"

namespace ozcli {

void* openLibrary(const char* name, std::string& why) {
  HMODULE library = LoadLibraryA(name);
  if (library == nullptr) why = "error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace ozcli
