/*
 * Checks how values become text: numbers and JSON documents in plain form, quoted strings, padded
 * columns, and the printf-like fmt that brings these together. The tables hold input beside the
 * exact text wanted, with most weight on the borders where the form changes. Malformed input, from
 * broken UTF-8 to a wrong argument for a directive, must still give visible text and not a
 * failure.
 */
#include "cli/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace ozcli {
namespace {

TEST(FormatPlain, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // The exponent form starts at 1e6 and below 0.0001, so 999999 and 0.0001 are still written out.
  // The exponent has at least two digits. As many digits are printed as it takes to read the same
  // double back, hence the long form of 0.1 + 0.2.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {21, "21"},
      {12.5, "12.5"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e7, "-2.5e+07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {1e-5, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainNumber(c.in), c.want) << c.in;
}

TEST(FormatPlain, Values) {
  struct Case {
    std::string_view doc, want;
  };
  // Integers follow the rules for doubles, so 1000000 prints as 1e+06 and the largest 64-bit value
  // loses its last digits. Keys sort by byte, which puts "B" before "a".
  const Case cases[] = {
      {R"("a b")", "a b"},
      {"null", "<nil>"},
      {"true", "true"},
      // integers in a document are doubles to the program
      {"21", "21"},
      {"-999999", "-999999"},
      {"1000000", "1e+06"},
      {"-1000000", "-1e+06"},
      {"2500000", "2.5e+06"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"1.5", "1.5"},
      {"1e-05", "1e-05"},
      {"[]", "[]"},
      {R"([1,"a",null,[true,{}]])", "[1 a <nil> [true map[]]]"},
      {R"({"b":1,"a":{"c":[]},"B":"x y"})", "map[B:x y a:map[c:[]] b:1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainValue(json::parse(c.doc)), c.want) << c.doc;

  // records keep declaration order, but the plain form sorts
  record r = record::parse(R"({"z":{"y":1,"x":2},"a":null})");
  EXPECT_EQ(plainValue(r), "map[a:<nil> z:map[x:2 y:1]]");
}

TEST(FormatQuote, Escapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"it's <a&b>", R"("it's <a&b>")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"é日本😀\ufffd", "\"é日本😀\ufffd\""},
      // C1 control, no-break space, soft hyphen, other spaces, separators, format
      // characters, private use and noncharacters
      {"\u0085\u00a0\u00ad\u2003\u3000", R"("\u0085\u00a0\u00ad\u2003\u3000")"},
      {"\u2028\u2029\u200b\u202e\u2060\ufeff", R"("\u2028\u2029\u200b\u202e\u2060\ufeff")"},
      {"\ue000\ufdd0\ufffe\uffff", R"("\ue000\ufdd0\ufffe\uffff")"},
      {"\U000F0000\U0001FFFF\U000E0001", R"("\U000f0000\U0001ffff\U000e0001")"},
      // invalid bytes one by one: stray, cut short, surrogate, overlong
      {"a\xffz", R"("a\xffz")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc1\xbf", R"("\xc1\xbf")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatText, PadAndCount) {
  struct Case {
    std::string_view in;
    size_t width;
    bool right;
    std::string_view want;
    size_t count;
  };
  // Width counts characters, not bytes or screen columns: "héllo" has six bytes but counts five,
  // so width 6 adds one blank. Each invalid byte counts as one. Text over the width is left whole.
  const Case cases[] = {
      {"ab", 4, false, "ab  ", 2},
      {"ab", 4, true, "  ab", 2},
      {"héllo", 6, false, "héllo ", 5},
      {"日本", 3, true, " 日本", 2},
      {"toolong", 3, false, "toolong", 7},
      {"", 2, false, "  ", 0},
      {"\xff\xe2\x82", 4, false, "\xff\xe2\x82 ", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pad(c.in, c.width, c.right), c.want) << c.in;
    EXPECT_EQ(charCount(c.in), c.count) << c.in;
  }
}

TEST(FormatFmt, Directives) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  // Width covers the quotes of %q, so "é" counts three and %6q adds three blanks. A number keeps
  // the form of its C++ type under %v: 1e6 is a double and prints 1e+06, while the integer 1000000
  // prints in full. A mismatched argument is shown with its type and without padding, and surplus
  // arguments are dropped.
  const Case cases[] = {
      {fmt("no directives"), "no directives"},
      {fmt("%s=%d, %v", {"n", 5, "v"}), "n=5, v"},
      {fmt("%-5s|%5s|", {"ab", "cd"}), "ab   |   cd|"},
      {fmt("%-4s|", {"éé"}), "éé  |"},
      {fmt("%3d|%-3d|", {7, -7}), "  7|-7 |"},
      {fmt("%-2s|", {"toolong"}), "toolong|"},
      {fmt("%q", {"a\nb"}), R"("a\nb")"},
      {fmt("%6q|", {"é"}), "   \"é\"|"},
      {fmt("%v %v %v %v", {true, 2.5, 1e6, 1000000}), "true 2.5 1e+06 1000000"},
      {fmt("%d", {std::numeric_limits<uint64_t>::max()}), "18446744073709551615"},
      {fmt("%o %o %o", {0600, -8, 0u}), "600 -10 0"},
      {fmt("100%% of %d", {3}), "100% of 3"},
      // wrong or missing arguments show up in the text instead of failing
      {fmt("%s and %s", {"a"}), "a and %!s(MISSING)"},
      {fmt("%d", {}), "%!d(MISSING)"},
      {fmt("%s", {"a", "extra"}), "a"},
      {fmt("%5d|", {"x"}), "%!d(string=x)|"},
      {fmt("%s", {5}), "%!s(int64=5)"},
      {fmt("%d", {2.5}), "%!d(float64=2.5)"},
      {fmt("%s", {false}), "%!s(bool=false)"},
      {fmt("%x", {"a"}), "%!x(string=a)"},
      {fmt("50%"), "50%!(NOVERB)"},
  };
  // The entries have no name, so a failure prints the index.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(FormatFmt, JsonArguments) {
  // Numbers wrapped in json take another path than bare ones: %v treats 2500000 as a double and
  // prints 2.5e+06. The literal 0755 is octal, so %o must give 755 back.
  const json big = 2500000, seven = 7, whole = json::parse("3.0"), half = 2.5, text = "a\"b",
             null = nullptr, list = json::parse("[1,\"x\"]"), million = 1000000, mode = 0755;
  const record rec = record::parse(R"({"b":1,"a":2})");
  struct Case {
    std::string got;
    std::string_view want;
  };
  // A json integer that does not fit its directive is still reported as float64, as in the %q case
  // with 7.
  const Case cases[] = {
      {fmt("%v bytes", {big}), "2.5e+06 bytes"},
      {fmt("%s|%v", {text, null}), "a\"b|<nil>"},
      {fmt("%q", {text}), R"("a\"b")"},
      {fmt("%-7v|", {list}), "[1 x]  |"},
      {fmt("%v", {rec}), "map[a:2 b:1]"},
      // %d and %o print the exact integer, even of a whole number stored as a double
      {fmt("%d %d %d", {seven, whole, million}), "7 3 1000000"},
      {fmt("%o", {mode}), "755"},
      {fmt("%d", {half}), "%!d(float64=2.5)"},
      {fmt("%d", {text}), "%!d(string=a\"b)"},
      {fmt("%d", {null}), "%!d(<nil>)"},
      {fmt("%q", {seven}), "%!q(float64=7)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

}  // namespace
}  // namespace ozcli
