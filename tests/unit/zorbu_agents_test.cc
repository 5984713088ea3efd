// The agent registry, which agent a command acts on, the remembered current chats, and
// the two request operations against a fake agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli/args.h"
#include "fake_peer.h"
#include "process.h"
#include "zorbu/agents.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::FakePeer;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::ScopedEnv;

const std::string kCanary = "pw-canary-Zr81qLx4";

Args parsed(std::vector<std::string> argv) {
  Args a;
  EXPECT_FALSE(parseArgs(argv, a));
  return a;
}

// A private configuration folder with the registry as given.
class ZorRegistry : public ::testing::Test {
 protected:
  void store(const std::string& content) {
    fs::create_directories(dir_.path());
    testing_support::writeFile(dir_ / "zors.json", content);
  }
  std::string stored() { return testing_support::readFile(dir_ / "zors.json"); }
  json storedJSON() { return json::parse(stored()); }

  testing_support::TempDir dir_;
  ScopedEnv config_{"OZM_CONFIG_DIR", dir_.path().string()};
  ScopedEnv url_{"ZORBU_URL", std::nullopt};
  ScopedEnv pw_{"ZORBU_PASSWORD", std::nullopt};
};

TEST(ZorNormURL, AddressesAsTyped) {
  struct Case {
    const char* typed;
    const char* want;
  } cases[] = {
      {"  ada.ozm.example/chat/ \n", "https://ada.ozm.example"},
      {"localhost:8080", "http://localhost:8080"},
      {"127.0.0.1:3000/x", "http://127.0.0.1:3000"},
      {"localhost", "http://localhost"},
      {"HTTPS://Ada.Example.COM/x", "https://Ada.Example.COM"},
      {"http://ada.ozm.example", "http://ada.ozm.example"},
      {"https://user:secret@ada.ozm.example:8443/p?q=1#f", "https://ada.ozm.example:8443"},
      {"https://[::1]:8080/x", "https://[::1]:8080"},
      {"ada.ozm.example?x=1", "https://ada.ozm.example"},
      {"https://ada.ozm.example#c/abc", "https://ada.ozm.example"},
      // Not readable as a URL: the text with its trailing slashes removed.
      {"https://bad host/x//", "https://bad host/x"},
      {"https:///path/", "https:///path"},
      {"https://ada.ozm.example:abc/", "https://ada.ozm.example:abc"},
      {"https://[::1/", "https://[::1"},
      {"", "https:"},
      {"1ab://x/", "1ab://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorNormURL(c.typed), c.want) << c.typed;
}

TEST(ZorNameFor, LocalNamesFromAddresses) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://ada.ozm.example", "ada"},
      {"https://ADA.ozm.example", "ada"},
      {"http://127.0.0.1:3000", "local-3000"},
      {"https://[::1]", "local"},
      {"http://localhost:8080", "local-8080"},
      {"http://10.1.2.3", "local"},
      {"http://300.1.2.3", "300"},
      {"http://01.2.3.4", "01"},
      {"https://mybox", "mybox"},
      {"https://mybox:9000", "mybox-9000"},
      {"https://My_Box.example.com", "my-box"},
      {"https://a_-_b.example", "a---b"},
      {"https://-x-.example", "x"},
      {"https://\xc3\xa4rger.example", "rger"},
      {"nohost", "zorbu"},
      {"https:///x", "zorbu"},
      {"", "zorbu"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorNameFor(c.url), c.want) << c.url;
}

TEST_F(ZorRegistry, ReadsWhatItCanAndWritesItBackInOrder) {
  store(R"({"zors":{"work":{"password":"pw-w","url":"https://work.ozm.example","x":1},
            "gone":null,"broken":"not an entry","Home":{"URL":"http://127.0.0.1:3000"}},
            "current":{"https://work.ozm.example":"3f9a1c2b7d4e","bad":5},"default":"work"})");
  zorsFile f = zorLoad();
  EXPECT_EQ(f.Default, "work");
  ASSERT_TRUE(f.find("work"));
  EXPECT_EQ(f.find("work")->Password, "pw-w");
  EXPECT_FALSE(f.find("gone")) << "null counts as absent";
  EXPECT_TRUE(f.Zors.count("gone")) << "but stays in the file";
  EXPECT_FALSE(f.Zors.count("broken"));
  ASSERT_TRUE(f.find("Home"));
  EXPECT_EQ(f.find("Home")->URL, "http://127.0.0.1:3000");
  EXPECT_EQ(f.Current,
            (std::map<std::string, std::string>{{"https://work.ozm.example", "3f9a1c2b7d4e"}}));

  ASSERT_FALSE(zorSave(f));
  EXPECT_EQ(stored(), R"({
  "default": "work",
  "zors": {
    "Home": {
      "url": "http://127.0.0.1:3000",
      "password": ""
    },
    "gone": null,
    "work": {
      "url": "https://work.ozm.example",
      "password": "pw-w"
    }
  },
  "current": {
    "https://work.ozm.example": "3f9a1c2b7d4e"
  }
})");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "zors.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No chats remembered: the member is left out; no agents: an empty map, not null.
  ASSERT_FALSE(zorSave(zorsFile{}));
  EXPECT_EQ(stored(), "{\n  \"default\": \"\",\n  \"zors\": {}\n}");
}

TEST_F(ZorRegistry, MissingOrUndecodableReadsEmpty) {
  for (const char* content : {"", "{not json", "[1,2]", "\"text\"", "null"}) {
    store(content);
    zorsFile f = zorLoad();
    EXPECT_EQ(f.Default, "") << content;
    EXPECT_TRUE(f.Zors.empty()) << content;
    EXPECT_TRUE(f.Current.empty()) << content;
  }
  fs::remove(dir_ / "zors.json");
  EXPECT_TRUE(zorLoad().Zors.empty());
}

constexpr const char* kTwoAgents = R"({"default":"work","zors":{
  "work":{"url":"https://work.ozm.example","password":"pw-work"},
  "home":{"url":"http://127.0.0.1:3000","password":"pw-home"},
  "home2":{"url":"http://127.0.0.1:3000","password":""},
  "gone":null}})";

TEST_F(ZorRegistry, ResolvePrecedence) {
  struct Case {
    const char* what;
    std::string registry;
    std::vector<std::string> args;
    std::optional<std::string> url, pw;
    zorbu want;  // name, url, pw
  } cases[] = {
      {"the default",
       kTwoAgents,
       {},
       std::nullopt,
       std::nullopt,
       {"work", "https://work.ozm.example", "pw-work"}},
      {"--zor",
       kTwoAgents,
       {"--zor", "home"},
       std::nullopt,
       std::nullopt,
       {"home", "http://127.0.0.1:3000", "pw-home"}},
      {"--zor wins over $ZORBU_URL",
       kTwoAgents,
       {"--zor=home"},
       "other.ozm.example",
       "pw-env",
       {"home", "http://127.0.0.1:3000", "pw-home"}},
      {"$ZORBU_URL of a saved address",
       kTwoAgents,
       {},
       "127.0.0.1:3000/",
       std::nullopt,
       {"home", "http://127.0.0.1:3000", "pw-home"}},
      {"an empty $ZORBU_PASSWORD counts as unset",
       kTwoAgents,
       {},
       "127.0.0.1:3000",
       "",
       {"home", "http://127.0.0.1:3000", "pw-home"}},
      {"$ZORBU_PASSWORD: the saved entries are not consulted",
       kTwoAgents,
       {},
       "127.0.0.1:3000",
       "pw-env",
       {"local-3000", "http://127.0.0.1:3000", "pw-env"}},
      {"$ZORBU_URL wins over the default",
       kTwoAgents,
       {},
       " other.ozm.example ",
       "pw-env",
       {"other", "https://other.ozm.example", "pw-env"}},
      {"an empty $ZORBU_URL counts as unset",
       kTwoAgents,
       {},
       "",
       "pw-env",
       {"work", "https://work.ozm.example", "pw-work"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.registry);
    ScopedEnv url("ZORBU_URL", c.url), pw("ZORBU_PASSWORD", c.pw);
    std::string before = stored();
    zorbu got;
    Err e = zorResolve(parsed(c.args), got);
    ASSERT_FALSE(e) << e->msg;
    EXPECT_EQ(got.name, c.want.name);
    EXPECT_EQ(got.url, c.want.url);
    EXPECT_EQ(got.pw, c.want.pw);
    EXPECT_EQ(stored(), before) << "resolving writes nothing";
  }
}

TEST_F(ZorRegistry, ResolveFailuresSendNothingAndSayWhatToDo) {
  const std::string notSignedIn =
      "run `zorbu login https://NAME.ozm.example` (or set $ZORBU_URL and $ZORBU_PASSWORD)";
  struct Case {
    const char* what;
    std::string registry;
    std::vector<std::string> args;
    std::optional<std::string> url, pw;
    std::string msg, hint;
  } cases[] = {
      {"--zor unknown",
       kTwoAgents,
       {"--zor", "nosuch"},
       "127.0.0.1:3000",
       "pw",
       "no Zorbu called nosuch on this computer",
       "run `zorbu zors` to see them, or `zorbu login URL`"},
      {"--zor of a null entry",
       kTwoAgents,
       {"--zor", "gone"},
       std::nullopt,
       std::nullopt,
       "no Zorbu called gone on this computer",
       "run `zorbu zors` to see them, or `zorbu login URL`"},
      {"$ZORBU_URL unknown, no password",
       kTwoAgents,
       {},
       "https://other.ozm.example/x",
       std::nullopt,
       "$ZORBU_URL is set but no password",
       "set $ZORBU_PASSWORD, or run `zorbu login https://other.ozm.example`"},
      {"nothing saved",
       "",
       {},
       std::nullopt,
       std::nullopt,
       "not signed in to a Zorbu",
       notSignedIn},
      {"the default is null",
       R"({"default":"gone","zors":{"gone":null}})",
       {},
       std::nullopt,
       std::nullopt,
       "not signed in to a Zorbu",
       notSignedIn},
      {"the default names nothing",
       R"({"default":"x","zors":{}})",
       {},
       std::nullopt,
       "pw",
       "not signed in to a Zorbu",
       notSignedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(c.registry);
    ScopedEnv url("ZORBU_URL", c.url), pw("ZORBU_PASSWORD", c.pw);
    zorbu got;
    Err e = zorResolve(parsed(c.args), got);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->hint, c.hint);
    EXPECT_EQ(e->code, 3);
  }
}

// ---- the current chat -------------------------------------------------------------------

TEST_F(ZorRegistry, SessionChoosesAndRemembersTheChat) {
  store(kTwoAgents);
  zorbu work{"work", "https://work.ozm.example", "pw-work"};
  auto remembered = [&] {
    json cur = storedJSON().value("current", json::object());
    return cur.value("https://work.ozm.example", std::string());
  };

  std::string first = work.session(parsed({}));
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(remembered(), first);
  EXPECT_EQ(work.session(parsed({})), first) << "the conversation goes on";

  std::string fresh = work.session(parsed({"--new"}));
  EXPECT_NE(fresh, first);
  EXPECT_EQ(fresh.size(), 12u);
  EXPECT_EQ(remembered(), fresh);

  EXPECT_EQ(work.session(parsed({"-s", "abc", "--new"})), "abc");
  EXPECT_EQ(remembered(), "abc");
  EXPECT_EQ(work.session(parsed({"--session=xyz"})), "xyz");
  EXPECT_EQ(remembered(), "xyz");

  // Looking changes nothing.
  std::string before = stored();
  EXPECT_EQ(work.current(parsed({"-s", "other"})), "other");
  EXPECT_EQ(work.current(parsed({})), "xyz");
  EXPECT_EQ(stored(), before);

  // Other agents and the saved entries are left as they were.
  json doc = storedJSON();
  EXPECT_EQ(doc["zors"]["home"]["password"], "pw-home");
  EXPECT_EQ(doc["default"], "work");
  EXPECT_EQ(doc["current"].size(), 1u);
}

TEST_F(ZorRegistry, NamesOfOneAddressShareItsChat) {
  store(kTwoAgents);
  zorbu home{"home", "http://127.0.0.1:3000", "pw-home"};
  zorbu home2{"home2", "http://127.0.0.1:3000", "pw-home"};
  home.setCurrent("c1");
  EXPECT_EQ(home2.current(parsed({})), "c1");
  EXPECT_EQ(home2.session(parsed({})), "c1");
  home2.setCurrent("");
  EXPECT_EQ(home.current(parsed({})), "");
  EXPECT_FALSE(storedJSON().contains("current")) << "forgotten, and the member left out";
}

TEST_F(ZorRegistry, AChatIsUsedEvenWhenItCannotBeRemembered) {
  // A file where the folder should be: nothing can be saved there.
  testing_support::writeFile(dir_ / "blocked", "x");
  ScopedEnv config("OZM_CONFIG_DIR", (dir_ / "blocked" / "cfg").string());
  zorbu z{"work", "https://work.ozm.example", "pw"};
  std::string chat = z.session(parsed({}));
  EXPECT_EQ(chat.size(), 12u);
  EXPECT_EQ(z.session(parsed({"-s", "abc"})), "abc");
  z.setCurrent("abc");  // no failure reported
}

// ---- requests ----------------------------------------------------------------------------

TEST(ZorRequests, JSONRequestsCarryThePasswordAndMapItsRefusal) {
  FakePeer peer;
  peer.on("GET", "/api/status", [](const PeerRequest& r, PeerAnswer& a) {
    a.status = r.header("Authorization") == "Bearer " + kCanary ? 200 : 401;
    a.body = R"({"name":"Ada","version":"1.2"})";
  });
  peer.answer("GET", "/api/forbidden", 403, R"({"error":"no"})");
  peer.answer("GET", "/api/jobs/j1", 404, R"({"error":"no such job"})");
  peer.answer("POST", "/api/chat", 409, R"({"error":"busy"})");

  zorbu z{"work", peer.url(), kCanary};
  json status;
  ASSERT_FALSE(z.do_("GET", "/api/status", Body::none(), Into::value(status)));
  EXPECT_EQ(status["name"], "Ada");
  const PeerRequest sent = peer.requests().at(0);
  EXPECT_EQ(sent.header("User-Agent"), "ozm-cli/0.1.0");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + kCanary);

  struct Case {
    zorbu agent;
    const char* method;
    const char* path;
    std::string msg, hint;
    int code;
  } cases[] = {
      {{"work", peer.url(), "wrong"},
       "GET",
       "/api/status",
       "work did not accept the password",
       "run `zorbu login " + peer.url() + "`",
       3},
      {z, "GET", "/api/forbidden", "work did not accept the password",
       "run `zorbu login " + peer.url() + "`", 3},
      {z, "GET", "/api/jobs/j1", "HTTP 404 no such job", "", 4},
      {z, "POST", "/api/chat", "HTTP 409 busy", "", 1},
  };
  for (const auto& c : cases) {
    Err e = c.agent.do_(c.method, c.path, Body::of(json{{"message", "hi"}}), Into::nothing());
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e->msg, c.msg) << c.path;
    EXPECT_EQ(e->hint, c.hint) << c.path;
    EXPECT_EQ(e->code, c.code) << c.path;
  }
  const PeerRequest posted = peer.requests("POST", "/api/chat").at(0);
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(posted.body, R"({"message":"hi"})");
}

TEST(ZorRequests, RawDownloadsStreamWithTheirOwnUserAgent) {
  FakePeer peer;
  peer.on("GET", "/files/work/*", [](const PeerRequest& r, PeerAnswer& a) {
    if (r.header("Authorization") != "Bearer " + kCanary) {
      a.status = 401;
      return;
    }
    if (r.path == "/files/work/notes.md") {
      a.contentType = "text/markdown";
      a.body = "# notes\n";
    } else if (r.path == "/files/work/broken") {
      a.status = 500;
      a.body = R"({"error":"disk on fire"})";
    } else {
      a.status = 404;
    }
  });
  zorbu z{"work", peer.url(), kCanary};
  std::string got;
  int starts = 0;
  Sink sink{[&]() -> Err {
              ++starts;
              return std::nullopt;
            },
            [&](std::string_view piece) -> Err {
              got.append(piece);
              return std::nullopt;
            }};
  ASSERT_FALSE(z.raw("/files/work/notes.md", sink));
  EXPECT_EQ(got, "# notes\n");
  EXPECT_EQ(starts, 1);
  const PeerRequest sent = peer.requests().at(0);
  EXPECT_EQ(sent.header("User-Agent"), "zorbu-cli/0.1.0");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + kCanary);

  struct Case {
    zorbu agent;
    const char* path;
    std::string msg, hint;
    int code;
  } cases[] = {
      {z, "/files/work/missing.txt", "not found: /files/work/missing.txt",
       "list files with `zorbu sh ls`", 4},
      {{"home", peer.url(), "wrong"},
       "/files/work/notes.md",
       "home did not accept the password",
       "run `zorbu login " + peer.url() + "`",
       3},
      {z, "/files/work/broken", "HTTP 500", "", 1},
  };
  for (const auto& c : cases) {
    got.clear();
    starts = 0;
    Err e = c.agent.raw(c.path, sink);
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e->msg, c.msg) << c.path;
    EXPECT_EQ(e->hint, c.hint) << c.path;
    EXPECT_EQ(e->code, c.code) << c.path;
    EXPECT_EQ(starts, 0) << "nothing handed on for a failure: " << c.path;
    EXPECT_EQ(got, "") << c.path;
  }

  std::string down = "http://127.0.0.1:" + std::to_string(testing_support::freePort());
  Err e = zorbu{"work", down, kCanary}.raw("/files/work/x", sink);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "GET \"" + down + "/files/work/x\": connection refused");
  EXPECT_EQ(e->hint, "check your connection and the address");
  EXPECT_EQ(e->code, 1);
}

}  // namespace
}  // namespace ozcli
