/*
 * Cuts addresses into parts by looking for delimiters, without checking that the whole is well
 * formed. The views handed back point into the caller's text, which must outlive them; functions
 * returning a string make their own copy. maskedQuery builds on splitQuery, while redactedAddress
 * finds the authority itself because it edits by position.
 */
#include "net/url.h"

#include "cli/text.h"

namespace ozcli {

// A name before the first colon counts even without "//", so "localhost:8080" gives "localhost"; a
// leading digit or a "/" ends the search with "".
std::string urlScheme(std::string_view address, bool* missing) {
  if (missing != nullptr) *missing = false;
  for (size_t i = 0; i < address.size(); ++i) {
    char c = address[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (missing != nullptr) *missing = i == 0;
      return asciiLower(address.substr(0, i));
    }
    break;
  }
  return "";
}

std::string_view urlAuthority(std::string_view address) {
  size_t start = address.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = address.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "u:p@q@host" gives "host". The path is cut off
  // first because it may hold an "@" too.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

HostPort splitHostPort(std::string_view authority) {
  size_t colon = authority.rfind(':');
  // A "]" after the last colon puts that colon inside a bracketed address. "host:" has an empty
  // port, not a missing one.
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos) {
    return {authority, std::nullopt};
  }
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

std::string redactedAddress(std::string_view address) {
  std::string out(address);
  size_t start = out.find("://");
  if (start == std::string::npos) return out;
  start += 3;
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end);
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  return out.replace(colon + 1, at - colon - 1, "xxxxx");
}

QuerySplit splitQuery(std::string_view address) {
  size_t cut = address.find_first_of("?#");
  if (cut == std::string_view::npos) return {address, {}};
  return {address.substr(0, cut), address.substr(cut)};
}

std::string maskedQuery(std::string_view address) {
  auto [base, rest] = splitQuery(address);
  std::string out(base);
  size_t hash = rest.find('#');
  std::string_view query = rest.substr(0, hash);
  // Empty parts keep their "&": "?t=1&&x#f" becomes "?t=***&&***#***".
  if (!query.empty()) {
    out += '?';
    query.remove_prefix(1);
    for (bool first = true;; first = false) {
      size_t amp = query.find('&');
      std::string_view part = query.substr(0, amp);
      if (!first) out += '&';
      size_t eq = part.find('=');
      if (eq != std::string_view::npos) {
        out.append(part.substr(0, eq + 1)).append("***");
      } else if (!part.empty()) {
        out += "***";
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (hash != std::string_view::npos) out += "#***";
  return out;
}

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace ozcli
