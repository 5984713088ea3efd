/*
 * Checks the raw head of an HTTP request before its body is dealt with. One function splits the
 * head at CRLF and returns the first fault it meets as text, or an empty string, and then tells
 * the caller how the body is framed. The other looks only at the version that ends the request
 * line. Neither keeps state between calls.
 */
#include "http/head_check.h"

#include <vector>

#include "cli/text.h"

namespace ozmd {

namespace {

// RFC 9110's token characters, of which a field name is made.
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so 'A' (0x41) is tested as 'a' (0x61).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Control characters other than horizontal tab (which a value may hold).
bool controlChar(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

std::string headFault(std::string_view head, BodyFrame* frame) {
  std::vector<std::string_view> lines;
  // The bound is <= so that even an empty head yields one line, which lines.front() below needs. A
  // lone CR or LF does not split a line; it stays inside and fails the character checks.
  for (size_t at = 0; at <= head.size();) {
    size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(head.substr(at, end - at));
    at = end + 2;
  }
  for (char c : lines.front()) {
    if (controlChar(static_cast<unsigned char>(c)))
      return "a control character in the request line";
  }
  std::string length;  // the one Content-Length, once seen
  bool chunkedToo = false, sawLength = false, expectsGo = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    if (line.front() == ' ' || line.front() == '\t') return "a header folded over lines";
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return "a header line without a name";
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (c == ' ' || c == '\t') return "whitespace between a header's name and its colon";
      if (!tokenChar(static_cast<unsigned char>(c)))
        return "a header name with a character it may not have";
    }
    std::string_view value = ozcli::trim(line.substr(colon + 1));
    for (char c : value) {
      if (controlChar(static_cast<unsigned char>(c))) return "a control character in a header";
    }
    if (ozcli::equalFold(name, "transfer-encoding")) chunkedToo = true;
    if (ozcli::equalFold(name, "expect") && ozcli::equalFold(value, "100-continue")) {
      expectsGo = true;
    }
    if (ozcli::equalFold(name, "content-length")) {
      // A list of one value repeated is the same length; any other is two framings.
      size_t from = 0;
      do {
        size_t comma = value.find(',', from);
        std::string_view one = ozcli::trim(
            value.substr(from, comma == std::string_view::npos ? value.npos : comma - from));
        if (one.empty() || one.find_first_not_of("0123456789") != std::string_view::npos) {
          return "a Content-Length that is no number";
        }
        // Compared as text, across repeated headers too: "5, 5" passes, while "5, 05" is refused.
        if (sawLength && one != length) return "two different Content-Length values";
        length = std::string(one);
        sawLength = true;
        // After the last item this steps past the end to stop the loop; a trailing comma leaves
        // from at the size, so "5," is refused for its empty item.
        from = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
      } while (from <= value.size());
    }
  }
  if (sawLength && chunkedToo) return "both Content-Length and Transfer-Encoding";
  // Reached only without a fault, so a refused head leaves the caller's frame untouched.
  if (frame) {
    frame->chunked = chunkedToo;
    frame->expectsGo = expectsGo;
    frame->length = 0;
    for (char c : length) {
      // Keeps the next step from wrapping: a length too large for 64 bits becomes UINT64_MAX, not
      // a small number.
      if (frame->length > (UINT64_MAX - 9) / 10) {
        frame->length = UINT64_MAX;
        break;
      }
      frame->length = frame->length * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return "";
}

bool versionSpoken(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  // Without a space rfind gives npos, and npos + 1 is 0, so the whole line is compared.
  std::string_view version = line.substr(line.rfind(' ') + 1);
  return version == "HTTP/1.1" || version == "HTTP/1.0";
}

}  // namespace ozmd
