#include "http/body.h"

#include <simdjson.h>

#include "cli/json_read.h"
#include "cli/text.h"

namespace ozmd {

namespace {

constexpr int kMaxDepth = 32;

// What fromDom met that the usual parser is to judge instead.
struct Doubt {
  bool zero = false;  // a zero: the document cannot tell "-0" (signed there) from "0"
  bool deep = false;  // nesting past the limit, refused with its own message
};

// The document simdjson read, as the value nlohmann's parser makes of the same text:
// non-negative integers unsigned, the last of repeated keys kept.
void fromDom(simdjson::dom::element e, json& out, int depth, Doubt& doubt) {
  using Type = simdjson::dom::element_type;
  if ((e.type() == Type::OBJECT || e.type() == Type::ARRAY) && ++depth > kMaxDepth) {
    doubt.deep = true;
    return;
  }
  switch (e.type()) {
    case Type::OBJECT:
      out = json::object();
      for (auto field : simdjson::dom::object(e)) {
        fromDom(field.value, out[std::string(field.key)], depth, doubt);
      }
      break;
    case Type::ARRAY:
      out = json::array();
      for (auto item : simdjson::dom::array(e)) fromDom(item, out.emplace_back(), depth, doubt);
      break;
    case Type::STRING:
      out = std::string(std::string_view(e));
      break;
    case Type::INT64: {
      int64_t i = e;
      doubt.zero = doubt.zero || i == 0;
      if (i >= 0) {
        out = static_cast<uint64_t>(i);
      } else {
        out = i;
      }
      break;
    }
    case Type::UINT64:
      out = static_cast<uint64_t>(e);
      break;
    case Type::DOUBLE:
      out = static_cast<double>(e);
      break;
    case Type::BOOL:
      out = static_cast<bool>(e);
      break;
    case Type::NULL_VALUE:
      out = nullptr;
      break;
  }
}

// A large body through simdjson, which checks UTF-8 and nesting as it goes; false for
// anything it or fromDom doubts, which then goes to the usual parser for the same verdict
// and message. Wrapped: simdjson may throw.
bool parseFast(const std::string& text, json& out) {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) return false;
    Doubt doubt;
    fromDom(doc, out, 0, doubt);
    return !doubt.deep && (!doubt.zero || text.find("-0") == std::string::npos);
  } catch (...) {
    return false;
  }
}

Fail parseObject(const Request& r, json& out) {
  json value;
  if (r.body.size() < kParseAheadBytes || !parseFast(r.body, value)) {
    // Measured before parsing: a body of nothing but "[" would otherwise become millions
    // of nested values.
    int depth = 0;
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
        if (++depth > kMaxDepth) return ApiError{400, "bad_json", "the body is nested too deeply"};
      } else if (c == ']' || c == '}') {
        --depth;
      }
    }
    auto parsed = ozcli::parseJSON(r.body);
    if (!parsed) return ApiError{400, "bad_json", "the body is not valid JSON"};
    value = std::move(*parsed);
  }
  if (!value.is_object()) return ApiError{400, "bad_request", "the body must be a JSON object"};
  out = std::move(value);
  return std::nullopt;
}

}  // namespace

Fail jsonObjectBody(const Request& r, json& out) {
  if (r.parsed && !r.parsed->taken) {
    r.parsed->taken = true;
    if (r.parsed->error) return r.parsed->error;
    out = std::move(r.parsed->value);
    return std::nullopt;
  }
  return parseObject(r, out);
}

void parseBodyAhead(Request& r) {
  if (r.body.size() < kParseAheadBytes) return;
  std::string_view type = r.contentType;
  if (!ozcli::equalFold(ozcli::trimRight(type.substr(0, type.find(';'))), "application/json")) {
    return;
  }
  auto parsed = std::make_shared<ParsedBody>();
  parsed->error = parseObject(r, parsed->value);
  r.parsed = std::move(parsed);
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
