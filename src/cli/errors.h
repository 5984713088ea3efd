#pragma once
// The program's error value. Every fallible function returns Err (nothing thrown);
// an empty Err is success.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // A service's failed answer, for the callers that act on it (hints, retries): its HTTP
  // status, and the error code and text the service gave; 0 and empty for other errors.
  long httpStatus = 0;
  std::string serviceCode;
  std::string serviceText;

  cliErr() = default;
  cliErr(std::string message, std::string hintText = {}, int exitCode = kExitError)
      : msg(std::move(message)), hint(std::move(hintText)), code(exitCode) {}

  const std::string& Error() const { return msg; }
  // Whether the service's error code or text holds word.
  bool serviceSaid(std::string_view word) const {
    return serviceCode.find(word) != std::string::npos ||
           serviceText.find(word) != std::string::npos;
  }
};

using Err = std::optional<cliErr>;

// Exit code 2, no hint: the printer adds the command's usage line.
cliErr usageErr(std::string msg);
// An error with its own hint and code.
cliErr errHint(std::string msg, std::string hint, int code);
// An error from the system or a library: its own text, exit code 1, the default hint.
cliErr plainErr(std::string msg);

}  // namespace ozcli
