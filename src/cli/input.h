#pragma once
// Standard input as commands read it, through the Streams seam (cli/output.h).

#include <cstddef>
#include <string>

#include "cli/errors.h"

namespace ozcli {

// Standard input to its end, at most max bytes; what lies beyond is left unread. A
// read failure is an error.
Err readStdin(size_t max, std::string& data);

// Standard input up to and including the first line feed, at most max bytes, or to
// its end. Read failures end the line quietly.
std::string readLine(size_t max);

}  // namespace ozcli
