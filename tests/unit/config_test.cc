/*
 * Checks where the config folder is placed and how JSON files are saved to and loaded from it,
 * using real files in temporary folders. Each test points OZM_CONFIG_DIR or its fallbacks at such
 * a folder through EnvGuard, which has to happen before the store is called, and the guard puts
 * the environment back at the end of its scope.
 */
#include "store/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "process.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Sets or unsets environment variables for one scope.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change to a name records the old value, so setting it twice still restores
    // what was there before the guard. An empty optional records that it was unset.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

unsigned modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// An empty variable counts as unset. OZM_CONFIG_DIR is used as it stands, even when relative,
// while the XDG folder gets "/ozm" appended. A relative XDG_CONFIG_HOME does not fall back to
// HOME: it leads to the temporary folder, as having no HOME does.
TEST(ConfigDir, ChoiceRules) {
  TempDir tmp;
  struct Case {
    std::optional<std::string> ozm, xdg, home;
    std::string want;
  } cases[] = {
      {"/x/cfg", "/xdg", "/home/u", "/x/cfg"},
      {"rel/cfg", std::nullopt, "/home/u", "rel/cfg"},
      {"", "/xdg", "/home/u", "/xdg/ozm"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/ozm"},
      {std::nullopt, "", "/home/u", "/home/u/.config/ozm"},
      {std::nullopt, "relative", "/home/u", tmp.path().string() + "/ozm-config"},
      {std::nullopt, std::nullopt, std::nullopt, tmp.path().string() + "/ozm-config"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("OZM_CONFIG_DIR", c.ozm);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("TMPDIR", tmp.path().string());
    EXPECT_EQ(configDir().string(), c.want);
  }
}

TEST(ConfigStore, SaveCreatesPrivateFilesAtomically) {
  TempDir tmp;
  EnvGuard env;
  fs::path dir = tmp / "a" / "b";
  env.set("OZM_CONFIG_DIR", dir.string());
  record value = Fields().add("zeta", 1).add("alpha", json{{"y", 2}, {"x", "<&>"}}).done();
  ASSERT_FALSE(saveJSON("apps.json", value));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "apps.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "apps.json.tmp"));
  EXPECT_EQ(readFile(dir / "apps.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": {\n    \"x\": \"\\u003c\\u0026\\u003e\",\n"
            "    \"y\": 2\n  }\n}");

  json back;
  ASSERT_FALSE(loadJSON("apps.json", back));
  EXPECT_EQ(back["alpha"]["x"], "<&>");
}

TEST(ConfigStore, LeftoverTmpAndLooseModesDoNotLeak) {
  TempDir tmp;
  EnvGuard env;
  env.set("OZM_CONFIG_DIR", tmp.path().string());
  writeFile(tmp / "zors.json.tmp", "garbage from a crash");
  // The loose mode is planted so that the test fails if the saved file takes it over from the
  // leftover instead of being 0600.
  chmod((tmp / "zors.json.tmp").c_str(), 0644);
  writeFile(tmp / "zors.json", "{\"old\": true}");
  ASSERT_FALSE(saveJSON("zors.json", json{{"new", true}}));
  EXPECT_EQ(readFile(tmp / "zors.json"), "{\n  \"new\": true\n}");
  EXPECT_EQ(modeOf(tmp / "zors.json"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "zors.json.tmp"));
}

// Covers both ways to fail, a file that is absent and one that does not parse; the caller's value
// must survive each of them.
TEST(ConfigStore, LoadFailuresLeaveResultUntouched) {
  TempDir tmp;
  EnvGuard env;
  env.set("OZM_CONFIG_DIR", tmp.path().string());
  json result = {{"kept", 1}};
  Err missing = loadJSON("apps.json", result);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->msg.find("no such file or directory"), std::string::npos) << missing->msg;
  writeFile(tmp / "apps.json", "{broken");
  EXPECT_TRUE(loadJSON("apps.json", result));
  EXPECT_EQ(result, (json{{"kept", 1}}));
}

TEST(ConfigStore, UncreatableDirectoryReportsTheWriteError) {
  TempDir tmp;
  EnvGuard env;
  // A regular file stands where a parent folder is needed, so the folder cannot be created.
  writeFile(tmp / "file", "x");
  env.set("OZM_CONFIG_DIR", (tmp / "file" / "sub").string());
  Err e = saveJSON("apps.json", json::object());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1);
  // The write of this writer's own temporary file (NAME.tmp.PID.RANDOM) reports it.
  std::string open = "open " + (tmp / "file" / "sub" / "apps.json.tmp.").string();
  // Only the beginning is compared, because the end of the temporary name changes from one write
  // to the next.
  EXPECT_EQ(e->msg.rfind(open, 0), 0u) << e->msg;
  EXPECT_NE(e->msg.find(": not a directory"), std::string::npos) << e->msg;
}

}  // namespace
}  // namespace ozcli
