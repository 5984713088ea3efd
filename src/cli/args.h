#pragma once
// The command-line parser shared by every command of both personas.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"

namespace ozcli {

struct Args {
  std::vector<std::string> Pos;                           // positional, in order
  std::map<std::string, std::vector<std::string>> Flags;  // name -> every value, in order
  bool JSON = false;                                      // --json was asked for

  // The i-th positional argument, or "" when there are fewer.
  std::string Arg(size_t i) const;

  // The last value of the first of the names that occurs at all; "" when none does.
  template <class... Names>
  std::string Str(const Names&... names) const {
    return strOf({std::string_view(names)...});
  }

  // True when, for any of the names, the last value is not "", "false" or "0".
  template <class... Names>
  bool Bool(const Names&... names) const {
    return boolOf({std::string_view(names)...});
  }

  // Every value of one flag, in command-line order.
  std::vector<std::string> Multi(std::string_view name) const;

 private:
  std::string strOf(std::initializer_list<std::string_view> names) const;
  bool boolOf(std::initializer_list<std::string_view> names) const;
};

// Flags that take no value. One set for both personas: a flag one command reads is
// accepted (and ignored) by every other command.
bool isBoolFlag(std::string_view name);
// Flags that take a value, after "=" or as the next argument.
bool isValueFlag(std::string_view name);
// Both sets, for listing and tests.
const std::vector<std::string_view>& boolFlagNames();
const std::vector<std::string_view>& valueFlagNames();

// Whether a separate argument may serve as a flag's value: empty, not starting with
// "-", exactly "-", or a whole floating-point number ("-5", "-1e3", "-0x1p-2", "-inf").
bool flagValue(std::string_view text);

// Parses the arguments after the command word. On failure the Args built so far
// (JSON from a pre-scan of the arguments before "--") come back with a usage error.
Err parseArgs(const std::vector<std::string>& argv, Args& out);

}  // namespace ozcli
