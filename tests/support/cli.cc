#include "cli.h"

namespace testing_support {
namespace fs = std::filesystem;

fs::path ozmBinary() { return fs::path(OZM_BUILD_DIR) / "ozm"; }
fs::path zorbuBinary() { return fs::path(OZM_BUILD_DIR) / "zorbu"; }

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
  return o;
}

RunResult CliEnv::run(const fs::path& program, const std::vector<std::string>& args,
                      RunOptions opt) const {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, opt);
}

}  // namespace testing_support
