#include "ozm/ignore.h"

#include <fstream>
#include <system_error>

#include "cli/format.h"
#include "cli/text.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxIgnoreLine = 64 * 1024;

// The code point at s[i] and its length; an invalid byte stands for U+FFFD, one byte long.
Rune runeAt(std::string_view s, size_t i) {
  Rune r = decodeRune(s, i);
  if (r.cp < 0) r.cp = 0xFFFD;
  return r;
}

void addLine(ozmIgnore& ign, std::string_view line) {
  line = trim(line);
  if (line.empty() || line[0] == '#' || line[0] == '!') return;
  ozmPat p;
  if (line.back() == '/') {
    while (!line.empty() && line.back() == '/') line.remove_suffix(1);
    p.onDir = true;
  }
  if (line.substr(0, 3) == "**/") line.remove_prefix(3);
  if (line.find('/') != std::string_view::npos) {
    p.anchored = true;
    if (line[0] == '/') line.remove_prefix(1);
  }
  if (line.empty()) return;
  p.glob = std::string(line);
  p.compiled = ozmGlob(p.glob);
  ign.pats.push_back(std::move(p));
}

// Feeds text to addLine line by line, keeping an unfinished last line in pending.
// Returns false once a line is too long, which ends the file.
bool feed(ozmIgnore& ign, std::string& pending, std::string_view text) {
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      pending.append(text);
      return pending.size() <= kMaxIgnoreLine;
    }
    pending.append(text.substr(0, nl));
    if (pending.size() > kMaxIgnoreLine) return false;
    addLine(ign, pending);
    pending.clear();
    text.remove_prefix(nl + 1);
  }
}

void readInto(ozmIgnore& ign, const fs::path& file) {
  std::error_code ec;
  // Anything but a regular file (a pipe would block the read) contributes nothing.
  if (!fs::is_regular_file(fs::status(file, ec)) || ec) return;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) return;
  std::string pending;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (!feed(ign, pending, std::string_view(buf, static_cast<size_t>(in.gcount())))) return;
  }
  if (!pending.empty()) addLine(ign, pending);
}

}  // namespace

ozmGlob::ozmGlob(std::string_view pattern) {
  // Reads one character of a class, with a backslash escape; "-" and "]" must be escaped.
  auto classChar = [&](size_t& i, int32_t& cp) {
    if (i >= pattern.size()) return false;
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '-' || pattern[i] == ']') {
      return false;
    }
    Rune r = runeAt(pattern, i);
    cp = r.cp;
    i += r.size;
    return true;
  };

  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '*') {
      if (toks_.empty() || toks_.back().kind != Kind::Star) toks_.emplace_back(Kind::Star);
      ++i;
    } else if (c == '?') {
      toks_.emplace_back(Kind::Any);
      ++i;
    } else if (c == '[') {
      Tok t(Kind::Class);
      ++i;
      if (i < pattern.size() && pattern[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        if (i < pattern.size() && pattern[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        Range r{};
        if (!classChar(i, r.lo)) return;
        r.hi = r.lo;
        if (i < pattern.size() && pattern[i] == '-') {
          ++i;
          if (!classChar(i, r.hi)) return;
        }
        t.ranges.push_back(r);
      }
      toks_.push_back(std::move(t));
    } else {
      if (c == '\\' && ++i >= pattern.size()) return;
      Rune r = decodeRune(pattern, i);
      toks_.emplace_back(Kind::Lit).lit = pattern.substr(i, r.size);
      i += r.size;
    }
  }
  valid_ = true;
}

bool ozmGlob::matchOne(const Tok& t, std::string_view name, size_t at, size_t& size) const {
  if (at >= name.size()) return false;
  switch (t.kind) {
    case Kind::Lit:
      size = t.lit.size();
      return name.compare(at, size, t.lit) == 0;
    case Kind::Any:
      size = runeAt(name, at).size;
      return name[at] != '/';
    case Kind::Class: {
      if (name[at] == '/') return false;
      Rune r = runeAt(name, at);
      size = r.size;
      bool in = false;
      for (const Range& rg : t.ranges) in = in || (rg.lo <= r.cp && r.cp <= rg.hi);
      return in != t.negated;
    }
    case Kind::Star:
      break;
  }
  return false;
}

bool ozmGlob::match(std::string_view name) const {
  if (!valid_) return false;
  // Greedy with a retry from the last star only: every element between stars has a
  // fixed length and only a literal "/" matches "/", so an earlier star can never reach
  // a match that the last one misses. That keeps the work linear per star instead of
  // exponential in the number of stars.
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t p = 0, n = 0;
  size_t starTok = kNone, starAt = 0;
  for (;;) {
    if (p < toks_.size() && toks_[p].kind == Kind::Star) {
      starTok = p++;
      starAt = n;
      continue;
    }
    if (p == toks_.size() && n == name.size()) return true;
    size_t size = 0;
    if (p < toks_.size() && matchOne(toks_[p], name, n, size)) {
      ++p;
      n += size;
      continue;
    }
    if (starTok == kNone || starAt >= name.size() || name[starAt] == '/') return false;
    starAt += runeAt(name, starAt).size;
    p = starTok + 1;
    n = starAt;
  }
}

bool globMatch(std::string_view pattern, std::string_view name) {
  return ozmGlob(pattern).match(name);
}

void ozmIgnore::addFile(std::string_view text) {
  std::string pending;
  if (feed(*this, pending, text) && !pending.empty()) addLine(*this, pending);
}

bool ozmIgnore::match(std::string_view path, bool isDir) const {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const ozmPat& p : pats) {
    if (p.onDir && !isDir) continue;
    if (p.compiled.match(p.anchored ? path : last)) return true;
  }
  return false;
}

ozmIgnore ozmReadIgnore(const fs::path& root) {
  ozmIgnore ign;
  readInto(ign, root / ".ozmignore");
  readInto(ign, root / ".gitignore");
  return ign;
}

}  // namespace ozcli
