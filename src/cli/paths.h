#pragma once
// Lexical path handling with "/" separators, for paths the user typed and paths inside
// an upload: no file-system access.

#include <string>
#include <string_view>

namespace ozcli {

// The shortest equivalent path: repeated "/" folded, "." elements dropped, "x/.."
// pairs removed; "" becomes ".".
std::string cleanPath(std::string_view p);

// a and b joined with "/" and cleaned; an empty element is left out ("" and "" give "").
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace ozcli
