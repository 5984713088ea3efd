#pragma once
// The running program as a file, and the names of the system it was built for.

#include <filesystem>
#include <string_view>

#include "cli/errors.h"

namespace ozcli {

// Short lower-case names of the operating system ("linux", "darwin", "windows") and the
// processor ("amd64", "arm64") this program was compiled for.
std::string_view buildOS();
std::string_view buildArch();
// What executables carry after their name: ".exe" on Windows, else "".
std::string_view exeSuffix();

// The path of the running program with symbolic links resolved; the unresolved path
// when resolving fails.
Err selfPath(std::filesystem::path& out);

// Gives a freshly written program file the permission bits of an installed program.
Err makeExecutable(const std::filesystem::path& path);

}  // namespace ozcli
