#pragma once
// Text formatting shared by the commands, following the program's own format strings:
// %s (text), %d (integer), %v (plain text form of a value), %q (quoted text), %o (octal)
// and %%, each with an optional '-' flag (pad on the right) and a width counted in
// characters (code points), never bytes.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "cli/json_write.h"

namespace ozcli {

// One argument of fmt(). Integers stay integers; a json argument prints with %v rules.
struct FmtArg {
  std::variant<std::string_view, int64_t, uint64_t, double, bool, const json*, const record*> v;
  FmtArg(std::string_view s) : v(s) {}
  FmtArg(const std::string& s) : v(std::string_view(s)) {}
  FmtArg(const char* s) : v(std::string_view(s)) {}
  FmtArg(int i) : v(int64_t(i)) {}
  FmtArg(long i) : v(int64_t(i)) {}
  FmtArg(long long i) : v(int64_t(i)) {}
  FmtArg(unsigned i) : v(uint64_t(i)) {}
  FmtArg(unsigned long i) : v(uint64_t(i)) {}
  FmtArg(unsigned long long i) : v(uint64_t(i)) {}
  FmtArg(double d) : v(d) {}
  FmtArg(bool b) : v(b) {}
  FmtArg(const json& j) : v(&j) {}
  FmtArg(const record& j) : v(&j) {}
};

// Formats like the program's format strings. A directive without an argument prints
// "%!v(MISSING)"; extra arguments are ignored. Arguments must outlive the call.
std::string fmt(std::string_view format, std::initializer_list<FmtArg> args = {});

// The plain text form of a value (%v): strings unchanged; numbers in shortest
// round-trip form, exponent form ("1e+06", at least two exponent digits) when the
// decimal exponent is below -4 or 6 or more; true/false; null as "<nil>"; lists as
// "[a b]"; objects as "map[k:v k2:v2]" in sorted key order.
std::string plainValue(const json& v);
std::string plainValue(const record& v);
std::string plainNumber(double d);

// A text in double quotes with backslash escapes (%q): \a \b \f \n \r \t \v \\ \",
// other control and non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid
// UTF-8 bytes as \xNN; printable characters stay as they are.
std::string quote(std::string_view s);

// s padded with blanks on the right (left when rightAlign) to width characters.
std::string pad(std::string_view s, size_t width, bool rightAlign = false);

// Number of code points in UTF-8 text (an invalid byte counts as one).
size_t charCount(std::string_view s);

// One code point decoded from UTF-8: cp is -1 for an invalid byte (overlong form,
// surrogate, beyond U+10FFFF or cut short), which then always has size 1.
struct Rune {
  int32_t cp;
  size_t size;
};
// Decodes the code point that starts at s[i]; i must be below s.size().
Rune decodeRune(std::string_view s, size_t i);

}  // namespace ozcli
