/*
 * Judges upload paths and file contents and picks an upload's runtime. ozmClassify looks at the
 * path alone and returns a verdict that ozmCheckContent completes from the bytes; ozmAccept chains
 * the two in that order. A non-empty why settles the verdict as a refusal, and otherwise the text
 * flag selects the content check: UTF-8 for text, leading signature bytes for images. Both steps
 * read the extension through extOf, so they need the same path.
 */
#include "hosting/accept.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/text.h"

namespace ozcli {

// The last element's text from its last "." on, lower-cased; "" without a ".".
std::string extOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching only the last element keeps a folder's dot out: "v1.2/LICENSE" has no extension,
  // "a/b.tar.GZ" gives ".gz".
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return asciiLower(base.substr(dot));
}

std::string_view baseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {

constexpr std::array<std::string_view, 7> ozmStaticExt = {".html", ".css", ".js",         ".json",
                                                          ".txt",  ".svg", ".webmanifest"};
constexpr std::array<std::string_view, 22> ozmServerExt = {
    ".py",  ".mjs", ".cjs", ".ts",  ".tsx", ".jsx", ".toml", ".yaml", ".yml", ".md",       ".lock",
    ".sql", ".csv", ".xml", ".map", ".ejs", ".hbs", ".njk",  ".cfg",  ".ini", ".mustache", ".pug"};
constexpr std::array<std::string_view, 5> ozmImageExt = {".png", ".jpg", ".jpeg", ".webp", ".ico"};
// Compared with exact letter case, and only for names without an extension.
constexpr std::array<std::string_view, 3> kPlainTextNames = {"Procfile", "requirements", "LICENSE"};

constexpr std::string_view kWhyName =
    "name has characters OZM does not accept (use letters, digits, _ . / -)";
constexpr std::string_view kWhyHidden = "hidden files and folders are not uploaded";
constexpr std::string_view kWhyUTF8 = "not UTF-8 text";
constexpr std::string_view kWhyType =
    "file type not accepted (OZM takes code, text and png, jpg, webp, ico images)";
constexpr std::string_view kWhyStaticType =
    "file type not accepted on static sites (see: ozm help deploy)";
constexpr std::string_view kWhyImage = "image content does not match its extension";

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Eight bytes at a time while they are ASCII, as most of any text file is.
    uint64_t word = 0;
    // The size test comes first so that memcpy stays inside s; the mask tests the top bit of each
    // of the eight bytes, which every non-ASCII byte has set.
    while (i + sizeof word <= s.size() &&
           (std::memcpy(&word, s.data() + i, sizeof word), (word & 0x8080808080808080u) == 0)) {
      i += sizeof word;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = decodeRune(s, i);
    if (r.cp < 0) return false;
    i += r.size;
  }
  return true;
}

bool hasSignature(std::string_view ext, std::string_view b) {
  using namespace std::string_view_literals;
  if (ext == ".png") return b.substr(0, 8) == "\x89PNG\r\n\x1a\n"sv;
  if (ext == ".jpg" || ext == ".jpeg") return b.substr(0, 3) == "\xff\xd8\xff"sv;
  // Needs the sv suffix: as a plain C string the literal would end at its first zero byte.
  if (ext == ".ico") return b.substr(0, 4) == "\x00\x00\x01\x00"sv;
  // The size test guards substr(8, 4), which throws when the content has fewer than 8 bytes.
  if (ext == ".webp") return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
  return false;
}

}  // namespace

bool ozmValidAppID(std::string_view id) {
  // "a" passes with the optional group left out; the longest id is 1 + 38 + 1 = 40 characters.
  static const re2::RE2 kAppID("^[a-z0-9](?:[a-z0-9-]{0,38}[a-z0-9])?$");
  return re2::RE2::FullMatch(piece(id), kAppID);
}

ozmVerdict ozmClassify(std::string_view path, std::string_view runtime) {
  static const re2::RE2 kPath("^[A-Za-z0-9_./-]{1,160}$");
  if (!re2::RE2::PartialMatch(piece(path), kPath)) return {false, std::string(kWhyName)};
  // Runs up to and including path.size() so that the empty element after a trailing "/" is seen:
  // for "a/" i becomes 2, j is 2 as well, and the path is refused, as are "/a", "a//b" and
  // "a/../b".
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    if (j == i || path[i] == '.') return {false, std::string(kWhyHidden)};
    i = j + 1;
  }
  std::string ext = extOf(path);
  bool isStatic = runtime == "static";
  bool text = among(ozmStaticExt, ext) ||
              (!isStatic &&
               (among(ozmServerExt, ext) || (ext.empty() && among(kPlainTextNames, baseOf(path)))));
  if (text) return {true, ""};
  if (!among(ozmImageExt, ext)) return {false, std::string(isStatic ? kWhyStaticType : kWhyType)};
  // An image passes only provisionally here: its signature is still to be checked.
  return {false, ""};
}

ozmVerdict ozmCheckContent(ozmVerdict v, std::string_view path, std::string_view content) {
  if (!v.why.empty()) return v;
  if (v.text) {
    if (!validUTF8(content)) v.why = kWhyUTF8;
  } else if (!hasSignature(extOf(path), content)) {
    v.why = kWhyImage;
  }
  return v;
}

ozmVerdict ozmAccept(std::string_view path, std::string_view content, std::string_view runtime) {
  return ozmCheckContent(ozmClassify(path, runtime), path, content);
}

std::string ozmDetect(const std::set<std::string>& names, std::string_view config) {
  if (!config.empty()) {
    // Text that does not parse, or a runtime other than these three, is no error: the names below
    // decide instead.
    if (auto doc = parseJSON(config); doc && doc->is_object()) {
      const json* rt = jsonMember(*doc, "runtime");
      if (rt && rt->is_string()) {
        const auto& s = rt->get_ref<const std::string&>();
        if (s == "static" || s == "node" || s == "python") return s;
      }
    }
  }
  auto has = [&](const char* n) { return names.count(n) > 0; };
  if (has("package.json")) return "node";
  if (has("requirements.txt") || has("pyproject.toml")) return "python";
  // "app.py" with "index.html" gives static, but adding "requirements.txt" gives python through
  // the test above.
  if ((has("main.py") || has("app.py") || has("server.py")) && !has("index.html")) return "python";
  return "static";
}

}  // namespace ozcli
