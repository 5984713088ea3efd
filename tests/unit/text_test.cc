/*
 * Checks the text helpers: changing and comparing letter case, trimming, measuring leading white
 * space, parsing integers and writing sizes. Most tests run a table of inputs through one helper
 * or a related group, and print the input when a row fails. The helpers share no state, so the
 * tests can run in any order. Many rows sit on an edge, such as the bytes beside the letter
 * ranges, UTF-8 sequences, embedded NUL bytes and the limits of a 64-bit integer.
 */
#include "cli/text.h"

#include <gtest/gtest.h>

#include <string>

namespace ozcli {
namespace {

TEST(Text, LetterCase) {
  // Only A-Z and a-z move: the neighbours of the letter ranges and UTF-8 bytes stay.
  EXPECT_EQ(asciiLower("AZaz@[`{09-\xc3\x84\xc3\xa4"), "azaz@[`{09-\xc3\x84\xc3\xa4");
  // "@" and "[" lie just outside A-Z, "`" and "{" just outside a-z, so a range that is off by one
  // would alter them.
  EXPECT_EQ(asciiUpper("AZaz@[`{09-\xc3\x84\xc3\xa4"), "AZAZ@[`{09-\xc3\x84\xc3\xa4");
  EXPECT_EQ(asciiLower(""), "");
  // Only the first byte can change. The next input starts with 0xC3, the first byte of a UTF-8
  // letter, and stays as it is.
  EXPECT_EQ(lowerInitial("No such file"), "no such file");
  EXPECT_EQ(lowerInitial("\xc3\x84rger"), "\xc3\x84rger");
  EXPECT_EQ(lowerInitial(""), "");

  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The row with "inf" shows that a match at the start is not enough. The last row gives its
  // length because a plain literal would end at the NUL byte.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"ERROR", "error", true},
      {"", "", true},
      {"inf", "INFINITY", false},
      {"abc", "abd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},  // no folding beyond ASCII
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    // Compared in both orders, as the result must not depend on which side comes first.
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
}

TEST(Text, Trimming) {
  // The expected results of three trims on one input: ASCII space at both ends, ASCII space at the
  // right end only, and Unicode space at both ends.
  struct Case {
    std::string_view in, ascii, right, unicode;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {" a b \n", "a b", " a b", "a b"},
      {"x", "x", "x", "x"},
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3), std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3)},
      // No-break and ideographic spaces are text to the ASCII trims.
      {"\xc2\xa0id\xe3\x80\x80", "\xc2\xa0id\xe3\x80\x80", "\xc2\xa0id\xe3\x80\x80", "id"},
      {"\xe2\x80\xa8 \xc2\x85x\xe2\x80\x89\n", "\xe2\x80\xa8 \xc2\x85x\xe2\x80\x89",
       "\xe2\x80\xa8 \xc2\x85x\xe2\x80\x89", "x"},
      // A letter whose last byte looks like part of a space is kept whole.
      {"\xc3\xa0", "\xc3\xa0", "\xc3\xa0", "\xc3\xa0"},
      {"\xa0x\xc2", "\xa0x\xc2", "\xa0x\xc2", "\xa0x\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.ascii) << c.in;
    EXPECT_EQ(trimRight(c.in), c.right) << c.in;
    EXPECT_EQ(trimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Text, LeadingUnicodeSpace) {
  // The result counts bytes, not characters: the no-break space C2 A0 gives 2, the ideographic
  // space E3 80 80 gives 3.
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"x ", 0},
      {" x", 1},
      {"\tx", 1},
      {"\xc2\xa0x", 2},
      {"\xc2\x85", 2},
      {"\xe3\x80\x80x", 3},
      {"\xe2\x80\xa8", 3},
      {"\xc3\xa4 ", 0},
      {"\xe2\x80\x8b", 0},  // a zero-width space is no white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(leadingUnicodeSpace(in), want) << in;
}

TEST(Text, Integers) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> refused, allowed;  // without and with a "+" sign allowed
  };
  // The largest value is 2^63 - 1 and the smallest -2^63, so 9223372036854775808 is valid only
  // with a minus sign. One step too far gives no value instead of wrapping round, and the whole
  // text must be a number, without blanks.
  const Case cases[] = {
      {"0", 0, 0},
      {"007", 7, 7},
      {"-12", -12, -12},
      {"+12", std::nullopt, 12},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"+9223372036854775808", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"+-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"\xd9\xa1", std::nullopt, std::nullopt},  // an Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseInt64(c.in), c.refused) << c.in;
    EXPECT_EQ(parseInt64(c.in, PlusSign::Allowed), c.allowed) << c.in;
  }
}

TEST(Text, Size) {
  // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in KB, and
  // 1023.999 is then written as 1024.0. 13107200 / 1048576 gives 12.5 exactly.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {512, "512 B"},        {1023, "1023 B"},
               {1024, "1.0 KB"},    {1536, "1.5 KB"},      {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {13107200, "12.5 MB"}, {10485761, "10.0 MB"}};
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace ozcli
