#include "net/url.h"

#include <gtest/gtest.h>

namespace ozcli {
namespace {

TEST(Url, SchemeAndAuthority) {
  struct Case {
    std::string_view address, scheme;
    bool missing;
    std::string_view authority;
  };
  const Case cases[] = {
      {"https://api.example/v0.1", "https", false, "api.example"},
      {"HTTP://Api.Example:8080?x", "http", false, "Api.Example:8080"},
      {"git+ssh://h#frag", "git+ssh", false, "h"},
      {"http://me:pw@host:1/p@x", "http", false, "host:1"},
      {"http://a@b@host/", "http", false, "host"},
      {"http://[::1]:80/", "http", false, "[::1]:80"},
      {"http://", "http", false, ""},
      {"://nothing", "", true, "nothing"},
      {"1http://x", "", false, "x"},  // a scheme starts with a letter
      {"ht tp://x", "", false, "x"},
      {"mailto:a@b", "mailto", false, ""},
      {"example.com/path", "", false, ""},
      {"", "", false, ""},
  };
  for (const auto& c : cases) {
    bool missing = !c.missing;
    EXPECT_EQ(urlScheme(c.address, &missing), c.scheme) << c.address;
    EXPECT_EQ(missing, c.missing) << c.address;
    EXPECT_EQ(urlAuthority(c.address), c.authority) << c.address;
  }
}

TEST(Url, HostAndPort) {
  struct Case {
    std::string_view authority, host;
    std::optional<std::string_view> port;
  };
  const Case cases[] = {
      {"name.localhost:8080", "name.localhost", "8080"},
      {"name.localhost", "name.localhost", std::nullopt},
      {"[::1]:8080", "[::1]", "8080"},
      {"[::1]", "[::1]", std::nullopt},
      {"127.0.0.1:", "127.0.0.1", ""},
      {":80", "", "80"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    HostPort hp = splitHostPort(c.authority);
    EXPECT_EQ(hp.host, c.host) << c.authority;
    EXPECT_EQ(hp.port, c.port) << c.authority;
  }
}

TEST(Url, RedactionAndSlashes) {
  struct Case {
    std::string_view in, want;
  };
  const Case redacted[] = {
      {"https://me:secret@host/x", "https://me:xxxxx@host/x"},
      {"https://me:@host", "https://me:xxxxx@host"},
      {"https://me@host:8080/", "https://me@host:8080/"},  // no password
      {"https://host/a:b@c", "https://host/a:b@c"},        // the "@" is in the path
      {"https://host?u=a:b@c", "https://host?u=a:b@c"},
      {"me:secret@host", "me:secret@host"},
  };
  for (const auto& c : redacted) EXPECT_EQ(redactedAddress(c.in), c.want) << c.in;

  const Case slashes[] = {
      {"http://flag///", "http://flag"}, {"http://x/a/", "http://x/a"}, {"///", ""}, {"x", "x"}};
  for (const auto& c : slashes) EXPECT_EQ(withoutTrailingSlashes(c.in), c.want) << c.in;
}

TEST(Url, AQueryIsSplitOffAndShownMasked) {
  struct Case {
    std::string_view in, base, query, masked;
  };
  const Case cases[] = {
      {"https://mcp.example.com/mcp?token=abc123", "https://mcp.example.com/mcp", "?token=abc123",
       "https://mcp.example.com/mcp?token=***"},
      {"https://h/p?a=1&b=&c", "https://h/p", "?a=1&b=&c", "https://h/p?a=***&b=***&***"},
      {"https://h/p?abc123#frag", "https://h/p", "?abc123#frag", "https://h/p?***#***"},
      {"https://h/p#k=v?x", "https://h/p", "#k=v?x", "https://h/p#***"},
      {"https://h?", "https://h", "?", "https://h?"},
      {"https://h/p?a=1&&b=2", "https://h/p", "?a=1&&b=2", "https://h/p?a=***&&b=***"},
      {"https://h/p", "https://h/p", "", "https://h/p"},
  };
  for (const auto& c : cases) {
    QuerySplit q = splitQuery(c.in);
    EXPECT_EQ(q.base, c.base) << c.in;
    EXPECT_EQ(q.query, c.query) << c.in;
    EXPECT_EQ(maskedQuery(c.in), c.masked) << c.in;
  }
}

}  // namespace
}  // namespace ozcli
