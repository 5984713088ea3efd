#pragma once
// Reading members of decoded service answers. Keys match exactly first, then without
// regard to letter case; members of an unexpected type read as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/json_write.h"

namespace ozcli {

// The member named key of an object (exact match first, then case-insensitive), or null
// when v is no object or has no such member.
const json* jsonMember(const json& v, std::string_view key);

// The member as a string; "" when missing or not a string.
std::string jsonString(const json& v, std::string_view key);
// The member as a boolean; false when missing or not a boolean.
bool jsonBool(const json& v, std::string_view key);
// The member as a number; nullopt when missing or not a number.
std::optional<double> jsonNumber(const json& v, std::string_view key);

// A JSON document from text; nullopt when it is not exactly one JSON value.
std::optional<json> parseJSON(std::string_view text);

}  // namespace ozcli
