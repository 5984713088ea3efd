/*
 * Turns a request body into a JSON object and copies single members out of it into typed
 * variables. jsonObjectBody comes first; the field readers then work on its result and find their
 * member through bodyField. Each of them returns nullopt on success and an ApiError with status
 * 400 on refusal.
 */
#include "http/body.h"

#include "cli/json_read.h"

namespace ozmd {

namespace {

constexpr int kMaxDepth = 32;

}  // namespace

Fail jsonObjectBody(const Request& r, json& out) {
  // Measured before parsing: a body of nothing but "[" would otherwise become millions of
  // nested values.
  int depth = 0;
  // Brackets inside a string are text, not nesting, and an escaped quote does not end the string:
  // {"a":"\"[["} reaches depth 1.
  bool inString = false, escaped = false;
  for (char c : r.body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 32 open brackets pass; the 33rd is refused.
      if (++depth > kMaxDepth) return ApiError{400, "bad_json", "the body is nested too deeply"};
    } else if (c == ']' || c == '}') {
      // Stray closers can take the depth below zero; such text is not valid JSON, so parsing
      // refuses it.
      --depth;
    }
  }
  auto parsed = ozcli::parseJSON(r.body);
  if (!parsed) return ApiError{400, "bad_json", "the body is not valid JSON"};
  if (!parsed->is_object()) return ApiError{400, "bad_request", "the body must be a JSON object"};
  out = std::move(*parsed);
  return std::nullopt;
}

const json* bodyField(const json& body, std::string_view key) {
  const json* v = ozcli::jsonExactMember(body, key);
  return v && !v->is_null() ? v : nullptr;
}

Fail stringField(const json& body, std::string_view key, std::string& out) {
  const json* v = bodyField(body, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return ApiError{400, "bad_request", std::string(key) + " must be a string"};
  out = v->get<std::string>();
  return std::nullopt;
}

Fail boolField(const json& body, std::string_view key, bool& out) {
  const json* v = bodyField(body, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    return ApiError{400, "bad_request", std::string(key) + " must be true or false"};
  }
  out = v->get<bool>();
  return std::nullopt;
}

Fail stringListField(const json& body, std::string_view key, std::vector<std::string>& out,
                     std::string_view message) {
  const json* v = bodyField(body, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return ApiError{400, "bad_request", std::string(message)};
  for (const auto& item : *v) {
    if (!item.is_string()) return ApiError{400, "bad_request", std::string(message)};
    // Items are added to what out already holds, so an empty list leaves it unchanged, just like
    // an absent member.
    out.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

}  // namespace ozmd
