/*
 * Turns values into text under format strings. fmt scans the format, render picks the form for the
 * type each argument holds, and pad widens the result. Document values go on to renderJSON, which
 * uses the recursive appendPlain for their plain form. A verb that does not fit its argument
 * yields a "%!" text in the output, so fmt has no error to return. decodeRune is the UTF-8 decoder
 * beneath quote, charCount and the reading of verbs; its callers step forward by the size it
 * returns, which is at least 1.
 */
#include "cli/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

namespace ozcli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points at or above U+00A0 that print as escapes under %q: spaces other than
// U+0020, line and paragraph separators, format characters, private use areas,
// noncharacters and the planes that hold nothing.
struct Range {
  int32_t lo, hi;
};
// Must stay in ascending order without overlaps: isPrintable stops at the first range that starts
// above the code point, so a range added out of place could be passed over.
constexpr Range kNonPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrintable(int32_t cp) {
  if (cp < 0x20) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;
  // The mask drops the plane and the lowest bit, so one test covers both: 0x1FFFF & 0xFFFE is
  // 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : kNonPrintable) {
    // The sorted order makes this a final answer: U+00E9 passes the first two ranges, lies below
    // 0x0600 and is printable.
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

// Writes exactly the given number of digits, highest first and with leading zeros; bits above them
// are dropped. 0xA with 2 digits gives "0a".
void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// v is the magnitude and the sign goes in front: 8 with negative set gives "-10". A 64-bit value
// takes at most 22 octal digits, so buf has room.
std::string octal(uint64_t v, bool negative) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v, 8);
  std::string out = negative ? "-" : "";
  out.append(buf, res.ptr);
  return out;
}

std::string octal(int64_t v) {
  // The magnitude of INT64_MIN only fits unsigned.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return octal(mag, v < 0);
}

// Numbers from the services are 64-bit floating-point values, so an integer read into
// a document prints as that double would: one million as "1e+06". Below one million
// both forms agree and the integer prints its digits.
template <class N>
std::string plainInteger(N n) {
  bool large = n >= N(1000000);
  // Only for signed types: in an unsigned one -1000000 would wrap to a huge number, and nearly
  // every value would count as large.
  if constexpr (std::is_signed_v<N>) large = large || n <= N(-1000000);
  if (large) return plainNumber(static_cast<double>(n));
  return std::to_string(n);
}

// Recurses into lists and objects. get_ptr gives a pointer to the stored value without converting
// it, so the type asked for must match the case. Strings are not quoted at any depth: the list ["a
// b"] and the list ["a","b"] both come out as "[a b]".
template <class J>
void appendPlain(std::string& out, const J& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean:
      out += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += plainInteger(*v.template get_ptr<const typename J::number_integer_t*>());
      break;
    case value_t::number_unsigned:
      out += plainInteger(*v.template get_ptr<const typename J::number_unsigned_t*>());
      break;
    case value_t::number_float:
      out += plainNumber(*v.template get_ptr<const typename J::number_float_t*>());
      break;
    case value_t::string:
      out += *v.template get_ptr<const typename J::string_t*>();
      break;
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ' ';
        first = false;
        appendPlain(out, el);
      }
      out += ']';
      break;
    }
    case value_t::object: {
      // Records keep declaration order, so sort here rather than trust the container.
      std::vector<std::pair<const std::string*, const J*>> members;
      members.reserve(v.size());
      // Only pointers to keys and values are collected, so sorting copies neither; they hold as
      // long as v is unchanged, which it is throughout this call.
      for (auto it = v.cbegin(); it != v.cend(); ++it) members.emplace_back(&it.key(), &*it);
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += ' ';
        first = false;
        out += *key;
        out += ':';
        appendPlain(out, *value);
      }
      out += ']';
      break;
    }
    case value_t::binary: {
      out += '[';
      bool first = true;
      // Bytes print as decimal numbers: 0x01 0xFF gives "[1 255]".
      for (uint8_t b : *v.template get_ptr<const typename J::binary_t*>()) {
        if (!first) out += ' ';
        first = false;
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    default:
      out += "<nil>";
      break;
  }
}

template <class J>
std::string plainOf(const J& v) {
  std::string out;
  appendPlain(out, v);
  return out;
}

// The type a value is reported under when a directive does not fit it.
template <class J>
const char* typeName(const J& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean:
      return "bool";
    // Stored integers are reported as float64 too, in line with the way plainInteger prints them.
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float:
      return "float64";
    case value_t::string:
      return "string";
    case value_t::array:
      return "[]interface {}";
    case value_t::object:
      return "map[string]interface {}";
    case value_t::binary:
      return "[]uint8";
    // The empty name makes mismatch leave out type and value, so null under %d reads "%!d(<nil>)".
    default:
      return "";
  }
}

struct Rendered {
  std::string text;
  bool ok;  // false for the "%!" mismatch form, which is never padded
};

// The verb d with type string and value abc gives "%!d(string=abc)".
Rendered mismatch(std::string_view verb, std::string_view type, std::string_view value) {
  std::string out = "%!";
  out += verb;
  out += '(';
  if (type.empty()) {
    out += "<nil>";
  } else {
    out += type;
    out += '=';
    out += value;
  }
  out += ')';
  return {std::move(out), false};
}

template <class J>
Rendered renderJSON(std::string_view verb, const J& v) {
  using value_t = nlohmann::detail::value_t;
  // Only one-byte verbs are known. A longer one becomes '\0' here, matches no test below and ends
  // in mismatch, which still prints it whole.
  char c = verb.size() == 1 ? verb[0] : '\0';
  if (c == 'v' || c == 's') return {plainOf(v), true};
  // Other types do not return here and end in mismatch: true under %q gives "%!q(bool=true)".
  if (c == 'q' && v.is_string())
    return {quote(*v.template get_ptr<const typename J::string_t*>()), true};
  if (c == 'd' || c == 'o') {
    bool dec = c == 'd';
    switch (v.type()) {
      // Here the digits are printed exactly, unlike under %v: a stored 1000000 is "1000000" with
      // %d and "1e+06" with %v.
      case value_t::number_integer: {
        auto n = *v.template get_ptr<const typename J::number_integer_t*>();
        return {dec ? std::to_string(n) : octal(n), true};
      }
      case value_t::number_unsigned: {
        auto n = *v.template get_ptr<const typename J::number_unsigned_t*>();
        return {dec ? std::to_string(n) : octal(n, false), true};
      }
      case value_t::number_float: {
        // A document may carry a whole number as 3.0; it is still that integer.
        double d = *v.template get_ptr<const typename J::number_float_t*>();
        // The range test keeps the cast defined. The upper bound is exclusive because 2^63 is a
        // double but no int64_t. NaN fails the first comparison, infinity the range; 2.5 breaks
        // out to "%!d(float64=2.5)".
        if (std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63) {
          auto n = static_cast<int64_t>(d);
          return {dec ? std::to_string(n) : octal(n), true};
        }
        break;
      }
      default:
        break;
    }
  }
  return mismatch(verb, typeName(v), plainOf(v));
}

Rendered render(std::string_view verb, const FmtArg& arg) {
  char c = verb.size() == 1 ? verb[0] : '\0';
  // The branch is chosen at compile time for each type the variant can hold. The last one serves
  // both document pointers, json and record.
  return std::visit(
      [&](const auto& x) -> Rendered {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (c == 's' || c == 'v') return {std::string(x), true};
          if (c == 'q') return {quote(x), true};
          return mismatch(verb, "string", x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          // An integer passed directly prints all its digits even under %v: 1000000 stays
          // "1000000", while the same integer inside a document gives "1e+06".
          if (c == 'd' || c == 'v') return {std::to_string(x), true};
          if (c == 'o') return {octal(x), true};
          return mismatch(verb, "int64", std::to_string(x));
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          if (c == 'd' || c == 'v') return {std::to_string(x), true};
          if (c == 'o') return {octal(x, false), true};
          return mismatch(verb, "uint64", std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // A double passed directly accepts %v alone: 3.0 under %d gives "%!d(float64=3)",
          // whereas a 3.0 inside a document prints as 3.
          if (c == 'v') return {plainNumber(x), true};
          return mismatch(verb, "float64", plainNumber(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          if (c == 'v') return {x ? "true" : "false", true};
          return mismatch(verb, "bool", x ? "true" : "false");
        } else {
          return renderJSON(verb, *x);
        }
      },
      arg.v);
}

}  // namespace

// The lead byte sets the length, its payload bits and the limits of the second byte; the loop then
// adds six bits per continuation byte. A failure has size 1, so the caller tries again at the next
// byte: 0xE2 0x82 'x' reads as two invalid bytes and then x.
Rune decodeRune(std::string_view s, size_t i) {
  constexpr Rune kBad{-1, 1};
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = byte(i);
  if (c0 < 0x80) return {c0, 1};
  size_t size;
  uint32_t cp;
  // Bounds of the second byte exclude overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0x80 to 0xBF are continuation bytes and cannot start a character; 0xC0 and 0xC1 could only
  // start overlong forms.
  if (c0 < 0xC2) {
    return kBad;
  } else if (c0 < 0xE0) {
    size = 2;
    cp = c0 & 0x1Fu;
  } else if (c0 < 0xF0) {
    size = 3;
    cp = c0 & 0x0Fu;
    // With this limit the lowest accepted form is 0xE0 0xA0 0x80, which is U+0800, the first code
    // point that needs three bytes.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 < 0xF5) {
    size = 4;
    cp = c0 & 0x07u;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must come before the loop, which reads size bytes without further checks. As i is below
  // s.size(), the subtraction cannot wrap.
  if (s.size() - i < size) return kBad;
  for (size_t k = 1; k < size; ++k) {
    unsigned char c = byte(i + k);
    if (k == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) return kBad;
    // For 0xE2 0x82 0xAC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (c & 0x3Fu);
  }
  return {static_cast<int32_t>(cp), size};
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

std::string pad(std::string_view s, size_t width, bool rightAlign) {
  size_t n = charCount(s);
  // Longer text is returned whole, never cut. The test also keeps width - n below from wrapping.
  if (n >= width) return std::string(s);
  std::string out;
  out.reserve(s.size() + width - n);
  if (rightAlign) out.append(width - n, ' ');
  out += s;
  if (!rightAlign) out.append(width - n, ' ');
  return out;
}

std::string plainNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // The scientific form always reads "<mantissa>e<sign><digits>".
  size_t e = sci.find('e');
  int exp = 0;
  // Starts two characters past the 'e' because from_chars does not accept a plus sign; the minus
  // is applied afterwards.
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  if (sci[e + 1] == '-') exp = -exp;
  if (exp < -4 || exp >= 6) return std::string(sci);
  // This overwrites buf, which sci still points into, so sci must not be read from here on.
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string plainValue(const json& v) { return plainOf(v); }
std::string plainValue(const record& v) { return plainOf(v); }

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    // An invalid byte has no code point, so the byte itself is written. A U+FFFD really present in
    // the text decodes normally and is copied like other printable characters.
    if (r.cp < 0) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrintable(r.cp)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          auto cp = static_cast<uint32_t>(r.cp);
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHexDigits(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHexDigits(out, cp, 4);
          } else {
            out += "\\U";
            appendHexDigits(out, cp, 8);
          }
        }
      }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::string fmt(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  // Moves on only when a verb takes an argument; "%%" and a missing argument leave it where it is.
  auto next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    bool left = false;
    // '-' is the only flag. A leading zero counts as part of the width, so "%05d" pads with
    // blanks, not zeros.
    while (i < format.size() && format[i] == '-') {
      left = true;
      ++i;
    }
    size_t width = 0;
    // Once width has reached 1000000 further digits are read but ignored, so it stays below
    // 10000000 and cannot overflow.
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // saturates: no real format asks for a field this wide
      if (width < 1000000) width = width * 10 + static_cast<size_t>(format[i] - '0');
      ++i;
    }
    // The format ended before a verb, as in "50%"; this must be caught before format[i] is
    // decoded.
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb may be any character, so take the whole code point.
    std::string_view verb = format.substr(i, decodeRune(format, i).size);
    i += verb.size();
    // A flag or width before the second '%' has no effect: "%5%" prints a single "%".
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    Rendered r = render(verb, *next++);
    // "%-5s|" with "ab" gives "ab   |"; without the flag the blanks come first.
    out += r.ok ? pad(r.text, width, !left) : r.text;
  }
  return out;
}

}  // namespace ozcli
