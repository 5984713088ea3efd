#pragma once
// The JSON writer. Maps (nlohmann::json, whose objects are sorted by key) come out in
// key order; records (nlohmann::ordered_json) in the order their fields were added,
// which is their declaration order. Strings escape '<', '>' and '&' as \u003c, \u003e
// and \u0026, U+2028/U+2029 as \u2028/\u2029, and invalid UTF-8 becomes U+FFFD.
// Doubles print in shortest round-trip form, exponent form below 1e-6 or from 1e21
// ("1e+21", "1e-07"); integers stay exact.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace ozcli {

using json = nlohmann::json;            // maps and decoded documents: keys sorted
using record = nlohmann::ordered_json;  // records: fields in declaration order

enum class JsonStyle {
  Compact,  // one line, no blanks: error objects, the version line
  Indent,   // two blanks per level; "{}" and "[]" stay compact when empty
};

std::string encodeJSON(const json& v, JsonStyle style);
std::string encodeJSON(const record& v, JsonStyle style);

// Appends s as a JSON string literal (with quotes) under the rules above.
void appendJSONString(std::string& out, std::string_view s);

// A map (keys written in sorted order) whose values may hold records. Use it instead of
// json wherever a record is nested: converting a record to json would sort its fields.
record mapOf(std::initializer_list<std::pair<const std::string, record>> members);

// Builds a record field by field, in declaration order.
//   record r = Fields().add("ok", true).omitEmpty("hint", hint).done();
// omitEmpty leaves the field out when it is "", 0, false, null, or an empty list or map.
class Fields {
 public:
  template <class T>
  Fields& add(std::string_view key, T&& value) {
    r_[std::string(key)] = std::forward<T>(value);
    return *this;
  }
  template <class T>
  Fields& omitEmpty(std::string_view key, T&& value) {
    record v = std::forward<T>(value);
    if (!isEmptyValue(v)) r_[std::string(key)] = std::move(v);
    return *this;
  }
  record done() { return std::move(r_); }

  static bool isEmptyValue(const record& v);

 private:
  record r_ = record::object();
};

}  // namespace ozcli
