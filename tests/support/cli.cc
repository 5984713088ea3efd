#include "cli.h"

#include <sys/stat.h>

#include <cstdio>

namespace testing_support {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Credentials shorter than this, found in a store or the environment, are not taken
// as canaries: "x" would turn up anywhere.
constexpr size_t kShortest = 6;

// Where the stores keep credentials: apps.json the apps' tokens, zors.json the
// agents' passwords.
bool credentialKey(const std::string& key) { return key == "token" || key == "password"; }

}  // namespace

std::optional<std::string> testEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

fs::path ozmBinary() {
  if (auto p = testEnv("OZM_TEST_PROGRAM")) return *p;
  return fs::path(OZM_BUILD_DIR) / "ozm";
}

fs::path zorbuBinary() {
  if (auto p = testEnv("OZM_TEST_PROGRAM")) return fs::path(*p).replace_filename("zorbu.exe");
  return fs::path(OZM_BUILD_DIR) / "zorbu";
}

std::vector<std::string> launcher() {
  std::vector<std::string> words;
  std::string all = testEnv("OZM_TEST_LAUNCHER").value_or("");
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(' ', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) words.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

CliEnv::CliEnv() { fs::create_directories(work()); }

void CliEnv::writeConfigFile(const std::string& name, const std::string& content) const {
  fs::path p = configDir() / name;
  writeFile(p, content);
  fs::permissions(configDir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

RunOptions CliEnv::options() const {
  RunOptions o;
  o.clearEnv = true;
  o.cwd = work();
  o.env["HOME"] = home().string();
  o.env["OZM_CONFIG_DIR"] = configDir().string();
  o.env["TMPDIR"] = home().string();
  o.env["OZM_NO_BROWSER"] = "1";
  // Sanitizer builds: a leak or fault must fail the run, not only print.
  o.env["ASAN_OPTIONS"] = "abort_on_error=0:exitcode=99";
  o.env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1:exitcode=99";
  // Wine keeps its own settings: the prefix to run in, how much it logs. It finds its
  // running server through TMPDIR (a Windows program's temporary folder is Wine's own):
  // another TMPDIR would start a server, and the whole system with it, for every run.
  if (!launcher().empty()) {
    for (const char* name : {"WINEPREFIX", "WINEDEBUG", "WINEARCH"}) {
      if (auto v = testEnv(name)) o.env[name] = *v;
    }
    if (auto v = testEnv("TMPDIR")) {
      o.env["TMPDIR"] = *v;
    } else {
      o.env.erase("TMPDIR");
    }
  }
  return o;
}

RunResult CliEnv::run(const fs::path& program, const std::vector<std::string>& args,
                      RunOptions opt) const {
  std::vector<std::string> argv = launcher();
  argv.push_back(program.string());
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, opt);
}

// ---- CliTest --------------------------------------------------------------------------

CliTest::CliTest() : api_(peer_.url()) {}

void CliTest::canary(std::string value, Kept kept) {
  if (value.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& c : canaries_) {
    if (c.value != value) continue;
    if (kept == Kept::Never) c.kept = Kept::Never;
    return;
  }
  canaries_.push_back({std::move(value), kept});
}

RunOptions CliTest::options(const Call& call) {
  RunOptions o = cli_.options();
  o.env["OZM_API"] = api_;
  for (const auto& [k, v] : call.env) o.env[k] = v;
  for (const char* name : {"OZM_TOKEN", "ZORBU_PASSWORD"}) {
    auto it = o.env.find(name);
    if (it != o.env.end() && it->second && it->second->size() >= kShortest) canary(*it->second);
  }
  o.input = call.input;
  if (!call.cwd.empty()) {
    o.cwd = cli_.work() / call.cwd;
    fs::create_directories(o.cwd);
  }
  return o;
}

RunResult CliTest::ozm(const std::vector<std::string>& args, const Call& call) {
  return run(ozmBinary(), args, call);
}

RunResult CliTest::zorbu(const std::vector<std::string>& args, const Call& call) {
  return run(zorbuBinary(), args, call);
}

RunResult CliTest::run(const fs::path& program, const std::vector<std::string>& args,
                       const Call& call) {
  RunResult r = cli_.run(program, args, options(call));
  expectClean(r.out, r.err);
  return r;
}

std::unique_ptr<Terminal> CliTest::onTerminal(const std::vector<std::string>& args,
                                              const Call& call) {
  std::vector<std::string> argv{ozmBinary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Terminal>(argv, options(call));
}

void CliTest::expectClean(const std::string& out, const std::string& err) {
  std::lock_guard lock(mu_);
  // The stores first: a credential the run has just saved must not be on its output.
  checkStores();
  for (const auto& c : canaries_) {
    // The value itself stays out of the report: it may be a real credential.
    EXPECT_EQ(out.find(c.value), std::string::npos) << "a canary on stdout";
    EXPECT_EQ(err.find(c.value), std::string::npos) << "a canary on stderr";
  }
}

void CliTest::plant(const std::string& name, const std::string& content) {
  cli_.writeConfigFile(name, content);
  fs::path p = cli_.configDir() / name;
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
  std::lock_guard lock(mu_);
  planted_[p] = {static_cast<unsigned long>(st.st_ino), content};
}

json CliTest::apps() const {
  return json::parse(readFile(cli_.configDir() / "apps.json"), nullptr, false);
}

void CliTest::checkStores() {
  std::error_code ec;
  if (!fs::is_directory(cli_.configDir(), ec)) return;
  for (auto it = fs::recursive_directory_iterator(cli_.configDir(), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st;
    // Gone meanwhile (another run's temporary file), a folder or a link: nothing to read.
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string content = readFile(p);
    if (auto pl = planted_.find(p); pl != planted_.end()) {
      if (pl->second.inode == st.st_ino && pl->second.content == content) continue;
      planted_.erase(pl);
    }
    const std::string name = p.lexically_relative(cli_.configDir()).string();
    // Under a launcher (Wine) the Unix mode is the launcher's choice, not the program's.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", st.st_mode & 0777);
    if (launcher().empty()) {
      EXPECT_STREQ(mode, "600") << name << " is not owner-only";
    }
    for (const auto& c : canaries_) {
      if (c.kept != Kept::Never) continue;
      EXPECT_EQ(content.find(c.value), std::string::npos) << "a secret stored in " << name;
    }
    // Other files (the lock, a damaged store kept aside) hold no JSON of their own.
    if (!name.ends_with(".json")) continue;
    json doc = json::parse(content, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << name << " is not valid JSON";
    if (!doc.is_discarded()) checkJSON(doc, name, "");
  }
}

void CliTest::checkJSON(const json& v, const std::string& file, const std::string& key) {
  if (v.is_object()) {
    for (const auto& [k, member] : v.items()) {
      for (const auto& c : canaries_) {
        EXPECT_EQ(k.find(c.value), std::string::npos) << "a canary as a key in " << file;
      }
      checkJSON(member, file, k);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) checkJSON(e, file, "");
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    bool credential = credentialKey(key);
    for (const auto& c : canaries_) {
      if (s.find(c.value) == std::string::npos) continue;
      EXPECT_TRUE(credential) << "a canary stored under \"" << key << "\" in " << file;
    }
    if (credential && s.size() >= kShortest) canary(s);
  }
}

}  // namespace testing_support
