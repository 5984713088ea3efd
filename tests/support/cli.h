#pragma once
// Running the built program in an isolated environment: private HOME, config folder
// and working folder, nothing inherited but PATH.

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace testing_support {

// The built program under its two names.
std::filesystem::path ozmBinary();
std::filesystem::path zorbuBinary();

class CliEnv {
 public:
  CliEnv();
  const std::filesystem::path& home() const { return tmp_.path(); }
  std::filesystem::path configDir() const { return tmp_ / "config"; }
  std::filesystem::path work() const { return tmp_ / "work"; }

  // Writes a file into the config folder as the program would: folder 0700, file 0600.
  void writeConfigFile(const std::string& name, const std::string& content) const;

  // Options with the isolated environment; extra variables can be added to .env.
  RunOptions options() const;

  RunResult ozm(const std::vector<std::string>& args) const { return run(ozmBinary(), args); }
  RunResult zorbu(const std::vector<std::string>& args) const { return run(zorbuBinary(), args); }
  RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                RunOptions opt) const;
  RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args) const {
    return run(program, args, options());
  }

 private:
  TempDir tmp_;
};

}  // namespace testing_support
