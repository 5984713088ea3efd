#include "cli/texts.h"

#include <algorithm>

namespace ozcli {

std::string_view embeddedText(std::string_view name) {
  auto all = embeddedTexts();
  auto it = std::lower_bound(all.begin(), all.end(), name,
                             [](const EmbeddedText& t, std::string_view n) { return t.name < n; });
  if (it == all.end() || it->name != name) return {};
  return it->data;
}

}  // namespace ozcli
