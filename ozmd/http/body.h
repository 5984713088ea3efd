#pragma once
// Reading a request's JSON body. One rule for every route: keys match exactly (the
// service names them), and a member that is null counts as absent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace ozmd {

// The largest file an agent's upload may bring (the client's own limit).
inline constexpr int64_t kMaxUploadBytes = 10 * 1024 * 1024;
// The largest body of an upload request: the file in Base64 and room for its name. No
// other request may pass the hosting limit; the server reads no body larger than this.
inline constexpr size_t kMaxUploadRequestBytes = (kMaxUploadBytes + 2) / 3 * 4 + 64 * 1024;
// The one path that takes such a body.
inline constexpr std::string_view kUploadPath = "/api/upload";

// The body as a JSON object; refuses bodies nested too deeply before parsing them.
Fail jsonObjectBody(const Request& r, json& out);

// A body from this size on that says it is JSON is parsed ahead, and with a parser that
// reads it many bytes at a time.
inline constexpr size_t kParseAheadBytes = 64 * 1024;
// What jsonObjectBody would make of the body, kept for it when it comes to be called.
struct ParsedBody {
  Fail error;
  json value;
  bool taken = false;  // value was moved out by the first jsonObjectBody
};
// Parses a large JSON body now, on the caller's thread (see Request::parsed).
void parseBodyAhead(Request& r);

// The member under exactly this key; nullptr when absent or null.
const json* bodyField(const json& body, std::string_view key);
// out is left alone when the member is absent; a member of another type is refused.
Fail stringField(const json& body, std::string_view key, std::string& out);
Fail boolField(const json& body, std::string_view key, bool& out);
// A list of strings; refused with message when it is anything else.
Fail stringListField(const json& body, std::string_view key, std::vector<std::string>& out,
                     std::string_view message);

}  // namespace ozmd
