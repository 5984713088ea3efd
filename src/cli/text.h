#pragma once
// Small text helpers. Letter case and white space are ASCII here whatever the locale:
// names, schemes, header names and extensions are compared the same on every machine.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ozcli {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// s with an upper-case ASCII first letter made lower-case: a system's message read
// mid-sentence ("cannot read x: no such file or directory").
std::string lowerInitial(std::string s);

// Whether a and b are equal but for ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// Space, tab, line feed, vertical tab, form feed or carriage return.
constexpr bool isASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// s without ASCII white space at either end, or at its end only.
std::string_view trim(std::string_view s);
std::string_view trimRight(std::string_view s);
// s without white space at either end, ASCII or any Unicode White_Space character in
// UTF-8 (no-break space, ideographic space, ...): what a service may pad its text with.
std::string_view trimUnicodeSpace(std::string_view s);
// The length of the white-space character (ASCII or Unicode, as above) that s starts
// with; 0 when it starts with another character or is empty.
size_t leadingUnicodeSpace(std::string_view s);

enum class PlusSign { Refused, Allowed };
// A size for people: "512 B", "1.5 KB", "12.5 MB" (units of 1024).
std::string sizeText(int64_t n);

// A decimal integer with an optional "-" (and "+" when allowed) and nothing else, no
// white space; nullopt when s is not one or the value does not fit.
std::optional<int64_t> parseInt64(std::string_view s, PlusSign plus = PlusSign::Refused);

}  // namespace ozcli
