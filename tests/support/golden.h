#pragma once
// Golden files under tests/golden. Set OZM_UPDATE_GOLDEN=1 to rewrite them from the
// current output instead of comparing.

#include <string>

namespace testing_support {

// Compares actual with tests/golden/<name>; returns a description of the first
// difference, or "" when they match.
std::string compareGolden(const std::string& name, const std::string& actual);

}  // namespace testing_support
