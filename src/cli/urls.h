#pragma once
// Escaping of user-given text placed into request addresses.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozcli {

// Text escaped to stand as exactly one path segment: everything but letters, digits,
// "-_.~" and ":@&=+$" becomes %XX; "." and ".." are escaped too, so that no segment
// can climb out of its place in the path.
std::string pathSegmentEscape(std::string_view s);

// Text escaped for a query component (space as "+").
std::string queryEscape(std::string_view s);

// Form values "k=v&k2=v2" in the given order, each side query-escaped.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& values);

}  // namespace ozcli
