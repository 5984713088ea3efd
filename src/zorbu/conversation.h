#pragma once
// The message that ask sends (conversation.cc); zorbu::send sends it.

#include <string>

#include "cli/args.h"
#include "cli/errors.h"

namespace ozcli {

// The positional arguments joined by blanks, with piped stdin (unless --no-stdin) added
// as a fenced block, or alone when there are no arguments. Piped input is read up to
// 16 MiB and sent up to its last 60,000 bytes (noted), from a line start when one is
// near; trailing line feeds are dropped.
Err zorMessage(const Args& a, std::string& message);

}  // namespace ozcli
