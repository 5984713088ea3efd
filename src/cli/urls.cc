/*
 * Percent-encodes text byte by byte, so a multi-byte UTF-8 character becomes several %XX groups.
 * Path and query escaping share the unreserved set and differ in what else they let through; form
 * encoding builds on query escaping.
 */
#include "cli/urls.h"

namespace ozcli {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// c must be unsigned: 0xE9 splits into 14 and 9 and gives "%E9", while a negative value would
// index outside kHex.
void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}
}  // namespace

std::string pathSegmentEscape(std::string_view s) {
  std::string out;
  if (s == "." || s == "..") {
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  for (unsigned char c : s) {
    if (unreserved(c) || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      // A literal "+" becomes "%2B" below, so the two stay distinct.
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

}  // namespace ozcli
