#pragma once
// Parts of addresses, read from the text as it is written: nothing is decoded, and
// only the scheme is lower-cased.

#include <optional>
#include <string>
#include <string_view>

namespace ozcli {

// The scheme of an address, lower-cased: a letter, then letters, digits, "+", "-" or ".",
// up to the first ":"; "" when the address names none. *missing is set for an address
// that starts with ":", which cannot be read at all.
std::string urlScheme(std::string_view address, bool* missing = nullptr);

// The authority of an address as written, without user information: "host[:port]";
// "" when the address has no "://".
std::string_view urlAuthority(std::string_view address);

// "host:port" split at its last ":" outside brackets: "[::1]:80" is "[::1]" and "80",
// "[::1]" and "example.com" have no port.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};
HostPort splitHostPort(std::string_view authority);

// The address with any password in it replaced by "xxxxx", for messages.
std::string redactedAddress(std::string_view address);

// An address split before its query: the part up to the first "?" or "#", and the rest
// ("?QUERY#FRAGMENT", or "" when there is none). Userinfo aside, neither character stands
// earlier in an address.
struct QuerySplit {
  std::string_view base, query;
};
QuerySplit splitQuery(std::string_view address);

// The address with each query value shown as "***" ("?token=***&team=***"; a part without
// "=" is "***" whole) and any fragment as "#***": a query may carry a credential.
std::string maskedQuery(std::string_view address);

// s without the "/"s at its end: a base address that paths are appended to.
std::string_view withoutTrailingSlashes(std::string_view s);

}  // namespace ozcli
