/*
 * Changes and compares letter case, trims white space, parses whole integers strictly and formats
 * sizes. The trimming functions copy nothing: they return views into the caller's text, which must
 * outlive them. The Unicode scans at both ends share one table of encoded spaces and take off one
 * character per step.
 */
#include "cli/text.h"

#include <charconv>
#include <cstdio>

namespace ozcli {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

std::string lowerInitial(std::string s) {
  if (!s.empty()) s[0] = asciiLower(s[0]);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  return trimRight(s);
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {
// Each entry starts with a UTF-8 lead byte, so in valid text a match at the end cannot begin
// inside another character.
constexpr std::string_view kUnicodeSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// Length of a white-space code point at the end of s, 0 when none.
size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.back())) return 1;
  for (auto sp : kUnicodeSpaces)
    if (s.ends_with(sp)) return sp.size();
  return 0;
}
}  // namespace

size_t leadingUnicodeSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (isASCIISpace(s.front())) return 1;
  for (auto sp : kUnicodeSpaces)
    if (s.starts_with(sp)) return sp.size();
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (size_t n = leadingUnicodeSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view s, PlusSign plus) {
  // from_chars does not accept a leading "+", so it is taken off first; without the second test
  // "+-5" would then parse as -5.
  if (plus == PlusSign::Allowed && s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both tests are needed: "12x" converts to 12 without an error but stops before the end, while
  // 9223372036854775808 is reported as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string sizeText(int64_t n) {
  char buf[64];
  // The unit is picked from the exact byte count before rounding: 1536 / 1024 prints as "1.5 KB".
  // A negative n stays in bytes.
  if (n >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

}  // namespace ozcli
