#pragma once
// The framing rules a request head must keep before anything reads it further. A head
// that two parsers could read two ways (how long its body is, which header a line is)
// is refused: a proxy in front of ozmd, or an app behind it, might read it the other way.

#include <cstdint>
#include <string>
#include <string_view>

namespace ozmd {

// How a request's body is framed, as its head declares it.
struct BodyFrame {
  bool chunked = false;    // Transfer-Encoding: the body's length is known at its end
  uint64_t length = 0;     // Content-Length otherwise (UINT64_MAX past what a number holds)
  bool expectsGo = false;  // Expect: 100-continue, so the client waits before the body
};

// Why the head (its request line and fields, without the blank line that ends it) must be
// refused with 400; "" when it may be read. frame, when given, gets the body's framing.
std::string headFault(std::string_view head, BodyFrame* frame = nullptr);

// Whether the request line (the head's first) names HTTP/1.0 or HTTP/1.1, the versions
// this server speaks; a client that starts HTTP/2 without asking gets 505 rather than a
// closed connection.
bool versionSpoken(std::string_view head);

}  // namespace ozmd
