/*
 * Tests the JSON encoder from the inside out: string escapes, number formats, then whole documents
 * in compact and indented layout. It also covers the Fields builder, whose records keep the order
 * in which members were added, unlike plain json objects, which come out sorted by key. The
 * expected texts are compared byte for byte, so a change in spacing, escaping or number format
 * fails here.
 */
#include "cli/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ozcli {
namespace {

// appendJSONString adds to the end of its target, so the helper starts from an empty string to see
// one encoded value alone.
std::string str(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain é€😀 \x7f", "\"plain é€😀 \x7f\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href>&amp;", R"("\u003ca href\u003e\u0026amp;")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      // each invalid byte on its own: stray, cut short, overlong, surrogate, too large
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is valid text
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
}

TEST(JsonWrite, Numbers) {
  struct Case {
    json in;
    std::string want;
  };
  // Plain decimals are used from 1e-6 up to below 1e21, and an exponent outside that range, so
  // 1e20 is written with all its zeros. NaN and infinity become null because JSON has no notation
  // for them.
  const Case cases[] = {
      {3.0, "3"},
      {12.5, "12.5"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-07"},
      {-1.5e-7, "-1.5e-07"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {1000000, "1000000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.in, JsonStyle::Compact), c.want);
}

TEST(JsonWrite, Layout) {
  const json doc = json::parse(R"({"b":1,"a":[1,{"x":null}],"c":{},"d":[],"\u00e9":"<"})");
  struct Case {
    json in;
    JsonStyle style;
    std::string want;
  };
  // Empty containers stay on one line even when indented, and keys are escaped like values. A
  // discarded value, which the library uses for failed parses, is written as null.
  const Case cases[] = {
      // keys in byte order: "B" < "a" < "é"
      {json{{"a", 1}, {"\u00e9", 2}, {"B", 3}}, JsonStyle::Compact,
       "{\"B\":3,\"a\":1,\"\u00e9\":2}"},
      {doc, JsonStyle::Compact, R"({"a":[1,{"x":null}],"b":1,"c":{},"d":[],"é":"\u003c"})"},
      {doc, JsonStyle::Indent, R"({
  "a": [
    1,
    {
      "x": null
    }
  ],
  "b": 1,
  "c": {},
  "d": [],
  "é": "\u003c"
})"},
      {json::object(), JsonStyle::Indent, "{}"},
      {json::array(), JsonStyle::Indent, "[]"},
      {json{{"k<", true}}, JsonStyle::Compact, R"({"k\u003c":true})"},
      {json(json::value_t::discarded), JsonStyle::Compact, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.in, c.style), c.want);
}

TEST(JsonWrite, RecordsKeepDeclarationOrder) {
  record inner = Fields().add("z", 1).add("a", json::array()).done();
  // Order is kept per object: the record and its nested record stay as built, but the plain json
  // under "map" is sorted, so y, x comes out as x, y.
  record r = Fields()
                 .add("ok", true)
                 .add("nested", inner)
                 .add("none", nullptr)
                 .add("map", json{{"y", 1}, {"x", 2}})
                 .done();
  EXPECT_EQ(encodeJSON(r, JsonStyle::Compact),
            R"({"ok":true,"nested":{"z":1,"a":[]},"none":null,"map":{"x":2,"y":1}})");
  EXPECT_EQ(encodeJSON(inner, JsonStyle::Indent), "{\n  \"z\": 1,\n  \"a\": []\n}");
}

TEST(JsonWrite, EmptyValues) {
  struct Case {
    record in;
    bool empty;
  };
  // Emptiness looks at the value itself, not inside it: an array holding 0 and an object holding
  // null both count as filled.
  const Case cases[] = {
      {nullptr, true},
      {"", true},
      {0, true},
      {0u, true},
      {0.0, true},
      {false, true},
      {record::array(), true},
      {record::object(), true},
      {" ", false},
      {1, false},
      {-1, false},
      {0.5, false},
      {true, false},
      {record::array({0}), false},
      {record{{"a", nullptr}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields::isEmptyValue(c.in), c.empty) << c.in.dump();
  }

  // omitEmpty drops "a", "b" and "c", whereas add keeps "e" although it is empty too. That leaves
  // d, e and f.
  record r = Fields()
                 .omitEmpty("a", "")
                 .omitEmpty("b", 0)
                 .omitEmpty("c", std::vector<int>{})
                 .omitEmpty("d", "x")
                 .add("e", "")
                 .omitEmpty("f", std::vector<int>{0})
                 .done();
  EXPECT_EQ(encodeJSON(r, JsonStyle::Compact), R"({"d":"x","e":"","f":[0]})");
}

}  // namespace
}  // namespace ozcli
