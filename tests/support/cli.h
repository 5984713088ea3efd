#pragma once
// Running the built program in an isolated environment: private HOME, config folder
// and working folder, nothing inherited but PATH. CliTest is the fixture every test of
// the program as a process runs under.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "process.h"
#include "terminal.h"

namespace testing_support {

// The built program under its two names. A build for another system is tested through
// a launcher: OZM_TEST_PROGRAM names its ozm.exe (zorbu.exe lies beside it) and
// OZM_TEST_LAUNCHER the command that runs it, words split at spaces ("wine").
std::filesystem::path ozmBinary();
std::filesystem::path zorbuBinary();
std::vector<std::string> launcher();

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

// What one run gets besides its arguments.
struct Call {
  std::map<std::string, std::optional<std::string>> env{};  // over the isolated ones
  std::optional<std::string> input{};                       // stdin; nullopt: /dev/null
  std::filesystem::path cwd{};  // under the work folder unless absolute (made if missing)
};

// The program run in an isolated environment against a fake hosting API (OZM_API is
// the peer unless a test points api_ elsewhere). After every run it checks what must
// hold whatever the command:
//  - no canary (see canary()) on standard output or standard error;
//  - every file the program stored in the config folder is owner-only (mode 0600);
//    those named *.json hold valid JSON, in which a canary appears only in the value
//    of a "token" or "password" member, the stores' places for credentials;
//  - a canary kept Never appears in no stored file at all.
// A credential found in a store counts as a canary for the following runs. Files the
// test planted (plant(), storeApps()) are its own business until the program replaces
// them.
class CliTest : public ::testing::Test {
 protected:
  enum class Kept { AsCredential, Never };

  CliTest();

  // A value that must never be printed (a token, a password, a secret env value).
  // AsCredential: the program may keep it in its stores as a credential.
  void canary(std::string value, Kept kept = Kept::AsCredential);

  RunResult ozm(const std::vector<std::string>& args, const Call& call = {});
  RunResult zorbu(const std::vector<std::string>& args, const Call& call = {});
  RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                const Call& call = {});
  // The program started on a pseudo-terminal of its own; call expectClean with what it
  // printed once it is done.
  std::unique_ptr<Terminal> onTerminal(const std::vector<std::string>& args, const Call& call = {});
  // The options a run with this call gets.
  RunOptions options(const Call& call = {});

  // The checks every run passes through, for output gathered another way (a
  // terminal's screen, a child left running). Standard output and error are alike to
  // them.
  void expectClean(const std::string& out, const std::string& err = "");

  // Writes a file into the config folder, owner-only, and leaves it out of the checks
  // until the program replaces or changes it. A test may loosen its mode afterwards.
  void plant(const std::string& name, const std::string& content);
  void storeApps(const nlohmann::json& doc) { plant("apps.json", doc.dump(2)); }
  nlohmann::json apps() const;  // apps.json as stored (discarded when invalid)

  CliEnv cli_;
  FakePeer peer_;
  std::string api_;  // OZM_API of every run

 private:
  struct Canary {
    std::string value;
    Kept kept;
  };
  struct Planted {
    unsigned long inode;
    std::string content;
  };
  void checkStores();
  void checkJSON(const nlohmann::json& v, const std::string& file, const std::string& key);

  // Runs may go on in several threads at once (tests of concurrent runs).
  std::recursive_mutex mu_;
  std::vector<Canary> canaries_;
  std::map<std::filesystem::path, Planted> planted_;
};

}  // namespace testing_support
