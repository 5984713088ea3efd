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

// The member, or a null value when there is none.
const json& jsonMemberOrNull(const json& v, std::string_view key);
// The member when it is an object (or a number); null otherwise.
const json* jsonObjectMember(const json& v, std::string_view key);
const json* jsonNumberMember(const json& v, std::string_view key);
// The member under exactly this key, without the case-insensitive second look: for
// request bodies, whose keys the service defines. null when v is no object or has none.
const json* jsonExactMember(const json& v, std::string_view key);

// The member as a string; "" when missing or not a string.
std::string jsonString(const json& v, std::string_view key);
// The member as a boolean; false when missing or not a boolean.
bool jsonBool(const json& v, std::string_view key);
// The member as a number; nullopt when missing or not a number.
std::optional<double> jsonNumber(const json& v, std::string_view key);

// A number as a whole number: the fraction dropped, clamped to the 64-bit range (NaN
// reads as 0), so that an odd service answer cannot overflow.
int64_t clampToInt64(double n);
// The member's number as clampToInt64; nullopt when missing or not a number.
std::optional<int64_t> jsonInt64(const json& v, std::string_view key);
// v as an exact whole number: an integer in the 64-bit range, or a float with no
// fraction up to 9e15 in size; nullopt for anything else.
std::optional<int64_t> exactInt64(const json& v);

// A JSON document from text; nullopt when it is not exactly one JSON value.
std::optional<json> parseJSON(std::string_view text);

}  // namespace ozcli
