// The chat commands' own rules: the -n count and a message as plain terminal text.
#include <gtest/gtest.h>

#include "zorbu/chats.h"

namespace ozcli {
namespace {

TEST(ZorN, CountsOfOneOrMore) {
  struct Case {
    std::vector<std::string> argv;
    int64_t want;  // -1: the usage error
  } cases[] = {
      {{}, 20},           {{"-n", ""}, 20},
      {{"-n", "5"}, 5},   {{"-n", "+3"}, 3},
      {{"-n", "0"}, -1},  {{"-n", "x"}, -1},
      {{"-n=-2"}, -1},    {{"-n", "1.5"}, -1},
      {{"-n", " 4"}, -1}, {{"-n", "9", "-n", "2"}, 2},
  };
  for (const auto& c : cases) {
    Args a;
    ASSERT_FALSE(parseArgs(c.argv, a));
    int64_t n = 0;
    Err e = zorN(a, 20, n);
    if (c.want < 0) {
      ASSERT_TRUE(e) << testing::PrintToString(c.argv);
      EXPECT_EQ(e->msg, "-n needs a number, 1 or more");
      EXPECT_EQ(e->code, kExitUsage);
      EXPECT_EQ(e->hint, "");
    } else {
      EXPECT_FALSE(e) << testing::PrintToString(c.argv);
      EXPECT_EQ(n, c.want) << testing::PrintToString(c.argv);
    }
  }
}

TEST(ZorPlain, BoldMarkersAndLinks) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  see [docs](a.md)\n", "see docs (a.md)"},
      {"[a.md](a.md) and [](b.md)", "a.md and b.md"},
      {"look: ![chart](c.png)!", "look: chart (c.png)!"},
      {"!![x](y)", "!x (y)"},
      {"**bold** and __this__", "bold and this"},
      {"***three***", "*three*"},
      {"](x) then [ok](y)", "](x) then [ok](y)"},
      {"no [open\nline](x) [fine](z)", "no [open\nline](x) [fine](z)"},
      {"[a](b) then [broken](no close", "a (b) then [broken](no close"},
      {"[x] [y](t)", "[x] y (t)"},
      {"[x] y](t)", "x] y (t)"},
      {"[one](1)[two](2)", "one (1)two (2)"},
      {"# Title\n- *item* `code`", "# Title\n- *item* `code`"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorPlain(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ozcli
