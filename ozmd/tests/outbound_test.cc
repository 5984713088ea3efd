// The event-stream reader under every way the network may cut a stream into pieces.
#include "outbound.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> read(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> events;
  ozmd::EventStream s([&](const std::string& data) {
    events.push_back(data);
    return true;
  });
  for (auto p : pieces) EXPECT_TRUE(s.feed(p));
  s.finish();
  return events;
}

TEST(EventStream, EveryCutGivesTheSameEvents) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> events;
  };
  Case cases[] = {
      {"plain", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
      {"CRLF and CR line ends",
       "data: one\r\n\r\ndata: two\r\rdata: three\r\n\r\n",
       {"one", "two", "three"}},
      {"comments and other fields", ": keep-alive\nevent: message\nid: 4\ndata: x\n\n", {"x"}},
      {"data over lines", "data: a\ndata:b\ndata:  c\n\n", {"a\nb\n c"}},
      {"no space after the colon", "data:tight\n\n", {"tight"}},
      {"blank lines alone deliver nothing", "\n\n: c\n\n", {}},
      {"the last event without its blank line", "data: first\n\ndata: last", {"first", "last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read({c.stream}), c.events);
    for (size_t cut = 1; cut < c.stream.size(); ++cut) {
      std::string_view s = c.stream;
      EXPECT_EQ(read({s.substr(0, cut), s.substr(cut)}), c.events) << "cut at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < c.stream.size(); ++i)
      bytes.push_back(std::string_view(c.stream).substr(i, 1));
    EXPECT_EQ(read(bytes), c.events) << "byte by byte";
  }
}

TEST(EventStream, TheReaderStopsWhenAskedAndNamesTheHostOnly) {
  int seen = 0;
  ozmd::EventStream s([&](const std::string&) { return ++seen < 2; });
  EXPECT_FALSE(s.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n"));
  EXPECT_EQ(seen, 2);

  EXPECT_EQ(ozmd::urlHost("https://user:secret@api.example.com:8443/v1?key=x"),
            "api.example.com:8443");
  EXPECT_EQ(ozmd::urlHost("http://127.0.0.1:99"), "127.0.0.1:99");
}

}  // namespace
