/*
 * Writes json and record values as JSON text. Both encodeJSON forms call the recursive write,
 * which appends to one string; strings and keys go through appendJSONString, doubles through
 * appendDouble. write follows the container's own member order and sorts nothing, so mapOf has to
 * insert its members already sorted. Fields uses isEmptyValue to decide which optional fields to
 * leave out.
 */
#include "cli/json_write.h"

#include <charconv>
#include <cmath>
#include <map>

#include "cli/format.h"

namespace ozcli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  double a = std::fabs(d);
  // Zero is kept out of the small-number test, or it would print as "0e+00". 1e20 is written with
  // all its digits, 1e21 as "1e+21".
  auto form = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific
                                                  : std::chars_format::fixed;
  // Fixed form of anything below 1e21 fits in well under 64 characters.
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double; 3.0
  // becomes "3".
  auto res = std::to_chars(buf, buf + sizeof buf, d, form);
  out.append(buf, res.ptr);
}

void newline(std::string& out, size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

template <class J>
void write(std::string& out, const J& v, bool indent, size_t depth) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean:
      out += *v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += std::to_string(*v.template get_ptr<const typename J::number_integer_t*>());
      break;
    case value_t::number_unsigned:
      out += std::to_string(*v.template get_ptr<const typename J::number_unsigned_t*>());
      break;
    case value_t::number_float:
      appendDouble(out, *v.template get_ptr<const typename J::number_float_t*>());
      break;
    case value_t::string:
      appendJSONString(out, *v.template get_ptr<const typename J::string_t*>());
      break;
    case value_t::array: {
      // Returning early keeps the brackets together; the code below would put a line break between
      // them when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, depth + 1);
        write(out, el, indent, depth + 1);
      }
      // The closing bracket goes back to the depth of the line that opened the list, one level
      // less than the elements.
      if (indent) newline(out, depth);
      out += ']';
      break;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, depth + 1);
        // Keys need the same escaping as string values, since they may hold quotes or control
        // characters.
        appendJSONString(out, it.key());
        out += indent ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(out, depth);
      out += '}';
      break;
    }
    default:
      // null, and the parser's "discarded" and binary values, which the program never
      // means to send
      out += "null";
      break;
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // ASCII test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          // keeps the output safe to embed in HTML
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    // An invalid byte has size 1, so each one gets its own escape. It is written as six ASCII
    // characters, not as U+FFFD itself.
    if (r.cp < 0) {
      out += "\\ufffd";
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // line separators end a JavaScript string literal
      appendUnicodeEscape(out, static_cast<unsigned>(r.cp));
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

std::string encodeJSON(const json& v, JsonStyle style) {
  std::string out;
  write(out, v, style == JsonStyle::Indent, 0);
  return out;
}

std::string encodeJSON(const record& v, JsonStyle style) {
  std::string out;
  write(out, v, style == JsonStyle::Indent, 0);
  return out;
}

// Looks only at the value itself, not inside it: a list holding a single 0 is not empty.
bool Fields::isEmptyValue(const record& v) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return true;
    case value_t::boolean:
      return !*v.get_ptr<const record::boolean_t*>();
    case value_t::number_integer:
      return *v.get_ptr<const record::number_integer_t*>() == 0;
    case value_t::number_unsigned:
      return *v.get_ptr<const record::number_unsigned_t*>() == 0;
    case value_t::number_float:
      // -0.0 equals 0 and counts as empty; NaN does not.
      return *v.get_ptr<const record::number_float_t*>() == 0;
    case value_t::string:
      return v.get_ptr<const record::string_t*>()->empty();
    case value_t::binary:
      return v.get_ptr<const record::binary_t*>()->empty();
    case value_t::array:
    case value_t::object:
      return v.empty();
  }
  return false;
}

record mapOf(std::initializer_list<std::pair<const std::string, record>> members) {
  // A record keeps insertion order, so the members are sorted in a map first: b, a is inserted as
  // a, b. Values that are records keep their own field order.
  std::map<std::string, record> sorted(members.begin(), members.end());
  record r = record::object();
  for (auto& [k, v] : sorted) r[k] = std::move(v);
  return r;
}

}  // namespace ozcli
