#pragma once
// The parts of the chat commands (chats.cc) that stand on their own.

#include <string>
#include <string_view>

#include "cli/args.h"
#include "cli/errors.h"

namespace ozcli {

// The count of -n (its last value), or def when it is not given or empty. Anything but
// a decimal integer of 1 or more is the usage error "-n needs a number, 1 or more".
Err zorN(const Args& a, int64_t def, int64_t& out);

// A message as plain terminal text: trimmed, without "**" and "__", and Markdown links
// (and images) written as "label (target)", or the target alone when the label is empty
// or the same. Conversion stops at the first "](" that does not make a link.
std::string zorPlain(std::string_view text);

}  // namespace ozcli
