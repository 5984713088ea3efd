/*
 * Checks output against stored text files by finding the first byte that differs and quoting the
 * line around it from both sides.
 */
#include "golden.h"

#include <cstdlib>
#include <filesystem>

#include "process.h"

namespace testing_support {

std::string compareGolden(const std::string& name, const std::string& actual) {
  std::filesystem::path p = std::filesystem::path(OZM_SOURCE_DIR) / "tests" / "golden" / name;
  if (const char* u = std::getenv("OZM_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    writeFile(p, actual);
    return "";
  }
  if (!std::filesystem::exists(p)) return "missing golden file " + p.string();
  std::string want = readFile(p);
  if (want == actual) return "";
  size_t i = 0;
  while (i < want.size() && i < actual.size() && want[i] == actual[i]) ++i;
  // The search for the line's start begins before byte i, so a newline at i itself isn't taken for
  // it. With want "ab\ncd" and actual "ab\ncx", i is 4 and the line starts at 3.
  size_t lineStart = want.rfind('\n', i == 0 ? 0 : i - 1);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  return name + " differs at byte " + std::to_string(i) +
         "\n  want: " + want.substr(lineStart, want.find('\n', i) - lineStart) +
         "\n  got:  " + actual.substr(lineStart, actual.find('\n', i) - lineStart);
}

}  // namespace testing_support
