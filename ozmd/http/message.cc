#include "http/message.h"

#include <unistd.h>

#include <algorithm>

#include "cli/text.h"

namespace ozmd {

using ozcli::encodeJSON;
using ozcli::JsonStyle;

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

std::string bearer(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size() || !ozcli::equalFold(header.substr(0, 7), kScheme)) {
    return "";
  }
  std::string_view token = ozcli::trimRight(header.substr(kScheme.size()));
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

bool compressibleType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  if (type.starts_with("text/")) return type != "text/event-stream";
  return type == "image/svg+xml" || type == "application/javascript" ||
         type == "application/json" || type == "application/xml" ||
         type == "application/xhtml+xml" || type == "application/manifest+json";
}

}  // namespace ozmd
