#include "cli/json_read.h"

#include "cli/text.h"

namespace ozcli {

const json* jsonMember(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  if (auto it = v.find(key); it != v.end()) return &*it;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (equalFold(it.key(), key)) return &it.value();
  }
  return nullptr;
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

std::optional<json> parseJSON(std::string_view text) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace ozcli
