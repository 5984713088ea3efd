// apps.json under runs at the same time, and a damaged apps.json, with the real program
// against a fake hosting API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::CliTest;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::writeFile;

// Starts pairs of real program runs that share one config folder, then reads apps.json back to see
// whether a save was lost. The fixture runs both commands on threads, each in its own folder, and
// the fake peer ties every token to its app id, so a lost or mixed-up record shows as a mismatch.
// Rounds within a test add to the same registry, so later counts also cover earlier rounds. The
// last test follows a damaged registry through commands that only read it and then one that saves.
const std::string kCanary = "store-canary-Wm4kP8";
// Answers wait this long, so that both runs have loaded apps.json before either saves.
constexpr std::chrono::milliseconds kNetworkWait{300};

// SetUp answers the version document for every test, so a test adds only the API routes its own
// commands need; the quick links add none.
class Together : public CliTest {
 protected:
  Together() { canary(kCanary); }
  void SetUp() override { peer_.answer("GET", "/.well-known/ozm.json", 200, R"({"version":"1"})"); }

  // One run in its own folder under the work folder.
  RunResult ozmIn(const std::string& folder, const std::vector<std::string>& args,
                  std::optional<std::string> input = std::nullopt) {
    return ozm(args, {.input = std::move(input), .cwd = folder});
  }

  // Two runs started at once.
  std::pair<RunResult, RunResult> both(const std::function<RunResult()>& first,
                                       const std::function<RunResult()>& second) {
    // Each thread writes only its own result and both are joined before either is read, so no lock
    // is needed. What the callers' lambdas capture by reference stays alive because this method
    // returns only after the joins.
    RunResult a, b;
    std::thread ta([&] { a = first(); });
    std::thread tb([&] { b = second(); });
    ta.join();
    tb.join();
    return {a, b};
  }
};

TEST_F(Together, FirstDeploysAtOnceKeepEveryToken) {
  // Atomic, so that two deploys handled at the same moment still get different ids.
  std::atomic<int> made{0};
  peer_.on("POST", "/v0.1/deploy", [&](const PeerRequest&, PeerAnswer& a) {
    std::string id = "app-" + std::to_string(++made);
    a.delay = kNetworkWait;
    // The token contains the id, so a record saved under the other app's key fails the check
    // below.
    a.body = json{
        {"app_id", id},
        {"deploy_token", kCanary + "-" + id},
        {"url", "https://" + id + ".example"},
        {"version",
         1}}.dump();
  });
  for (int round = 0; round < 6; ++round) {
    // Fresh names each round, a0 and b0, then a1 and b1, so each run is the first deploy from its
    // folder.
    std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    writeFile(cli_.work() / a / "index.html", "<p>a</p>");
    writeFile(cli_.work() / b / "index.html", "<p>b</p>");
    auto [ra, rb] = both(
        [&] {
          return ozmIn(a, {"deploy", "--json"});
        },
        [&] {
          return ozmIn(b, {"deploy", "--json"});
        });
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    json reg = apps();
    ASSERT_TRUE(reg.is_object());
    // Earlier records must stay: with one app made per deploy, the registry holds 2 records after
    // the first round and 12 after the sixth. A save that overwrote the other run's record would
    // leave one fewer.
    ASSERT_EQ(reg.size(), static_cast<size_t>(made.load())) << "round " << round << ": " << reg;
    for (const auto& [id, rec] : reg.items()) {
      EXPECT_EQ(rec.value("token", ""), kCanary + "-" + id) << "round " << round;
    }
  }
  struct stat st;
  ASSERT_EQ(stat((cli_.configDir() / "apps.json").c_str(), &st), 0);
  // The file holds tokens, so after all these saves only its owner may read or write it. The mask
  // drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Together, LinksWithTokensAtOnceKeepBoth) {
  peer_.on("GET", "/v0.1/apps/*", [](const PeerRequest& r, PeerAnswer& a) {
    a.delay = kNetworkWait;
    // The id is the last part of the path: /v0.1/apps/left-0 gives left-0.
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    // Only the token made for this id is accepted, so a run that sent the other run's token would
    // get 401.
    if (r.header("Authorization") != "Bearer " + kCanary + "-" + id) {
      a.status = 401;
      a.body = R"({"error":"invalid token"})";
      return;
    }
    a.body = json{{"url", "https://" + id + ".example"}, {"runtime", "static"}}.dump();
  });
  for (int round = 0; round < 4; ++round) {
    std::string a = "left-" + std::to_string(round), b = "right-" + std::to_string(round);
    auto [ra, rb] = both(
        [&] {
          // The line feed ends the input but is not part of the token: the peer and the registry
          // check both compare without it.
          return ozmIn(a, {"link", a, "--token-stdin"}, kCanary + "-" + a + "\n");
        },
        [&] {
          return ozmIn(b, {"link", b, "--token-stdin"}, kCanary + "-" + b + "\n");
        });
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    json reg = apps();
    for (const auto& id : {a, b}) {
      // The empty default turns a lost record into failed expectations that print the registry.
      json rec = reg.value(id, json::object());
      EXPECT_EQ(rec.value("token", ""), kCanary + "-" + id) << "round " << round << ": " << reg;
      // The folder is named after the app id, so the id also gives the folder that the link was
      // made in.
      EXPECT_EQ(rec.value("dir", ""), (cli_.work() / id).string());
    }
  }
  EXPECT_EQ(apps().size(), 8u);
}

// Without waiting on the network the saves meet head on: every run succeeds and every
// link is kept.
TEST_F(Together, QuickLinksAtOnceAllSucceed) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::string a = "p" + std::to_string(round), b = "q" + std::to_string(round);
    auto [ra, rb] = both(
        [&] {
          return ozmIn(a, {"link", a});
        },
        [&] {
          return ozmIn(b, {"link", b});
        });
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
  }
  json reg = apps();
  EXPECT_EQ(reg.size(), 2u * kRounds);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cli_.configDir())) {
    left.push_back(e.path().filename().string());
  }
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // Only the registry and its lock may remain; a leftover temporary file or a registry moved aside
  // as damaged would appear here.
  EXPECT_EQ(left, (std::vector<std::string>{"apps.json", "apps.json.lock"}));
}

TEST_F(Together, DamagedRegistryIsKeptAsideAndReported) {
  // Cut off in the middle of a token: it must survive the next save somewhere.
  const std::string damaged = "{\n  \"shop\": {\n    \"token\": \"" + kCanary + "\",\n    \"url";
  plant("apps.json", damaged);
  const std::string dir = cli_.configDir().string();

  RunResult doctor = ozmIn("", {"doctor"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_NE(doctor.out.find("FAIL config  " + dir +
                            " mode 700, apps.json mode 600: apps.json is "
                            "damaged (invalid JSON) and reads as empty: repair it, or the next "
                            "save moves it aside as apps.json.damaged-TIME\n"),
            std::string::npos)
      << doctor.out;

  // Reading commands leave it where it is.
  RunResult list = ozmIn("", {"apps"});
  EXPECT_EQ(list.code, 0) << list.err;
  // This covers doctor as well as apps, since both ran before it.
  EXPECT_EQ(readFile(cli_.configDir() / "apps.json"), damaged);

  // The first command here that saves, so the damaged file is moved aside now and not earlier.
  RunResult link = ozmIn("site", {"link", "other"});
  ASSERT_EQ(link.code, 0) << link.err;
  std::smatch m;
  // The folder name becomes part of a regular expression, so its special characters are escaped
  // first: "." turns into "\.", which matches just a dot.
  const std::regex remark(
      "^warning: apps\\.json could not be read \\(invalid JSON\\); kept it as " +
      std::regex_replace(dir, std::regex(R"([.^$|()\[\]{}*+?\\])"), "\\$&") +
      "/(apps\\.json\\.damaged-\\d{8}T\\d{6}Z)\n");
  ASSERT_TRUE(std::regex_search(link.err, m, remark)) << link.err;
  EXPECT_EQ(link.err.find("warning:", 1), std::string::npos) << "one remark: " << link.err;
  fs::path kept = cli_.configDir() / m[1].str();
  EXPECT_EQ(readFile(kept), damaged);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  // The kept copy still contains a token and needs the same narrow mode as the registry.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json reg = apps();
  // The damaged file counted as empty, so the new registry has just this link; the shop entry
  // lives on in the kept copy.
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_TRUE(reg.contains("other"));

  RunResult again = ozmIn("site", {"doctor"});
  EXPECT_NE(again.out.find("ok   config  " + dir + " mode 700, apps.json mode 600\n"),
            std::string::npos)
      << again.out;
  RunResult relink = ozmIn("site", {"link", "other"});
  EXPECT_EQ(relink.err.find("warning:"), std::string::npos) << relink.err;
}

}  // namespace
