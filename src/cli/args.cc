/*
 * Turns the words after a command into positionals and a map from flag name to values, refusing a
 * flag that neither of two sorted name tables lists. parseArgs fills an Args from left to right
 * and returns at the first usage error; the accessors then read the result. When a flag is
 * repeated its last value wins, except in Multi, which hands back the whole list. The tables are
 * filled during static initialization, so no other file's static initializer may rely on them.
 */
#include "cli/args.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "cli/text.h"

namespace ozcli {

namespace {

// Sorted for binary search; grouped by who reads them in the comments only.
std::vector<std::string_view> sortedCopy(std::initializer_list<std::string_view> names) {
  std::vector<std::string_view> v(names);
  // std::binary_search in contains needs this order, so the lists below may be written in any
  // order.
  std::sort(v.begin(), v.end());
  return v;
}

// Names are stored without dashes. "h" and "help" are absent because parseArgs handles them before
// it consults the tables. A name must stay out of the other table, or parseArgs would ask for a
// value.
const std::vector<std::string_view> kBoolFlags = sortedCopy({
    // shared by both personas
    "json",
    "yes",
    "y",
    "f",
    "follow",
    "new",
    "no-wait",
    "wait",
    "open",
    "no-promote",
    "quiet",
    "q",
    "password-stdin",
    "deny",
    "always",
    "all",
    "raw",
    "force",
    "dry-run",
    // the agent client's
    "no-stdin",
    "auto",
    "oauth",
    "unread",
    // the deploy tool's
    "token-stdin",
    "static",
    "node",
    "python",
});

const std::vector<std::string_view> kValueFlags = sortedCopy({
    "after",   "as", "at",      "api",   "app",   "zor",     "cron",  "cwd",   "env",
    "file",    "in", "kind",    "limit", "model", "n",       "name",  "order", "rm",
    "runtime", "s",  "session", "t",     "tail",  "timeout", "token", "type",
});

bool contains(const std::vector<std::string_view>& set, std::string_view name) {
  return std::binary_search(set.begin(), set.end(), name);
}

bool isDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Whether s (sign already removed) is a whole floating-point literal: decimal with
// optional fraction and exponent, hexadecimal with a mandatory binary exponent, or an
// infinity written out. Values too large for a double do not count.
bool isFloatLiteral(std::string_view s) {
  if (equalFold(s, "inf") || equalFold(s, "infinity")) return true;
  size_t i = 0;
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) i = 2;
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i], hex)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i], hex)) ++i, ++digits;
  }
  if (digits == 0) return false;
  char expChar = hex ? 'p' : 'e';
  // The subtraction yields the upper-case letter, 'e' to 'E' or 'p' to 'P'. Exponent digits are
  // decimal even after a hexadecimal mantissa, where 'e' is itself a digit.
  if (i < s.size() && (s[i] == expChar || s[i] == expChar - 'a' + 'A')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i], false)) ++i, ++expDigits;
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  std::string text(s);
  // strtod leaves errno alone on success, so a stale ERANGE must be cleared first. ERANGE may also
  // mean underflow, hence the isinf test: "1e999" is refused, "1e-999" is accepted.
  errno = 0;
  double d = std::strtod(text.c_str(), nullptr);
  return !(errno == ERANGE && std::isinf(d));
}

}  // namespace

const std::vector<std::string_view>& boolFlagNames() { return kBoolFlags; }
const std::vector<std::string_view>& valueFlagNames() { return kValueFlags; }
bool isBoolFlag(std::string_view name) { return contains(kBoolFlags, name); }
bool isValueFlag(std::string_view name) { return contains(kValueFlags, name); }

bool flagValue(std::string_view text) {
  if (text.empty() || text[0] != '-' || text == "-") return true;
  // Just one dash is removed, so "-5" is tested as "5" and passes, while "--5" is tested as "-5"
  // and fails for want of a leading digit.
  return isFloatLiteral(text.substr(1));
}

std::string Args::Arg(size_t i) const { return i < Pos.size() ? Pos[i] : std::string(); }

std::string Args::strOf(std::initializer_list<std::string_view> names) const {
  for (auto n : names) {
    auto it = Flags.find(std::string(n));
    // The order of names decides, not the command line: Str("n", "limit") on "-n 3 --limit 5"
    // gives "3". An empty last value also ends the search.
    if (it != Flags.end() && !it->second.empty()) return it->second.back();
  }
  return {};
}

bool Args::boolOf(std::initializer_list<std::string_view> names) const {
  for (auto n : names) {
    auto it = Flags.find(std::string(n));
    if (it == Flags.end() || it->second.empty()) continue;
    const std::string& v = it->second.back();
    // Unlike strOf, a false value does not end the search: Bool("yes", "y") on "--yes=false -y" is
    // true.
    if (!v.empty() && v != "false" && v != "0") return true;
  }
  return false;
}

std::vector<std::string> Args::Multi(std::string_view name) const {
  auto it = Flags.find(std::string(name));
  return it == Flags.end() ? std::vector<std::string>{} : it->second;
}

Err parseArgs(const std::vector<std::string>& argv, Args& out) {
  out = Args{};
  // Runs before the main loop so that an error returned from it, as for "--bogus --json", already
  // carries the JSON choice.
  for (const auto& a : argv) {
    if (a == "--") break;
    if (a == "--json") {
      out.JSON = true;
      break;
    }
  }
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") {
      out.Pos.insert(out.Pos.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (arg.empty() || arg[0] != '-' || arg == "-") {
      out.Pos.push_back(arg);
      continue;
    }
    // Any number of leading dashes is dropped, so "-json" equals "--json". An argument of dashes
    // alone, such as "---", gives an empty name and ends as an unknown flag; substr would throw on
    // npos.
    std::string name = arg.substr(
        arg.find_first_not_of('-') == std::string::npos ? arg.size() : arg.find_first_not_of('-'));
    std::string written = arg.substr(0, arg.find('='));
    std::string value;
    bool hasValue = false;
    // Splits at the first "=", so "--env=A=B" yields the name "env" and the value "A=B".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      out.Flags["help"].push_back("true");
      continue;
    }
    if (!isBoolFlag(name) && !isValueFlag(name)) return usageErr("unknown flag " + written);
    // A value joined by "=" skips the flagValue check: "--name=-x" is accepted, "--name -x" is an
    // error. Boolean flags may carry one too, as in "--json=false".
    if (!hasValue) {
      if (isValueFlag(name)) {
        if (i + 1 >= argv.size() || !flagValue(argv[i + 1])) {
          return usageErr(written + " needs a value");
        }
        // Advancing i consumes the value, which would otherwise be read again as a positional or a
        // flag.
        value = argv[++i];
      } else {
        value = "true";
      }
    }
    out.Flags[name].push_back(std::move(value));
  }
  // Replaces the pre-scan's guess with the parsed value, so "--json --json=false" ends up false
  // and "-json" counts.
  out.JSON = out.Bool("json");
  return std::nullopt;
}

}  // namespace ozcli
