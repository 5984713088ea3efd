#pragma once
// Ignore patterns of an upload folder (.ozmignore, .gitignore) and the shell-style
// matcher behind them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ozcli {

// A compiled shell-style pattern with "/" as separator: "*" matches a run of characters
// other than "/" ("**" acts as one "*"), "?" one character other than "/", "[...]" one
// character of a class ("a-z" ranges, "^" first negates; "-" and "]" inside must be
// escaped; a class never matches "/"), and "\" takes the next character literally.
// Characters are UTF-8 code points. A malformed pattern (unclosed class, empty class,
// trailing "\") matches nothing. Matching takes O(pattern * name) time at worst.
class ozmGlob {
 public:
  ozmGlob() = default;
  explicit ozmGlob(std::string_view pattern);

  bool valid() const { return valid_; }
  // Whether the whole name matches.
  bool match(std::string_view name) const;

 private:
  enum class Kind : uint8_t { Lit, Any, Class, Star };
  struct Range {
    int32_t lo, hi;
  };
  struct Tok {
    explicit Tok(Kind k) : kind(k) {}
    Kind kind;
    bool negated = false;
    std::string lit;            // Lit: the character's bytes
    std::vector<Range> ranges;  // Class
  };
  bool matchOne(const Tok& t, std::string_view name, size_t at, size_t& size) const;

  std::vector<Tok> toks_;
  bool valid_ = false;
};

// Whether name matches pattern as a whole (see ozmGlob).
bool globMatch(std::string_view pattern, std::string_view name);

struct ozmPat {
  std::string glob;
  bool anchored = false;  // matched against the whole upload path, not its last element
  bool onDir = false;     // applies to folders only
  ozmGlob compiled;       // glob, ready to match
};

struct ozmIgnore {
  std::vector<ozmPat> pats;  // in the order read

  // Appends the patterns of one ignore file's text. A line longer than 64 KiB ends the
  // file: later lines are not read.
  void addFile(std::string_view text);

  // Whether an upload path (of a folder when isDir) is ignored.
  bool match(std::string_view path, bool isDir) const;
};

// The patterns of root's .ozmignore, then its .gitignore; missing or unreadable files
// (and anything that is not a regular file) contribute nothing.
ozmIgnore ozmReadIgnore(const std::filesystem::path& root);

}  // namespace ozcli
