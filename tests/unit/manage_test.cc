// Following logs: which lines of a new window are new, and how lines print.
#include "ozm/manage.h"

#include <gtest/gtest.h>

#include "captured_streams.h"
#include "cli/output.h"

namespace ozcli {
namespace {

// Lines {"line": "N"} for each N of [from, to].
json window(int from, int to) {
  // Both ends are included, so window(3, 5) has three lines; a start beyond the end gives an empty
  // array.
  json w = json::array();
  for (int i = from; i <= to; ++i) w.push_back({{"line", std::to_string(i)}});
  return w;
}

TEST(NewLines, LongestOverlapWins) {
  struct Case {
    const char* name;
    json previous, current, fresh;
  } cases[] = {
      {"unchanged", window(1, 5), window(1, 5), json::array()},
      {"grew at the end", window(1, 5), window(1, 8), window(6, 8)},
      {"shifted by two", window(1, 500), window(3, 502), window(501, 502)},
      {"no overlap at all", window(1, 500), window(1001, 1500), window(1001, 1500)},
      {"first poll after nothing", json::array(), window(1, 3), window(1, 3)},
      {"emptied", window(1, 3), json::array(), json::array()},
      {"lost its oldest only", window(1, 5), window(3, 5), json::array()},
      // A repeated line must not end the overlap early: [a b a] then [a b a c] adds c
      // alone; the shortest match (one "a") would print "b a c" again.
      {"repeats inside the overlap", json::parse(R"([{"line":"a"},{"line":"b"},{"line":"a"}])"),
       json::parse(R"([{"line":"a"},{"line":"b"},{"line":"a"},{"line":"c"}])"),
       json::parse(R"([{"line":"c"}])")},
      {"same text at another time is new", json::parse(R"([{"timestamp":"1","line":"x"}])"),
       json::parse(R"([{"timestamp":"1","line":"x"},{"timestamp":"2","line":"x"}])"),
       json::parse(R"([{"timestamp":"2","line":"x"}])")},
      {"key order does not matter", json::parse(R"([{"a":1,"b":2}])"),
       json::parse(R"([{"b":2,"a":1},{"c":3}])"), json::parse(R"([{"c":3}])")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ozmNewLines(c.previous, c.current), c.fresh) << c.name;
  }
}

class PrintLines : public testing_support::StreamsTest {
 protected:
  // Clears the captured streams first, so each call returns its own output alone, and also checks
  // that nothing went to standard error.
  std::string print(const char* lines, const std::vector<std::string>& argv = {}) {
    io_.clear();
    ozmPrintLines(args(argv), json::parse(lines));
    EXPECT_EQ(io_.err(), "");
    return io_.out();
  }
};

// The timestamp comes first, then two spaces that remain even without one. A non-empty operation
// is printed with " v" and its version, and a null version drops that suffix; an empty operation
// falls back to the line. A line that is not a string, such as 7, prints as empty text.
TEST_F(PrintLines, TextForms) {
  struct Case {
    const char* lines;
    const char* text;
  } cases[] = {
      {R"([{"timestamp":"12:00:01","operation":"promote","version":3}])", "12:00:01  promote v3\n"},
      {R"([{"timestamp":"12:00:01","operation":"promote","version":null}])", "12:00:01  promote\n"},
      {R"([{"timestamp":"12:00:01","operation":"build","version":"abc"}])",
       "12:00:01  build vabc\n"},
      {R"([{"timestamp":"T","line":"listening"}])", "T  listening\n"},
      {R"([{"operation":"","line":"output"}])", "  output\n"},
      {R"([{"timestamp":"T","line":7}])", "T  \n"},
      {R"([{"line":"a"},{"line":"b"}])", "  a\n  b\n"},
      {R"([])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(print(c.lines), c.text) << c.lines;
}

// Each entry becomes an object on its own line rather than part of one array, so a reader can
// handle the output line by line as it arrives.
TEST_F(PrintLines, JsonLinesAreCompactAndSorted) {
  EXPECT_EQ(
      print(R"([{"timestamp":"T","line":"<a&b>"},{"version":2,"operation":"deploy"}])", {"--json"}),
      "{\"line\":\"\\u003ca\\u0026b\\u003e\",\"timestamp\":\"T\"}\n"
      "{\"operation\":\"deploy\",\"version\":2}\n");
}

}  // namespace
}  // namespace ozcli
