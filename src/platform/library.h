#pragma once
// Shared libraries opened while the program runs, for what only some commands need.

#include <string>

namespace ozcli {

// Opens a library by its file name, searched for as the system searches for the
// libraries a program needs. nullptr, with the system's reason in why, when it cannot
// be opened. A library stays open until the process ends.
void* openLibrary(const char* name, std::string& why);

// The address of a function of an open library; nullptr when it has none by that name.
void* librarySymbol(void* library, const char* name);

}  // namespace ozcli
