/*
 * Finds texts by binary search, which works only while the embedded table is sorted by name in
 * byte order. Placeholders are filled in a copy, one after the other.
 */
#include "cli/texts.h"

#include <algorithm>

#include "cli/build_info.h"

namespace ozcli {

std::string_view embeddedText(std::string_view name) {
  auto all = embeddedTexts();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const EmbeddedText& t, std::string_view n) { return t.name < n; });
  if (it == all.end() || it->name != name) return {};
  return it->data;
}

std::string filledText(std::string_view name) {
  std::string text(embeddedText(name));
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    // The search resumes behind the inserted value, so a value containing its own placeholder
    // cannot make the loop run forever.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll("{{SERVICE_DOMAIN}}", serviceDomain());
  replaceAll("{{DOWNLOAD_BASE}}", downloadBaseAddress());
  return text;
}

}  // namespace ozcli
