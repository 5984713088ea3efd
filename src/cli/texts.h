#pragma once
// Long texts compiled into the program from texts/ (skill texts, starter files).

#include <span>
#include <string>
#include <string_view>

namespace ozcli {

struct EmbeddedText {
  std::string_view name;  // path below texts/, with "/" separators
  std::string_view data;
};

// Every embedded text, sorted by name.
std::span<const EmbeddedText> embeddedTexts();

// The text stored under name; an empty view when there is none (a build fault).
std::string_view embeddedText(std::string_view name);

// The text with this build's settings filled in: {{SERVICE_DOMAIN}} and {{DOWNLOAD_BASE}}
// (the skill texts name them).
std::string filledText(std::string_view name);

}  // namespace ozcli
