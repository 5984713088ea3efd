#pragma once
// The program's error value. Every fallible function returns Err (nothing thrown);
// an empty Err is success.

#include <optional>
#include <string>

namespace ozcli {

enum ExitCode : int {
  kExitOK = 0,
  kExitError = 1,
  kExitUsage = 2,
  kExitAuth = 3,
  kExitNotFound = 4,
};

struct cliErr {
  std::string msg;   // also the error's text
  std::string hint;  // empty: finish supplies a default
  int code = kExitError;

  const std::string& Error() const { return msg; }
};

using Err = std::optional<cliErr>;

// Exit code 2, no hint: the printer adds the command's usage line.
cliErr usageErr(std::string msg);
// An error with its own hint and code.
cliErr errHint(std::string msg, std::string hint, int code);
// An error from the system or a library: its own text, exit code 1, the default hint.
cliErr plainErr(std::string msg);

}  // namespace ozcli
