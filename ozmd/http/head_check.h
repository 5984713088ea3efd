#pragma once
// The framing rules a request head must keep before anything reads it further. A head
// that two parsers could read two ways (how long its body is, which header a line is)
// is refused: a proxy in front of ozmd, or an app behind it, might read it the other way.

#include <string>
#include <string_view>

namespace ozmd {

// Why the head (its request line and fields, without the blank line that ends it) must be
// refused with 400; "" when it may be read.
std::string headFault(std::string_view head);

}  // namespace ozmd
