/*
 * Turns the paths named on a command line into an upload bundle, explains links that would break,
 * and tests the result against limits. ozmCollect fixes a root, gathers candidates into a map
 * keyed by upload path, settles the runtime, then classifies, reads and encodes each candidate in
 * path order under one byte budget. The walk only measures files, so contents are held just for
 * files that pass the path rules and still fit. ozmMissingLinks then scans the collected text, and
 * needs Files, Skipped, Root and Runtime filled in first. ozmCheckLimits runs on the finished
 * bundle and needs only its sizes, total and runtime.
 */
#include "ozm/files.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/encoding.h"
#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/paths.h"
#include "cli/text.h"
#include "hosting/accept.h"
#include "ozm/ignore.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

// Matched against the exact folder name at any depth; folders starting with a dot are caught
// separately in skippedDir.
constexpr std::array<std::string_view, 3> ozmSkipDirs = {"node_modules", "__pycache__", "venv"};
constexpr std::array<std::string_view, 5> kScannedExt = {".html", ".htm", ".css", ".js", ".mjs"};
// Each entry keeps its trailing slash because a link's path is appended directly, as in "public/"
// plus "img/a.png".
constexpr std::array<std::string_view, 3> kServedFolders = {"public/", "static/", "dist/"};

// Given for a linked file that is on disk but in neither Files nor Skipped, since the walk drops
// hidden and ignored files without recording them.
constexpr std::string_view kWhyIgnored =
    "exists but is ignored (.gitignore, .ozmignore or a hidden folder)";

constexpr size_t kMaxMissing = 50;
constexpr size_t kLargestShown = 5;

template <size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

const RE2& ozmAttrRe() {
  static const RE2 re(R"re((?i)(?:src|href|poster|data)\s*=\s*["']([^"'<>\s]+)["'])re");
  return re;
}
// Quotes are optional here, so url(a.png) and url("a.png") both yield a.png.
const RE2& ozmCSSURLRe() {
  static const RE2 re(R"re(url\(\s*["']?([^"')\s]+)["']?\s*\))re");
  return re;
}
// Catches paths in script strings, such as fetch("data/x.json"). A colon is not in the character
// class, so a quoted full URL cannot match; the extension must be lower case.
const RE2& ozmAssetRe() {
  static const RE2 re(
      R"re(["'`]([A-Za-z0-9_./\-]+\.(?:png|jpe?g|gif|webp|svg|ico|mp3|wav|ogg|mp4|webm|json|glb|gltf|obj|stl|txt|csv|wasm|css|js|html))["'`])re");
  return re;
}

// Wraps without copying, so links found through it point into the scanned text and live only as
// long as that text.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Paths in messages and upload paths are UTF-8 with "/" separators on every system; a
// name the system cannot convert comes back empty and is passed over.
std::string pathText(const fs::path& p) {
  try {
    std::u8string u = p.generic_u8string();
    return std::string(u.begin(), u.end());
  } catch (...) {
    return "";
  }
}

// Reverse of pathText. Going through u8string makes the bytes count as UTF-8 whatever the system's
// own narrow encoding is; text that cannot be converted gives an empty path.
fs::path fromText(std::string_view s) {
  try {
    return fs::path(std::u8string(s.begin(), s.end()));
  } catch (...) {
    return fs::path();
  }
}

std::string reasonOf(const std::error_code& ec) { return lowerInitial(ec.message()); }

// The path made absolute and lexically clean, without a trailing separator.
fs::path absoluteClean(const fs::path& p, std::error_code& ec) {
  fs::path a = fs::absolute(p, ec).lexically_normal();
  // Normalizing "/a/site/." leaves "/a/site/", which has no file name, so its parent "/a/site" is
  // taken. A bare root such as "/" has no relative part and is kept.
  if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
  return a;
}

// Compares path text only, so callers must pass canonical paths for links to count. With base
// /site, /site/img/a.png gives img/a.png and passes, while /home/key gives ../home/key and fails.
// Paths with no common root give an empty result, which also fails.
bool within(const fs::path& base, const fs::path& p) {
  fs::path rel = p.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

constexpr std::string_view kWhyOutside = "link points outside the folder";

// One candidate, in one of three states: left out with a reason in why, already read into content,
// or only measured, to be read later by load.
struct Found {
  fs::path disk;
  int64_t size = 0;                    // as the file system tells, before any reading
  std::optional<std::string> content;  // files named on the command line are read at once
  std::string why;                     // not empty: left out by the walk, for this reason
};
using FoundMap = std::map<std::string, Found>;

// Takes both the bare name, for the fixed rules, and the full upload path, for the ignore rules. A
// true result drops the whole subtree, as the walk never lists it.
bool skippedDir(std::string_view name, std::string_view upload, const ozmIgnore& ign) {
  return name.empty() || name[0] == '.' || among(ozmSkipDirs, name) || ign.match(upload, true);
}

// Everything below dir, whose upload path is rel ("" for the root), in no particular
// order (the found map sorts by upload path). Folders are listed one at a time from a
// work list, so depth costs neither stack nor open handles; links to folders are never
// entered, so a link cycle cannot loop.
void walk(const fs::path& dir, const std::string& rel, const ozmIgnore& ign,
          const std::optional<fs::path>& canonRoot, FoundMap& found) {
  std::vector<std::pair<fs::path, std::string>> todo{{dir, rel}};
  while (!todo.empty()) {
    // Moved out before the pop because subfolders are pushed onto the same vector further down,
    // which may reallocate it.
    auto [folder, prefix] = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // A folder that cannot be opened yields no entries, and a listing that fails midway keeps
    // those already read; neither stops the walk.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    for (const auto& e : entries) {
      std::string name = pathText(e.path().filename());
      if (name.empty()) continue;
      std::string upload = prefix.empty() ? name : prefix + "/" + name;
      // Asks about the entry itself, not its target. A link to a folder is therefore no directory
      // here, and the regular-file test below, which does follow links, rejects it.
      fs::file_status own = e.symlink_status(ec);
      if (ec) continue;
      if (fs::is_directory(own)) {
        if (!skippedDir(name, upload, ign)) todo.emplace_back(e.path(), std::move(upload));
        continue;
      }
      if (name[0] == '.' || ign.match(upload, false)) continue;
      if (!fs::is_regular_file(e.status(ec)) || ec) continue;
      if (fs::is_symlink(own)) {
        // A link is read through only when its file lies inside the root: a link to
        // outside (say, a key in the home folder) must not become public. Said, so that
        // a site missing that file has its explanation.
        fs::path target = fs::canonical(e.path(), ec);
        if (ec) continue;
        // If the root could not be resolved there is nothing to compare with, so every link to a
        // file is treated as pointing outside.
        if (!canonRoot || !within(*canonRoot, target)) {
          found[upload] = Found{e.path(), 0, std::nullopt, std::string(kWhyOutside)};
          continue;
        }
      }
      // Unreadable files are left out here; contents are read only once accepted.
      if (!std::ifstream(e.path(), std::ios::binary).is_open()) continue;
      auto size = fs::file_size(e.path(), ec);
      if (ec) continue;
      found[upload] = Found{e.path(), static_cast<int64_t>(size), std::nullopt, ""};
    }
  }
}

// OverMax is not an error: it says the content exceeds the budget passed in, and the caller then
// counts the file by size.
enum class Load { Read, Unreadable, OverMax };

// Reads a found file's content once, at most max bytes of it: reading stops as soon as
// the file turns out longer (it may have grown since it was measured).
Load load(Found& f, int64_t max) {
  if (f.content) {
    return static_cast<int64_t>(f.content->size()) <= max ? Load::Read : Load::OverMax;
  }
  if (f.size > max) return Load::OverMax;
  std::ifstream in(f.disk, std::ios::binary);
  if (!in) return Load::Unreadable;
  std::string data;
  char buf[65536];
  // The last, short read sets the fail state yet still delivers bytes, hence the gcount test. A
  // file of 70000 bytes arrives as 65536 and then 4464; the next read gives 0 and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Tested after each chunk, so at most one buffer beyond max is held. The size is raised to
    // what was seen, so that the caller's total also passes the limit.
    if (static_cast<int64_t>(data.size()) > max) {
      f.size = static_cast<int64_t>(data.size());
      return Load::OverMax;
    }
  }
  if (in.bad()) return Load::Unreadable;
  f.content = std::move(data);
  return Load::Read;
}

}  // namespace

record ozmSkip::toJSON() const { return Fields().add("path", Path).add("why", Why).done(); }

record ozmMissing::toJSON() const {
  return Fields().add("file", File).add("link", Link).add("why", Why).done();
}

record ozmBundle::toJSON() const {
  return Fields()
      .add("root", Root)
      .add("runtime", Runtime)
      .add("total_bytes", Total)
      .omitEmpty("skipped", listJSON(Skipped))
      .omitEmpty("missing_links", listJSON(Missing))
      .done();
}

json ozmUploadValue(std::string&& content, bool text) {
  if (text) return json(std::move(content));
  json v = json::object();
  v["base64"] = base64Encode(content);
  // content refers to the caller's string, so the raw bytes would otherwise stay in memory beside
  // their longer base64 form.
  content.clear();
  content.shrink_to_fit();
  return v;
}

Err ozmCollect(const std::vector<std::string>& paths, std::string_view runtime, ozmBundle& out,
               int64_t maxBytes) {
  out = ozmBundle{};
  std::vector<std::string> list = paths.empty() ? std::vector<std::string>{"."} : paths;
  std::string root = ".";
  std::error_code ec;
  // With the single argument "dist", the root becomes dist and its page uploads as "index.html".
  // With two arguments the root stays "." and the same page is "dist/index.html". A path that
  // cannot be examined falls through and is reported by the loop below.
  if (list.size() == 1 && fs::is_directory(fs::status(fromText(list[0]), ec)) && !ec) {
    root = list[0];
    list = {"."};
  }
  out.Root = root;
  fs::path rootPath = fromText(root);
  ozmIgnore ign = ozmReadIgnore(rootPath);
  fs::path absRoot = absoluteClean(rootPath, ec);
  std::optional<fs::path> canonRoot;
  if (fs::path c = fs::canonical(rootPath, ec); !ec) canonRoot = c;

  FoundMap found;
  int64_t namedBytes = 0;
  for (const std::string& p : list) {
    // An absolute argument replaces rootPath in this join, so it works too and is judged by the
    // outside test below.
    fs::path full = rootPath / fromText(p);
    fs::file_status st = fs::status(full, ec);
    if (ec || !fs::exists(st)) {
      // A missing file may be reported by its type alone with no error set, so one is supplied for
      // the message.
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return errHint("cannot read " + p + ": " + reasonOf(ec), "check the path", kExitNotFound);
    }
    fs::path absFull = absoluteClean(full, ec);
    std::string rel = ec ? "" : pathText(absFull.lexically_relative(absRoot));
    // The test is on the cleaned path: "a/../b.txt" becomes "b.txt" and passes, "../b.txt" does
    // not. "." is the root itself and is allowed.
    if (rel.empty() || rel == ".." || rel.starts_with("../")) {
      return usageErr(p +
                      " is outside the current folder: cd to the folder that holds the app, or "
                      "pass that folder");
    }
    if (fs::is_directory(st)) {
      // The root is walked without the skip test, so a root folder with a hidden name still works;
      // any other named folder must pass it, and is passed over silently if it fails.
      if (rel == ".") {
        walk(full, "", ign, canonRoot, found);
      } else if (!skippedDir(baseOf(rel), rel, ign)) {
        walk(full, rel, ign, canonRoot, found);
      }
      continue;
    }
    if (!fs::is_regular_file(st)) {
      // A pipe or device would block or never end.
      return errHint("cannot read " + p + ": not a regular file", "check the path", kExitError);
    }
    // Named files must be readable; one past the budget is only opened, not read.
    auto size = static_cast<int64_t>(fs::file_size(full, ec));
    // A file named outright is not put through the hidden and ignore tests of the walk. The budget
    // is compared by subtraction because adding to size could overflow when maxBytes is INT64_MAX.
    if (!ec && size <= maxBytes - namedBytes) {
      std::string data;
      if (auto e = readFile(full, data)) return e;
      namedBytes += static_cast<int64_t>(data.size());
      found[rel] = Found{full, static_cast<int64_t>(data.size()), std::move(data), ""};
      continue;
    }
    if (std::string none; ec || !std::ifstream(full, std::ios::binary).is_open()) {
      if (auto e = readFile(full, none)) return e;  // the system's reason, before any byte
    }
    found[rel] = Found{full, size, std::nullopt, ""};
  }

  std::string config;
  // Loaded ahead of the main loop because runtime detection needs its text. The text is copied,
  // not moved, since the main loop takes the content later without reading the file again.
  if (auto it = found.find("ozm.json"); it != found.end()) {
    if (Load l = load(it->second, maxBytes); l == Load::Read) {
      config = *it->second.content;
    } else if (l == Load::Unreadable) {
      found.erase(it);
    }
  }
  if (runtime.empty()) {
    std::set<std::string> names;
    for (const auto& [path, f] : found) names.insert(path);
    out.Runtime = ozmDetect(names, config);
  } else {
    out.Runtime = std::string(runtime);
  }

  // Map order makes Skipped ascending and decides which files get the budget first. Detection must
  // be done by now, as classification depends on the runtime.
  for (auto& [path, f] : found) {
    if (!f.why.empty()) {
      out.Skipped.push_back({path, std::move(f.why)});
      continue;
    }
    // Judged by path before any reading, so a refused file costs no budget.
    ozmVerdict v = ozmClassify(path, out.Runtime);
    if (!v.why.empty()) {
      out.Skipped.push_back({path, std::move(v.why)});
      continue;
    }
    // Past the budget the upload cannot go anyway: the rest is measured, not read.
    Load l = out.Unread ? Load::OverMax : load(f, maxBytes - out.Total);
    if (l == Load::Unreadable) continue;
    // With a budget of 100 and files of 60, 50 and 10 bytes, the first is read, the second exceeds
    // the 40 left and sets Unread, and the third is only counted. Total becomes 120, which lets
    // ozmCheckLimits report the full size.
    if (l == Load::OverMax) {
      out.Unread = true;
      f.content.reset();
      out.Sizes[path] = f.size;
      out.Total += f.size;
      continue;
    }
    std::string content = std::move(*f.content);
    f.content.reset();
    // The second verdict sees the bytes. Size and total are added only after it passes, so a file
    // refused here leaves the budget unchanged.
    v = ozmCheckContent(std::move(v), path, content);
    if (!v.why.empty()) {
      out.Skipped.push_back({path, std::move(v.why)});
      continue;
    }
    auto size = static_cast<int64_t>(content.size());
    out.Sizes[path] = size;
    out.Total += size;
    out.Files[path] = ozmUploadValue(std::move(content), v.text);
  }
  out.Missing = ozmMissingLinks(out);
  return std::nullopt;
}

std::vector<ozmMissing> ozmMissingLinks(const ozmBundle& b) {
  std::vector<ozmMissing> out;
  if (!b.Files.is_object()) return out;
  // Keys and values are views into b.Skipped, which stays unchanged throughout this function.
  std::map<std::string_view, std::string_view> skipped;
  for (const ozmSkip& s : b.Skipped) skipped.emplace(s.Path, s.Why);
  // Holds resolved paths, so a file missing from many pages, or matched by several patterns, is
  // listed once, under the first page reached.
  std::set<std::string> reported;
  bool server = b.Runtime != "static";
  auto inUpload = [&](const std::string& p) { return b.Files.find(p) != b.Files.end(); };

  for (auto it = b.Files.begin(); it != b.Files.end(); ++it) {
    // Base64 uploads are objects, not strings, so this also passes over binary content.
    if (!it->is_string() || !among(kScannedExt, extOf(it.key()))) continue;
    const std::string& page = it.key();
    const auto& content = it->get_ref<const std::string&>();
    std::vector<std::string_view> links;
    for (const RE2* re : {&ozmAttrRe(), &ozmCSSURLRe(), &ozmAssetRe()}) {
      re2::StringPiece input = piece(content), link;
      while (RE2::FindAndConsume(&input, *re, &link)) links.emplace_back(link.data(), link.size());
    }
    size_t slash = page.rfind('/');
    std::string_view dir =
        slash == std::string::npos ? "" : std::string_view(page).substr(0, slash);

    for (std::string_view link : links) {
      // Cuts query and fragment: "a.png?v=2#x" becomes "a.png". A link that is only "#top" ends up
      // empty and is dropped next.
      link = link.substr(0, link.find('?'));
      link = link.substr(0, link.find('#'));
      // Any colon marks a scheme such as mailto: or data:, and a leading "//" names another host.
      // "${" and "{{" are template placeholders whose final value is not known here.
      if (link.empty() || link.find("://") != link.npos || link.starts_with("//") ||
          link.find(':') != link.npos || link.find("${") != link.npos ||
          link.find("{{") != link.npos) {
        continue;
      }
      std::string res;
      // A leading slash means the top of the upload, so "/img/a.png" becomes "img/a.png"; other
      // links start from the page's own folder.
      if (link[0] == '/') {
        res = cleanPath(link).substr(1);
      } else {
        res = joinPath(dir, link);
      }
      // A last part without a dot, such as "about", is taken for a route rather than a file. Paths
      // that climb above the root cannot be upload paths.
      if (res.empty() || res == "." || res.starts_with("..") ||
          baseOf(res).find('.') == std::string_view::npos || res.starts_with("_ozm/")) {
        continue;
      }
      if (inUpload(res)) continue;
      // A server app may serve a folder at its top level, so a link to "app.js" is satisfied by
      // "public/app.js". Static sites get no such allowance.
      if (server &&
          std::any_of(kServedFolders.begin(), kServedFolders.end(),
                      [&](std::string_view f) { return inUpload(std::string(f) + res); })) {
        continue;
      }
      if (!reported.insert(res).second) continue;
      std::string why;
      // A recorded reason wins over the disk check, because a skipped file also exists on disk and
      // would otherwise be called ignored.
      if (auto s = skipped.find(res); s != skipped.end()) {
        why = "skipped: " + std::string(s->second);
      } else {
        std::error_code ec;
        fs::file_status st = fs::status(fromText(b.Root) / fromText(res), ec);
        why = !ec && fs::exists(st) ? std::string(kWhyIgnored) : "not found";
      }
      out.push_back({page, std::move(res), std::move(why)});
      if (out.size() == kMaxMissing) return out;
    }
  }
  return out;
}

// Stops at the first failed rule, in the order empty, missing index.html, file count, total size,
// so one message is given at a time.
Err ozmCheckLimits(const ozmBundle& b, int64_t maxBytes, int64_t maxStaticFiles,
                   int64_t maxServerFiles) {
  bool isStatic = b.Runtime == "static";
  int64_t limit = isStatic ? maxStaticFiles : maxServerFiles;
  // Counted from Sizes because it also holds files that were measured but not read, which Files
  // lacks.
  auto count = static_cast<int64_t>(b.Sizes.size());
  if (count == 0) {
    return errHint("nothing to upload",
                   "put an index.html (or a server) in the folder, or run `ozm init`", kExitUsage);
  }
  if (isStatic && b.Sizes.count("index.html") == 0) {
    return errHint(
        "static sites need index.html at the top of the upload",
        "add index.html, or deploy the folder that has it (for example `ozm deploy dist`)",
        kExitUsage);
  }
  if (count > limit) {
    return errHint(
        fmt("too many files: %d (a %s app can have %d)", {count, b.Runtime, limit}),
        "add build output or unused files to .ozmignore, then `ozm deploy --dry-run` to check",
        kExitUsage);
  }
  if (b.Total > maxBytes) {
    std::vector<std::pair<std::string_view, int64_t>> bySize(b.Sizes.begin(), b.Sizes.end());
    // Guards the partial sort and the loop when there are fewer than five files. Only these
    // leading entries are put in order; the rest stay unsorted.
    size_t shown = std::min(kLargestShown, bySize.size());
    // Largest first; equal sizes in path order so that the hint is stable.
    std::partial_sort(bySize.begin(), bySize.begin() + static_cast<std::ptrdiff_t>(shown),
                      bySize.end(), [](const auto& x, const auto& y) {
                        return x.second != y.second ? x.second > y.second : x.first < y.first;
                      });
    std::string largest;
    for (size_t i = 0; i < shown; ++i) {
      if (i) largest += ", ";
      largest += std::string(bySize[i].first) + " " + sizeText(bySize[i].second);
    }
    return errHint(
        fmt("upload is %s, over the %s per app limit", {sizeText(b.Total), sizeText(maxBytes)}),
        "largest: " + largest + ". Shrink images or add files to .ozmignore", kExitUsage);
  }
  return std::nullopt;
}

}  // namespace ozcli
