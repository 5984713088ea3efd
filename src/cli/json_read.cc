/*
 * Looks up members of decoded JSON and converts them without throwing on absent or mistyped ones.
 * The typed readers share jsonMember for the lookup and then check the type; jsonExactMember and
 * exactInt64 are the strict counterparts.
 */
#include "cli/json_read.h"

#include <cmath>
#include <limits>

#include "cli/text.h"

namespace ozcli {

const json* jsonMember(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  if (auto it = v.find(key); it != v.end()) return &*it;
  // Reached only without an exact match. Keys are visited in sorted order, so of "NAME" and "Name"
  // the first wins for "name".
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

const json& jsonMemberOrNull(const json& v, std::string_view key) {
  // Static, so the returned reference stays valid after the call.
  static const json kNull;
  const json* m = jsonMember(v, key);
  return m ? *m : kNull;
}

const json* jsonObjectMember(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  return m && m->is_object() ? m : nullptr;
}

const json* jsonNumberMember(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  return m && m->is_number() ? m : nullptr;
}

const json* jsonExactMember(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::string jsonString(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

bool jsonBool(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<double> jsonNumber(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

int64_t clampToInt64(double n) {
  // Checked before the cast: an out-of-range conversion is undefined.
  if (std::isnan(n)) return 0;
  // The limit lies just below 2^63, about 9.223e18, so values between the two also read as the
  // maximum.
  if (n >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (n <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(n);
}

std::optional<int64_t> jsonInt64(const json& v, std::string_view key) {
  std::optional<double> n = jsonNumber(v, key);
  if (!n) return std::nullopt;
  // The number has passed through a double, so large integers may be rounded: 9007199254740993
  // reads as 9007199254740992. exactInt64 keeps stored integers exact.
  return clampToInt64(*n);
}

std::optional<int64_t> exactInt64(const json& v) {
  // nlohmann counts unsigned numbers as integers too: they are looked at first.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 9.0e15 is just below 2^53, up to which a double holds every whole number exactly.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<json> parseJSON(std::string_view text) {
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace ozcli
