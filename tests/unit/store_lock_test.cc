// The store under concurrent writers: the lock, writers' own temporary names, merging a
// change into a file others saved meanwhile, and damaged files kept aside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "captured_streams.h"
#include "cli/output.h"
#include "fake_peer.h"
#include "ozm/apps.h"
#include "process.h"
#include "store/config.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::CapturedStreams;
using testing_support::readFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::writeFile;

constexpr int kRounds = 150;  // per writer; enough for unguarded writers to collide

// The mask drops the file type and keeps the permission bits: 0100600 for a regular file becomes
// 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The files in a folder, by name.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order; sorting lets the result be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Points the store at a folder inside a fresh temporary one for each test. That cfg folder does
// not exist at first, so tests that put files there by hand may have to create it, while a save
// makes it on its own.
class Store : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_ / "cfg"; }

  // Runs writer(i) in two threads, or in two forked processes, at once; returns the
  // number of failed saves.
  int together(bool processes, const std::function<int(int)>& writer) {
    if (!processes) {
      // Each thread writes its own element and both are joined before the sum, so the counters
      // need no lock.
      int failed[2] = {0, 0};
      std::thread a([&] { failed[0] = writer(0); });
      std::thread b([&] { failed[1] = writer(1); });
      a.join();
      b.join();
      return failed[0] + failed[1];
    }
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = fork();
      // _exit skips the destructors and exit handlers copied from the parent, which still owns the
      // temporary folder. An exit status keeps only eight bits, so the count is capped: 256
      // failures would otherwise read as 0.
      if (kids[i] == 0) _exit(std::min(writer(i), 100));
    }
    int failed = 0;
    for (pid_t k : kids) {
      int status = 0;
      waitpid(k, &status, 0);
      // A child that crashed has no exit status to add; 1000 makes sure it is not taken for a
      // success.
      failed += WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
    }
    return failed;
  }

  // Must stay above config_, whose initializer reads tmp_.path(); members are built in the order
  // they are declared and destroyed in reverse.
  TempDir tmp_;
  ScopedEnv config_{"OZM_CONFIG_DIR", (tmp_.path() / "cfg").string()};
};

// Each writer adds its own keys by loading, changing and saving the whole file under the
// lock; unguarded, the writers overwrite each other's keys.
TEST_F(Store, LockedLoadChangeSaveLosesNothing) {
  for (bool processes : {false, true}) {
    // The second pass starts from nothing, or keys left by the threads would hide keys lost by the
    // processes.
    fs::remove_all(dir());
    int failed = together(processes, [](int w) {
      int failures = 0;
      for (int i = 0; i < kRounds; ++i) {
        // Taken before the load and held to the end of the round. Locking only the save would let
        // the other writer save between this load and this save, and its key would be lost.
        StoreLock lock("zors.json");
        json doc = json::object();
        (void)loadJSON("zors.json", doc);
        // Keys such as "0-17" and "1-17" never clash between writers, so each round adds exactly
        // one entry.
        doc[std::to_string(w) + "-" + std::to_string(i)] = i;
        if (saveJSON("zors.json", doc)) ++failures;
      }
      return failures;
    });
    EXPECT_EQ(failed, 0) << (processes ? "processes" : "threads");
    json doc;
    ASSERT_FALSE(loadJSON("zors.json", doc));
    // Two writers with 150 rounds each leave 300 keys; a smaller number means one save overwrote
    // another.
    EXPECT_EQ(doc.size(), 2u * kRounds) << (processes ? "processes" : "threads");
    // The lock file stays after its release, while no temporary file may remain.
    EXPECT_EQ(listing(dir()), (std::vector<std::string>{"zors.json", "zors.json.lock"}));
    EXPECT_EQ(modeOf(dir()), 0700u);
    EXPECT_EQ(modeOf(dir() / "zors.json"), 0600u);
    EXPECT_EQ(modeOf(dir() / "zors.json.lock"), 0600u);
  }
}

// Commands load apps.json, wait on the network without the lock, then save their change:
// what others saved in the meantime stays.
TEST_F(Store, AppChangesSavedAfterAWaitKeepOthersEntries) {
  int failed = together(false, [](int w) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Loaded without the lock, so it may be out of date by the time of the save. Passing both
      // before and after lets ozmSaveAppsChange put only this round's new entry into what the file
      // holds by then.
      ozmAppMap before = ozmLoadApps();
      ozmAppMap after = before;
      after["app-" + std::to_string(w) + "-" + std::to_string(i)].Token = "t";
      std::this_thread::yield();  // the upload
      if (ozmSaveAppsChange(before, after)) ++failures;
    }
    return failures;
  });
  EXPECT_EQ(failed, 0);
  ozmAppMap apps = ozmLoadApps();
  EXPECT_EQ(apps.size(), 2u * kRounds);
  for (const auto& [id, app] : apps) EXPECT_EQ(app.Token, "t") << id;
}

// Where the lock cannot be had, writers still never share a temporary file: no save
// fails on another's rename, and none is left behind.
TEST_F(Store, WithoutTheLockWritersKeepTheirOwnTemporaryFiles) {
  // A folder stands where the lock file should be, and a folder cannot be opened for writing.
  fs::create_directories(dir() / "apps.json.lock");  // cannot be opened as the lock file
  {
    // Failing to get the lock does not stop the caller; held() is the way to find out.
    StoreLock lock("apps.json");
    EXPECT_FALSE(lock.held());
  }
  int failed = together(false, [](int w) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Each save replaces the whole document, so the last writer wins. Only failed saves and
      // leftovers count here, not the content.
      if (saveJSON("apps.json", json{{"writer", w}, {"round", i}})) ++failures;
    }
    return failures;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(listing(dir()), (std::vector<std::string>{"apps.json", "apps.json.lock"}));
  EXPECT_EQ(modeOf(dir() / "apps.json"), 0600u);
}

// Whether another open lock (another run's, or another thread's) could take the lock now.
bool freeForOthers(const fs::path& lockFile) {
  // flock belongs to the open file, not to the process or thread. A descriptor opened afresh
  // therefore competes with the store's own lock even inside this test, and LOCK_NB makes it
  // answer at once.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  // With no lock file there is nothing that could be held.
  if (fd < 0) return true;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(Store, LockIsSharedWithinAThreadAndExcludesOthers) {
  fs::path lockFile = dir() / "apps.json.lock";
  // An optional, so that the outer lock can be released in the middle of the test by reset().
  std::optional<StoreLock> outer;
  outer.emplace("apps.json");
  ASSERT_TRUE(outer->held());
  EXPECT_FALSE(freeForOthers(lockFile));
  {
    StoreLock inner("apps.json");  // a save inside a locked section takes it again
    EXPECT_TRUE(inner.held());
    ASSERT_FALSE(saveJSON("apps.json", json::object()));
  }
  EXPECT_FALSE(freeForOthers(lockFile)) << "the inner guard let go of the outer one's lock";
  {
    StoreLock other("zors.json");  // locks are per file
    EXPECT_TRUE(other.held());
  }
  // Only the end of the outermost guard gives the lock up for others.
  outer.reset();
  EXPECT_TRUE(freeForOthers(lockFile));
}

TEST_F(Store, LockedSaveRemovesLeftoversOfItsOwnFileOnly) {
  fs::create_directories(dir());
  // For apps.json, the plain ".tmp" name and names that go on with ".tmp." are leftovers.
  // "apps.json.tmpfile" has no dot after "tmp", and the last name belongs to apps.jsonx, so both
  // stay.
  for (const char* f : {"apps.json.tmp", "apps.json.tmp.4242.deadbeef", "zors.json.tmp.1.ab",
                        "apps.json.tmpfile", "apps.jsonx.tmp.1.ab"}) {
    writeFile(dir() / f, "left over");
  }
  // Gives a leftover wider permissions, so that the final mode check would show it if the save had
  // reused that file.
  chmod((dir() / "apps.json.tmp.4242.deadbeef").c_str(), 0644);
  ASSERT_FALSE(saveJSON("apps.json", json{{"new", true}}));
  EXPECT_EQ(listing(dir()),
            (std::vector<std::string>{"apps.json", "apps.json.lock", "apps.json.tmpfile",
                                      "apps.jsonx.tmp.1.ab", "zors.json.tmp.1.ab"}));
  EXPECT_EQ(modeOf(dir() / "apps.json"), 0600u);
}

TEST_F(Store, MergingKeepsWhatOthersChanged) {
  // current is what the file holds now, before is what this run loaded, and after is what it wants
  // to save. Only differences between before and after are carried over to current. In the second
  // case the token is "old" in both, so the "new" on file stays, while url goes from "u" to "v".
  // An entry removed here still survives if someone else changed it, and where both sides set the
  // same field, this run's value wins.
  struct Case {
    const char* name;
    json current, before, after, want;
  } cases[] = {
      {"entries added on both sides",
       {{"a", 1}, {"theirs", 2}},
       {{"a", 1}},
       {{"a", 1}, {"mine", 3}},
       {{"a", 1}, {"theirs", 2}, {"mine", 3}}},
      {"fields of one entry changed on both sides",
       {{"x", {{"token", "new"}, {"url", "u"}}}},
       {{"x", {{"token", "old"}, {"url", "u"}}}},
       {{"x", {{"token", "old"}, {"url", "v"}}}},
       {{"x", {{"token", "new"}, {"url", "v"}}}}},
      {"removed here, untouched there",
       {{"x", {{"url", "u"}}}, {"y", 1}},
       {{"x", {{"url", "u"}}}, {"y", 1}},
       {{"y", 1}},
       {{"y", 1}}},
      {"removed here, changed there",
       {{"x", {{"token", "t"}}}},
       {{"x", json::object()}},
       json::object(),
       {{"x", {{"token", "t"}}}}},
      {"a field emptied here",
       {{"x", {{"claim_url", "c"}, {"token", "t"}}}},
       {{"x", {{"claim_url", "c"}}}},
       {{"x", json::object()}},
       {{"x", {{"token", "t"}}}}},
      {"the same entry added on both sides",
       {{"x", {{"token", "t"}, {"dir", "/a"}}}},
       json::object(),
       {{"x", {{"dir", "/b"}}}},
       {{"x", {{"token", "t"}, {"dir", "/b"}}}}},
      {"changed here, removed there",
       {{"y", 1}},
       {{"x", {{"url", "u"}}}},
       {{"x", {{"url", "v"}}}},
       {{"x", {{"url", "v"}}}, {"y", 1}}},
      {"nothing changed here", {{"a", 2}}, {{"a", 1}}, {{"a", 1}}, {{"a", 2}}},
      {"a damaged file read as nothing", json(), json::object(), {{"a", 1}}, {{"a", 1}}},
  };
  for (auto& c : cases) {
    // applyChange edits its first argument in place, so it gets a copy.
    json current = c.current;
    applyChange(current, c.before, c.after);
    EXPECT_EQ(current, c.want) << c.name;
  }
}

// Saving over a file that does not hold what this program writes keeps it, dated.
TEST_F(Store, DamagedFileIsKeptAsideBeforeASave) {
  struct Case {
    const char* content;
    const char* why;  // nullptr: sound, nothing kept
  } cases[] = {
      {"{\"shop\": {\"token\": \"tok-", "invalid JSON"},
      {"", "invalid JSON"},
      {"[1, 2]", "not a JSON object"},
      {"\"text\"", "not a JSON object"},
      {"null", nullptr},
      {"{\"a\": 5, \"b\": null}", nullptr},
  };
  // The stamp is eight digits, a T, six digits and a Z. regex_match needs the whole name to fit,
  // so nothing may follow the Z.
  const std::regex kept(R"(apps\.json\.damaged-\d{8}T\d{6}Z)");
  for (const auto& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    writeFile(dir() / "apps.json", c.content);
    chmod((dir() / "apps.json").c_str(), 0600);
    std::string why;
    // Has to be asked before the save, which replaces the damaged content with a sound file.
    EXPECT_EQ(storeState("apps.json", &why), c.why ? StoreState::Damaged : StoreState::Sound)
        << c.content;

    // Made anew for each case, so err() holds this case's warning and none from earlier ones.
    CapturedStreams io;
    ASSERT_FALSE(saveJSON("apps.json", json{{"fresh", true}})) << c.content;
    // Nothing of the old content is merged in, even from a sound file: saveJSON writes just the
    // given document, indented by two spaces and without a final line feed.
    EXPECT_EQ(readFile(dir() / "apps.json"), "{\n  \"fresh\": true\n}");
    std::vector<std::string> names = listing(dir());
    if (!c.why) {
      EXPECT_EQ(names, (std::vector<std::string>{"apps.json", "apps.json.lock"})) << c.content;
      EXPECT_EQ(io.err(), "") << c.content;
      continue;
    }
    EXPECT_EQ(why, c.why);
    ASSERT_EQ(names.size(), 3u) << c.content;
    // The sorted names are apps.json, the kept copy and apps.json.lock, since "damaged" sorts
    // before "lock"; the copy is therefore at index 1.
    EXPECT_TRUE(std::regex_match(names[1], kept)) << names[1];
    EXPECT_EQ(readFile(dir() / names[1]), c.content);
    EXPECT_EQ(modeOf(dir() / names[1]), 0600u);
    EXPECT_EQ(io.err(), "warning: apps.json could not be read (" + std::string(c.why) +
                            "); kept it as " + (dir() / names[1]).string() + "\n");
  }
  EXPECT_EQ(storeState("zors.json"), StoreState::Missing);
}

TEST_F(Store, DamagedFilesInOneSecondGetTheirOwnNames) {
  CapturedStreams io;
  for (int i = 0; i < 3; ++i) {
    // "{0", "{1" and "{2" are all invalid JSON, so each round has a damaged file to keep, and the
    // digit tells the copies apart.
    writeFile(dir() / "zors.json", "{" + std::to_string(i));
    ASSERT_FALSE(saveJSON("zors.json", json::object()));
  }
  std::vector<std::string> names = listing(dir());
  std::vector<std::string> contents;
  for (const auto& n : names) {
    if (n.find(".damaged-") != std::string::npos) contents.push_back(readFile(dir() / n));
  }
  // The names need not sort in the order of writing, so the contents are sorted before they are
  // compared. A copy that overwrote an earlier one would leave fewer than three.
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"{0", "{1", "{2"}));
}

}  // namespace
}  // namespace ozcli
