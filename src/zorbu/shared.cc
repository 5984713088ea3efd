/*
 * Gives the commands new ids, the user's language, ages and one-line texts for listings, and reads
 * secrets and durations the user supplies. The functions keep no state between calls. For a
 * secret, zorSecret first asks zorStdinData whether input is piped or a file and, if so, leaves
 * the reading to zorStdinSecret; otherwise it prompts on the terminal with echo off. Both ways
 * have the same size limit and trim the result.
 */
#include "zorbu/shared.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "cli/format.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/text.h"
#include "platform/browser.h"
#include "platform/fs.h"
#include "platform/terminal.h"
#include "platform/timezone.h"

namespace ozcli {

// The id is 12 hex digits, two for each of 6 random bytes.
std::string zorNewID() {
  std::array<unsigned char, 6> b{};
  std::ifstream random("/dev/urandom", std::ios::binary);
  if (!random || !random.read(reinterpret_cast<char*>(b.data()), b.size())) {
    // Without the random device the low 48 bits of the clock in nanoseconds are used, lowest byte
    // first. These repeat after about 78 hours, and such ids do not sort by time.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auto bits = static_cast<uint64_t>(ns);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

bool zorIsTTY(int fd) { return isTTY(fd); }

bool zorStdinData() {
  InputKind k = inputKind(0);
  return k == InputKind::Pipe || k == InputKind::File;
}

void zorOpenBrowser(const std::string& address) { openBrowser(address); }

std::string zorLocalTZ() { return localTimeZone(); }

// "de_DE.UTF-8" becomes "de-DE". The encoding and the "@" part are cut before the comparison, so
// that "C.UTF-8" also counts as no language.
std::string zorLang() {
  std::string v = env({"LC_ALL", "LANG"});
  v = v.substr(0, v.find('.'));
  v = v.substr(0, v.find('@'));
  if (v.empty() || v == "C" || v == "POSIX") return "";
  for (char& c : v) {
    if (c == '_') c = '-';
  }
  return v;
}

std::string zorAgo(int64_t t) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return zorAgo(t, now);
}

// A time of 0 means none is known and gives "". A time ahead of now makes d negative and reads
// "just now". Units are rounded down, so 5400 seconds are "1h ago"; from seven days on the local
// date is shown.
std::string zorAgo(int64_t t, int64_t now) {
  if (t == 0) return "";
  int64_t d = now - t;
  if (d < 60) return "just now";
  if (d < 3600) return std::to_string(d / 60) + "m ago";
  if (d < 86400) return std::to_string(d / 3600) + "h ago";
  if (d < 7 * 86400) return std::to_string(d / 86400) + "d ago";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &tt) != 0) return "";
#else
  if (!localtime_r(&tt, &local)) return "";
#endif
  return std::to_string(local.tm_mday) + " " + kMonths[local.tm_mon] + " " +
         std::to_string(local.tm_year + 1900);
}

// Runs of white space become one space, written only when another character follows, so none is
// left at either end. Width counts characters, not bytes. With width 5, "abcde" stays whole and
// "abcdefg" becomes "abcd…".
std::string zorOneLine(std::string_view text, size_t width) {
  std::string line;
  size_t chars = 0;
  size_t cut = std::string::npos;  // where the first width - 1 characters end
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t space = leadingUnicodeSpace(text.substr(i))) {
      gap = !line.empty();
      i += space;
      continue;
    }
    if (gap) {
      // The space counts as a character too, so the cut can fall just before it: "ab cdef" at
      // width 3 is "ab…".
      if (chars + 1 == width) cut = line.size();
      line += ' ';
      ++chars;
      gap = false;
    }
    size_t size = decodeRune(text, i).size;
    if (chars + 1 == width) cut = line.size();
    line.append(text.substr(i, size));
    ++chars;
    i += size;
  }
  if (chars <= width) return line;
  // At width 0 cut was never set, and substr would return the whole line.
  if (width == 0) return "";
  return line.substr(0, cut) + "\u2026";
}

std::string zorFirst(std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (auto v = getEnv(n); v && !v->empty()) return *v;
  }
  return "";
}

namespace {
constexpr size_t kSecretMax = 64u << 10;
}  // namespace

Err zorStdinSecret(std::string& out) {
  std::string data;
  if (Err e = readStdin(kSecretMax, data)) return e;
  out = std::string(trimUnicodeSpace(data));
  return std::nullopt;
}

// Success does not mean there is a secret: a blank line or blank input gives an empty out, which
// the caller has to check.
Err zorSecret(std::string_view prompt, std::string_view hint, std::string& out) {
  if (zorStdinData()) return zorStdinSecret(out);
  if (!zorIsTTY(0)) {
    return errHint("nothing on stdin, and no terminal to ask on", std::string(hint), kExitUsage);
  }
  std::string line;
  {
    // Echo goes off before the prompt shows: keys typed once it is there are never
    // echoed (nor flushed away by the change). Whether or not echo could be turned off,
    // the line is read.
    NoEcho quiet(0);
    errOut(prompt);
    line = readLine(kSecretMax);
  }
  // The Enter key was not echoed, so the cursor still stands on the prompt's line.
  errOut("\n");
  out = std::string(trimUnicodeSpace(line));
  return std::nullopt;
}

// A bare number is minutes, so "90" is 5400 seconds. Otherwise number and unit pairs are added up
// in any order: "1h 30m" loses its space and gives 3600 + 1800 = 5400.
Err zorDuration(std::string_view text, std::chrono::seconds& out) {
  std::string s;
  for (char c : trimUnicodeSpace(text)) {
    if (c != ' ') s += asciiLower(c);
  }
  if (s.empty()) return plainErr("empty duration");
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // What a steady clock can add without overflowing: about 292 years.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1000000000;
  auto tooLong = [&] { return plainErr(quote(s) + ": too long a duration"); };

  if (auto minutes = parseInt64(s, PlusSign::Allowed)) {
    // Compared by division, before the multiplication by 60 could overflow. The lower bound is
    // there because a bare number may be negative; with a unit a sign is refused.
    if (*minutes > kMaxSeconds / 60 || *minutes < -kMaxSeconds / 60) return tooLong();
    out = std::chrono::minutes(*minutes);
    return std::nullopt;
  }

  struct Unit {
    std::string_view word;
    int64_t seconds;
  };
  // Longest words first, so that "mins" is not read as "m" and a rest "ins".
  static constexpr Unit kUnits[] = {{"mins", 60}, {"min", 60}, {"w", 7 * 86400}, {"d", 86400},
                                    {"h", 3600},  {"m", 60},   {"s", 1}};
  int64_t total = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    size_t n = 0;
    int64_t number = 0;
    bool overflow = false;
    while (n < rest.size() && isDigit(rest[n])) {
      // The number stops growing once past the limit, well before int64_t overflows, but the
      // digits are still consumed so that the unit after them can be checked.
      if (number > kMaxSeconds) overflow = true;
      if (!overflow) number = number * 10 + (rest[n] - '0');
      ++n;
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (rest.substr(n).starts_with(u.word)) {
        unit = &u;
        break;
      }
    }
    // Also catches a last number without a unit, such as the "30" of "1h30".
    if (n == 0 || !unit) return plainErr(quote(rest) + ": use 10m, 2h, 1d, 1w or 1h30m");
    // total never exceeds kMaxSeconds, so the room left is not negative, and dividing it by the
    // unit avoids an overflowing product.
    if (overflow || number > (kMaxSeconds - total) / unit->seconds) return tooLong();
    total += number * unit->seconds;
    rest.remove_prefix(n + unit->word.size());
  }
  out = std::chrono::seconds(total);
  return std::nullopt;
}

}  // namespace ozcli
