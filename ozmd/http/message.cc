/*
 * Builds the answers ozmd gives and reads the few request headers whose form matters to them.
 * Errors go through errorAnswer into jsonAnswer, while pages go through htmlPage, which escapes
 * the title with htmlEscape. The header and type readers work on the text they are given and
 * signal a failed match by their return value ("", false or a default type), so their callers need
 * no error path. A FileBody closes its descriptor when its last owner lets go.
 */
#include "http/message.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "cli/text.h"

namespace ozmd {

using ozcli::encodeJSON;
using ozcli::JsonStyle;

FileBody::~FileBody() {
  // A body made from kept bytes has fd -1 and nothing to close; its owner member lets those bytes
  // go.
  if (fd >= 0) ::close(fd);
}

std::string bearer(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // Comparing sizes first also refuses a bare "Bearer " with nothing after it.
  if (header.size() <= kScheme.size() || !ozcli::equalFold(header.substr(0, 7), kScheme)) {
    return "";
  }
  std::string_view token = ozcli::trimRight(header.substr(kScheme.size()));
  // find_first_not_of gives npos when no token is left, and removing more than the view holds is
  // undefined, hence the min. "Bearer   abc" gives "abc".
  token.remove_prefix(std::min(token.size(), token.find_first_not_of(' ')));
  return std::string(token);
}

Response jsonAnswer(int status, const json& body) {
  Response res;
  res.status = status;
  res.body = encodeJSON(body, JsonStyle::Compact);
  return res;
}

Response errorAnswer(const ApiError& e) {
  return jsonAnswer(e.status, json{{"error", {{"code", e.code}, {"message", e.message}}}});
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // One pass over the input keeps the "&" of an entity just written from being escaped again.
    // Both quotes are covered, so the result also fits inside an attribute value.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Response htmlPage(int status, std::string_view title, std::string_view bodyHTML) {
  Response res;
  res.status = status;
  res.contentType = "text/html; charset=utf-8";
  // The service's own pages hold links and tokens: no other site may frame them.
  res.headers = {{"X-Frame-Options", "DENY"},
                 {"Content-Security-Policy", "frame-ancestors 'none'"}};
  // bodyHTML goes in as it is: a caller must put outside text through htmlEscape before building
  // it.
  res.body =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      htmlEscape(title) +
      "</title><style>body{font:16px/1.5 system-ui,sans-serif;max-width:40rem;"
      "margin:10vh auto;padding:0 1rem}code{word-break:break-all}</style></head><body>" +
      std::string(bodyHTML) + "</body></html>\n";
  return res;
}

std::string fileContentType(std::string_view path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  std::string ext;
  // A dot before the last slash belongs to a directory: "v1.2/README" has no extension and ends as
  // text/plain.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = ozcli::asciiLower(path.substr(dot + 1));
  }
  // The size must equal the number of rows: a spare one would be an empty pair, matching a name
  // without extension and giving an empty type.
  static const std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"webmanifest", "application/manifest+json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "text/plain; charset=utf-8";
}

bool tagListMatches(std::string_view list, std::string_view digest) {
  size_t i = 0;
  while (i < list.size()) {
    size_t comma = list.find(',', i);
    std::string_view tag = ozcli::trimRight(
        list.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    tag.remove_prefix(std::min(tag.size(), tag.find_first_not_of(" \t")));
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') {
      tag = tag.substr(1, tag.size() - 2);
      // With digest abc, the tag W/"abc-gz" loses W/, then its quotes, then -gz, and matches. The
      // suffix can be cut only after the quotes are gone.
      if (tag.ends_with("-gz")) tag.remove_suffix(3);
      if (tag == digest) return true;
    }
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  return false;
}

bool compressibleType(std::string_view type) {
  // Parameters go first, so "application/json; charset=utf-8" still compares equal. Event streams
  // are left out because a compressor may hold back events that should go out at once.
  type = type.substr(0, type.find(';'));
  if (type.starts_with("text/")) return type != "text/event-stream";
  return type == "image/svg+xml" || type == "application/javascript" ||
         type == "application/json" || type == "application/xml" ||
         type == "application/xhtml+xml" || type == "application/manifest+json";
}

}  // namespace ozmd
