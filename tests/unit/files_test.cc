/*
 * Follows the way from a folder on disk to an upload bundle: judging single files, detecting the
 * runtime, walking with ignore rules, finding links that the upload would break, and checking
 * limits. The single rules are tested from tables of cases, and the ozmCollect tests check them
 * working together on real files in temporary folders. ozmCollect resolves paths against the
 * current folder of the process, so those tests enter their folder through InDir first. Tests of
 * links and limits build a bundle by hand instead, with pages() filling contents and sized()
 * filling only sizes.
 */
#include "ozm/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/encoding.h"
#include "process.h"

namespace ozcli {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// The eight signature bytes and four of filler. The length of 12 comes back in the size
// expectations further down.
const std::string kPNG("\x89PNG\r\n\x1a\n....", 12);
// Four bytes, of which the first three are enough to be accepted as JPEG; the cases cut it to
// three and to two.
const std::string kJPEG("\xff\xd8\xff\xe0", 4);
// The reasons are compared word for word, so a change of wording in the program has to be made
// here too.
const std::string kStaticType = "file type not accepted on static sites (see: ozm help deploy)";
const std::string kServerType =
    "file type not accepted (OZM takes code, text and png, jpg, webp, ico images)";
const std::string kName = "name has characters OZM does not accept (use letters, digits, _ . / -)";
const std::string kHidden = "hidden files and folders are not uploaded";
const std::string kUTF8 = "not UTF-8 text";
const std::string kImage = "image content does not match its extension";
// Given for a link rather than for a file: the target is on disk, but it is neither in the bundle
// nor among the skipped files.
const std::string kIgnored = "exists but is ignored (.gitignore, .ozmignore or a hidden folder)";

// Runs the test body in a folder and goes back afterwards, also when the whole binary
// runs in one process.
class InDir {
 public:
  // Declare it after the TempDir it enters. Objects are destroyed in reverse order, so the old
  // folder is current again before TempDir's destructor runs. old_ is set before the constructor
  // body changes the folder.
  explicit InDir(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Keys come in the object's own iteration order; the expectations list them sorted.
std::vector<std::string> keys(const json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns the skipped entries into plain pairs that can be compared with a literal list, keeping
// their order.
Pairs skips(const ozmBundle& b) {
  Pairs out;
  for (const auto& s : b.Skipped) out.emplace_back(s.Path, s.Why);
  return out;
}

// A path is judged together with its content and the runtime, since the same file can pass for one
// runtime and fail for another: LICENSE is taken for node and refused for static.
TEST(FilesAccept, Rules) {
  struct Case {
    std::string path, content, runtime;
    bool text;
    std::string why;
  };
  // 155 letters and the five of ".html" make 160, which passes. The case with one more "a" in
  // front has 161 and is refused for its name.
  const std::string okName = std::string(155, 'a') + ".html";  // 160 characters
  // An empty path segment counts as hidden, so "/a.js", "a//b.js" and "css/" get the same reason
  // as ".env". Extensions match in either case. Images are checked by their first bytes: a PNG cut
  // to seven bytes fails, and a webp needs both "RIFF" at the start and "WEBP" from byte 8, with
  // the four bytes between left open.
  const Case cases[] = {
      {"index.html", "<p>hi</p>", "static", true, ""},
      {"index.HTML", "<p>é</p>", "static", true, ""},
      {okName, "", "static", true, ""},
      {"a" + okName, "", "static", false, kName},
      {"My Page.html", "", "static", false, kName},
      {"é.html", "", "static", false, kName},
      {".env", "A=1", "node", false, kHidden},
      {"a/.git/x.js", "", "node", false, kHidden},
      {"/a.js", "", "node", false, kHidden},
      {"a//b.js", "", "node", false, kHidden},
      {"css/", "", "node", false, kHidden},
      {"Procfile", "web: x", "node", true, ""},
      {"requirements", "x", "python", true, ""},
      {"LICENSE", "MIT", "node", true, ""},
      {"LICENSE", "MIT", "static", false, kStaticType},
      {"LICENSE.md", "MIT", "static", false, kStaticType},
      {"LICENSE.md", "MIT", "node", true, ""},
      {"src/App.TSX", "x", "node", true, ""},
      {"photo.gif", "GIF89a", "static", false, kStaticType},
      {"photo.gif", "GIF89a", "python", false, kServerType},
      {"notes.docx", "", "node", false, kServerType},
      {"bad.svg", "<svg>\xff</svg>", "static", false, kUTF8},
      {"bad.json", "\xc0\xaf", "static", false, kUTF8},
      {"logo.png", kJPEG, "static", false, kImage},
      {"Logo.PNG", kPNG, "static", false, ""},
      {"short.png", kPNG.substr(0, 7), "static", false, kImage},
      {"a.jpg", kJPEG, "static", false, ""},
      {"a.jpeg", kJPEG.substr(0, 3), "node", false, ""},
      {"a.jpg", kJPEG.substr(0, 2), "node", false, kImage},
      {"empty.ico", "", "static", false, kImage},
      {"f.ico", std::string("\0\0\1\0", 4), "static", false, ""},
      {"a.webp", "RIFFxxxxWEBP", "static", false, ""},
      {"a.webp", "RIFFxxxxWEB", "static", false, kImage},
      {"a.webp", "RIFXxxxxWEBP", "static", false, kImage},
  };
  for (const auto& c : cases) {
    ozmVerdict v = ozmAccept(c.path, c.content, c.runtime);
    EXPECT_EQ(v.why, c.why) << c.path << " (" << c.runtime << ")";
    // The text flag is compared for accepted files only; in the rows with a reason its value is
    // filler. Accepted images have it false, as they are not uploaded as text.
    if (c.why.empty()) {
      EXPECT_EQ(v.text, c.text) << c.path;
    }
  }
}

// Detection works on a set of names and the text of ozm.json, without touching the disk.
TEST(FilesDetect, Rules) {
  struct Case {
    std::set<std::string> names;
    std::string config, want;
  };
  // A runtime named in ozm.json wins over the file names. Its key may be in any case, but the
  // value must match exactly: "Python" is passed over, and package.json then decides for node.
  // Unknown values, other JSON types and text that is not JSON fall back to the names in the same
  // way. Among the names, package.json comes before requirements.txt, and index.html comes before
  // main.py. Files in subfolders do not count, so src/main.py gives static.
  const Case cases[] = {
      {{"index.html"}, "", "static"},
      {{"package.json", "requirements.txt"}, "", "node"},
      {{"pyproject.toml"}, "", "python"},
      {{"main.py", "index.html"}, "", "static"},
      {{"server.py"}, "", "python"},
      {{"app.py", "style.css"}, "", "python"},
      {{"src/main.py"}, "", "static"},
      {{"src/package.json"}, "", "static"},
      {{"package.json", "ozm.json"}, R"({"runtime":"python"})", "python"},
      {{"index.html", "ozm.json"}, R"({"RunTime":"node"})", "node"},
      {{"index.html", "ozm.json"}, R"({"runtime":"ruby"})", "static"},
      {{"package.json", "ozm.json"}, R"({"runtime":"Python"})", "node"},
      {{"package.json", "ozm.json"}, R"({"runtime":3})", "node"},
      {{"server.py", "ozm.json"}, "not json", "python"},
      {{"server.py", "ozm.json"}, R"(["runtime","static"])", "python"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ozmDetect(c.names, c.config), c.want) << c.config;
  }
}

// Two ways of leaving a file out are told apart here. Hidden names and the folders node_modules,
// __pycache__ and venv vanish without a word, while a refused name or type is listed in Skipped
// with its reason.
TEST(FilesCollect, StaticSiteLeavesOutHiddenAndRefused) {
  TempDir tmp;
  writeFile(tmp / "index.html", "<h1>hi</h1>");
  writeFile(tmp / ".env", "SECRET=1");
  writeFile(tmp / "node_modules" / "x.js", "x");
  writeFile(tmp / "__pycache__" / "a.js", "x");
  writeFile(tmp / "venv" / "b.js", "x");
  writeFile(tmp / ".git" / "config.txt", "x");
  writeFile(tmp / "photo.gif", "GIF89a");
  writeFile(tmp / "img" / "a.png", kPNG);
  writeFile(tmp / "My Page.html", "x");
  InDir in(tmp.path());

  ozmBundle b;
  // No paths means the current folder, and an empty runtime asks for detection; index.html makes
  // it static. A returned Err converts to true when it holds an error.
  ASSERT_FALSE(ozmCollect({}, "", b));
  EXPECT_EQ(b.Root, ".");
  EXPECT_EQ(b.Runtime, "static");
  EXPECT_EQ(keys(b.Files), (std::vector<std::string>{"img/a.png", "index.html"}));
  EXPECT_EQ(b.Files["index.html"], "<h1>hi</h1>");
  // Text is stored as a plain string, an image as an object with its base64 form.
  EXPECT_EQ(b.Files["img/a.png"], json({{"base64", base64Encode(kPNG)}}));
  EXPECT_EQ(b.Sizes, (std::map<std::string, int64_t>{{"img/a.png", 12}, {"index.html", 11}}));
  // 12 + 11 bytes as they are on disk. The base64 form of the image, 16 characters, does not
  // count.
  EXPECT_EQ(b.Total, 23);
  EXPECT_EQ(skips(b), (Pairs{{"My Page.html", kName}, {"photo.gif", kStaticType}}));
  EXPECT_TRUE(b.Missing.empty());
  // The summary carries neither file contents nor sizes per file, and an empty list of missing
  // links is left out altogether.
  EXPECT_EQ(
      encodeJSON(b.toJSON(), JsonStyle::Compact),
      R"({"root":".","runtime":"static","total_bytes":23,"skipped":[{"path":"My Page.html","why":")" +
          kName + R"("},{"path":"photo.gif","why":")" + kStaticType + R"("}]})");
}

// Shows how the arguments choose the root, and how the root chooses the ignore files that apply.
TEST(FilesCollect, NamedPaths) {
  TempDir tmp;
  writeFile(tmp / "site" / "index.html", "top");
  writeFile(tmp / "site" / "dist" / "index.html", "dist");
  writeFile(tmp / "site" / "dist" / "a.log.txt", "log");
  writeFile(tmp / "site" / "dist" / "keep.txt", "keep");
  // This ignore file and the one in site name different files, so the result tells which was in
  // force: a.log.txt goes missing under this one, keep.txt under the other.
  writeFile(tmp / "site" / "dist" / ".ozmignore", "*.log.txt\n");
  writeFile(tmp / "site" / ".ozmignore", "keep.txt\n");
  writeFile(tmp / "site" / "css" / "a.css", "a{}");
  writeFile(tmp / "site" / "css" / "keep.txt", "k");
  writeFile(tmp / "site" / ".env", "S=1");
  writeFile(tmp / "other.html", "x");
  InDir in(tmp / "site");

  struct Case {
    std::vector<std::string> paths;
    std::string root;
    std::vector<std::string> files;
    Pairs skipped;
  };
  // For "dist" alone, keep.txt stays because the pattern that names it belongs to the folder
  // above. For "index.html" with "css" the root is the current folder, so css/keep.txt drops out,
  // yet it is uploaded when named itself. Two spellings of one file give one entry. With ".." as
  // the root neither ignore file applies, so a.log.txt and both keep.txt files are uploaded.
  const Case cases[] = {
      // one folder becomes the root, with its own ignore files
      {{"dist"}, "dist", {"index.html", "keep.txt"}, {}},
      {{"../site/dist/"}, "../site/dist/", {"index.html", "keep.txt"}, {}},
      // several paths stay relative to the current folder and its ignore files
      {{"index.html", "css"}, ".", {"css/a.css", "index.html"}, {}},
      {{"./index.html", "index.html"}, ".", {"index.html"}, {}},
      // a file named directly is read even when hidden or ignored, then judged
      {{".env"}, ".", {}, {{".env", kHidden}}},
      {{"css/keep.txt"}, ".", {"css/keep.txt"}, {}},
      // a single folder outside the current folder is the root, so it is allowed
      // (and the ignore files of the current folder no longer apply)
      {{".."},
       "..",
       {"other.html", "site/css/a.css", "site/css/keep.txt", "site/dist/a.log.txt",
        "site/dist/index.html", "site/dist/keep.txt", "site/index.html"},
       {}},
  };
  for (const auto& c : cases) {
    ozmBundle b;
    // The runtime is given, so detection plays no part in these cases.
    auto e = ozmCollect(c.paths, "static", b);
    // The text after << is evaluated only when the assertion fails, which is when e holds an error
    // to read.
    ASSERT_FALSE(e) << c.paths[0] << ": " << e->msg;
    // The root keeps the spelling of the argument, a trailing slash included.
    EXPECT_EQ(b.Root, c.root) << c.paths[0];
    EXPECT_EQ(keys(b.Files), c.files) << c.paths[0];
    EXPECT_EQ(skips(b), c.skipped) << c.paths[0];
  }
}

TEST(FilesCollect, NamedPathFailures) {
  TempDir tmp;
  writeFile(tmp / "site" / "index.html", "x");
  writeFile(tmp / "other.html", "x");
  // The folder must exist, so that the refusal is about where it lies and not about a missing
  // path.
  fs::create_directory(tmp / "elsewhere");
  InDir in(tmp / "site");

  struct Case {
    std::vector<std::string> paths;
    // 4 for a path that does not exist, 2 for one that may not be used from here.
    int code;
    std::string msg;
  };
  const std::string outside =
      " is outside the current folder: cd to the folder that holds the app, or pass that folder";
  // One folder outside the current one is allowed as the root, but a file outside is not, even
  // alone, nor is a folder outside that comes with another path. An absolute path is held to the
  // same rule. Messages repeat the path as it was given. One bad path fails the whole call, even
  // after a good one.
  const Case cases[] = {
      {{"nope.html"}, 4, "cannot read nope.html: no such file or directory"},
      {{"index.html", "nope/x.js"}, 4, "cannot read nope/x.js: no such file or directory"},
      {{"../other.html"}, 2, "../other.html" + outside},
      {{"index.html", "../elsewhere"}, 2, "../elsewhere" + outside},
      {{"index.html", (tmp / "other.html").string()}, 2, (tmp / "other.html").string() + outside},
  };
  for (const auto& c : cases) {
    ozmBundle b;
    auto e = ozmCollect(c.paths, "", b);
    ASSERT_TRUE(e) << c.msg;
    EXPECT_EQ(e->code, c.code) << c.msg;
    EXPECT_EQ(e->msg, c.msg);
  }
  ozmBundle b;
  auto e = ozmCollect({"nope.html"}, "", b);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->hint, "check the path");
}

// Covers the pattern syntax of both ignore files and the order in which a runtime is chosen.
TEST(FilesCollect, IgnorePatternsAndDetection) {
  TempDir tmp;
  writeFile(tmp / ".ozmignore", "*.log\n/build/\n**/tmp\n!keep.log\ndocs/*.md\n");
  // Both ignore files apply together. Comment lines and lines of blanks match nothing.
  writeFile(tmp / ".gitignore", "# comment\n   \nsecret.txt\n");
  for (const char* f : {"server.py", "a.log", "keep.log", "build/x.js", "src/build/x.js", "tmp",
                        "src/tmp/y.js", "docs/a.md", "docs/sub/b.md", "secret.txt", "ozm.json"}) {
    writeFile(tmp / f, "x");
  }
  // Replaces the "x" that the loop has just written to ozm.json, since detection needs valid JSON
  // there.
  writeFile(tmp / "ozm.json", R"({"runtime":"node"})");
  InDir in(tmp.path());

  ozmBundle b;
  ASSERT_FALSE(ozmCollect({}, "", b));
  EXPECT_EQ(b.Runtime, "node");  // ozm.json wins over server.py
  EXPECT_EQ(keys(b.Files),
            (std::vector<std::string>{"docs/sub/b.md", "ozm.json", "server.py", "src/build/x.js"}));
  // Ignored files were left out on purpose, so they are not reported as skipped.
  EXPECT_TRUE(b.Skipped.empty());

  // A given runtime is used as is.
  ASSERT_FALSE(ozmCollect({}, "python", b));
  EXPECT_EQ(b.Runtime, "python");
}

TEST(FilesCollect, EmptyFolder) {
  TempDir tmp;
  InDir in(tmp.path());
  ozmBundle b;
  // "." behaves like passing no path, and an empty folder is no error at this stage;
  // ozmCheckLimits is what turns down an upload with nothing in it.
  ASSERT_FALSE(ozmCollect({"."}, "", b));
  // Files has to be an empty object here. A json value that was never filled would be null, which
  // is also empty but not an object.
  EXPECT_TRUE(b.Files.is_object() && b.Files.empty());
  EXPECT_EQ(b.Total, 0);
  // An empty list prints as [] by itself, while toJSON leaves the key out.
  EXPECT_EQ(encodeJSON(listJSON(b.Skipped), JsonStyle::Compact), "[]");
  EXPECT_EQ(encodeJSON(listJSON(b.Missing), JsonStyle::Compact), "[]");
  EXPECT_EQ(encodeJSON(b.toJSON(), JsonStyle::Compact),
            R"({"root":".","runtime":"static","total_bytes":0})");
}

// Declared early because the next test needs it; the definition stands beside pages(), which
// builds its other input.
std::vector<std::vector<std::string>> missing(const ozmBundle& b);

TEST(FilesCollect, SymbolicLinks) {
  TempDir tmp;
  fs::path site = tmp / "site";
  // The page links to a file that is itself left out, so the reason for leaving it out must also
  // turn up among the missing links.
  writeFile(site / "index.html", "<a href=\"secret.txt\">home</a>");
  writeFile(site / "assets" / "a.css", "real");
  writeFile(tmp / "outside" / "secret.txt", "secret");
  // The target lies inside the root, so the link is uploaded as a file of its own with the
  // target's content.
  fs::create_symlink("assets/a.css", site / "link.css");
  // Links to folders are not entered, whether they point inside or outside, so linked/a.css does
  // not appear as a second copy. The links "loop" and "up" below would otherwise lead the walk
  // round in circles.
  fs::create_directory_symlink("assets", site / "linked");
  fs::create_directory_symlink("../outside", site / "out");
  fs::create_symlink("../outside/secret.txt", site / "secret.txt");
  fs::create_symlink("missing.css", site / "dangling.css");
  fs::create_directory_symlink(".", site / "assets" / "loop");
  fs::create_directory_symlink("..", site / "assets" / "up");
  // A relative target is resolved from the folder that holds the link, so from site/assets it
  // takes two steps up to reach outside.
  fs::create_symlink("../../outside/secret.txt", site / "assets" / "key.txt");
  fs::create_symlink((tmp / "outside" / "secret.txt").string(), site / "abs.txt");
  // This one points outside as well, but its hidden name is enough to drop it without a report.
  fs::create_symlink("../outside/secret.txt", site / ".hidden.txt");
  // The current folder contains "outside" and the root "site" does not. The links are refused all
  // the same, so it is the root that sets the boundary.
  InDir in(tmp.path());

  // Links to files outside are left out and said so; links to folders, dangling links
  // and hidden names stay silent as before.
  const std::string outside = "link points outside the folder";
  ozmBundle b;
  ASSERT_FALSE(ozmCollect({"site"}, "", b));
  EXPECT_EQ(keys(b.Files), (std::vector<std::string>{"assets/a.css", "index.html", "link.css"}));
  EXPECT_EQ(b.Files["link.css"], "real");
  EXPECT_EQ(skips(b),
            (Pairs{{"abs.txt", outside}, {"assets/key.txt", outside}, {"secret.txt", outside}}));
  EXPECT_EQ(
      missing(b),
      (std::vector<std::vector<std::string>>{{"index.html", "secret.txt", "skipped: " + outside}}));
}

// Past the byte budget files are measured, not read: the upload is refused anyway, and
// a huge file must not cost its size in memory first.
TEST(FilesCollect, ReadsNoMoreThanTheBudget) {
  // The four files hold 5, 10, 9 and 20 bytes, 44 together.
  TempDir tmp;
  writeFile(tmp / "a.txt", "12345");
  writeFile(tmp / "b.txt", "1234567890");
  writeFile(tmp / "c.png", "not a png");
  writeFile(tmp / "named.txt", std::string(20, 'n'));
  InDir in(tmp.path());

  ozmBundle all;
  // The last argument is the byte budget. 100 covers all 44 bytes, so every file is read and the
  // false PNG is found out by its content.
  ASSERT_FALSE(ozmCollect({}, "node", all, 100));
  EXPECT_FALSE(all.Unread);
  EXPECT_EQ(keys(all.Files), (std::vector<std::string>{"a.txt", "b.txt", "named.txt"}));
  EXPECT_EQ(skips(all), (Pairs{{"c.png", kImage}}));

  ozmBundle cut;
  // With 12, a.txt takes 5 and fits; b.txt would bring the sum to 15, so it is measured and not
  // read.
  ASSERT_FALSE(ozmCollect({}, "node", cut, 12));
  EXPECT_TRUE(cut.Unread);
  EXPECT_EQ(keys(cut.Files), (std::vector<std::string>{"a.txt"}));
  // Sizes and Total cover the unread files too, so the limit check still sees the real size of the
  // upload: 5 + 10 + 9 + 20 = 44.
  EXPECT_EQ(cut.Sizes, (std::map<std::string, int64_t>{
                           {"a.txt", 5}, {"b.txt", 10}, {"c.png", 9}, {"named.txt", 20}}));
  EXPECT_EQ(cut.Total, 44);
  EXPECT_TRUE(cut.Skipped.empty());  // unread, so unchecked

  ozmBundle named;
  // Files named directly fall under the same budget: 5 + 20 = 25 is over 12, so named.txt is left
  // unread.
  ASSERT_FALSE(ozmCollect({"a.txt", "named.txt"}, "node", named, 12));
  EXPECT_TRUE(named.Unread);
  EXPECT_EQ(keys(named.Files), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(named.Total, 25);

  fs::resize_file(tmp / "named.txt", int64_t{1} << 30);  // sparse: no disk, no read
  // The bundle from the earlier run is passed in again, and the size it then holds must be the new
  // one.
  ASSERT_FALSE(ozmCollect({}, "node", cut, 12));
  EXPECT_EQ(cut.Sizes["named.txt"], int64_t{1} << 30);
}

TEST(FilesCollect, DeepTreeFinishes) {
  TempDir tmp;
  fs::path p = tmp.path();
  std::string rel;
  // 400 levels make 800 characters of "d/" in rel, far beyond the 160 a name may have. The walk
  // still has to reach the bottom, because the file is reported under its full path.
  for (int i = 0; i < 400; ++i) {
    p /= "d";
    rel += "d/";
  }
  writeFile(p / "deep.txt", "x");
  InDir in(tmp.path());
  ozmBundle b;
  ASSERT_FALSE(ozmCollect({}, "static", b));
  EXPECT_EQ(keys(b.Files), (std::vector<std::string>{}));  // 800+ characters: refused by name
  ASSERT_EQ(b.Skipped.size(), 1u);
  EXPECT_EQ(b.Skipped[0].Path, rel + "deep.txt");
}

// A walk passes over what it cannot read, but a file the user has named must give an error.
TEST(FilesCollect, UnreadableEntriesLeftOutSilently) {
  TempDir tmp;
  writeFile(tmp / "index.html", "x");
  writeFile(tmp / "locked.html", "x");
  writeFile(tmp / "locked.gif", "x");
  writeFile(tmp / "closed" / "a.html", "x");
  fs::permissions(tmp / "locked.html", fs::perms::none);
  fs::permissions(tmp / "locked.gif", fs::perms::none);
  fs::permissions(tmp / "closed", fs::perms::none);
  // Some users, such as root, can open files regardless of their mode; the test would then prove
  // nothing, so it is skipped.
  if (std::ifstream(tmp / "locked.html").is_open()) GTEST_SKIP() << "permissions not enforced";
  InDir in(tmp.path());

  ozmBundle b;
  ASSERT_FALSE(ozmCollect({}, "static", b));
  EXPECT_EQ(keys(b.Files), (std::vector<std::string>{"index.html"}));
  // locked.gif has a type that static sites refuse, yet it is not listed either: an entry that
  // cannot be read is dropped before a reason is recorded.
  EXPECT_TRUE(b.Skipped.empty());

  auto e = ozmCollect({"locked.html"}, "static", b);
  ASSERT_TRUE(e);
  // 1 for a file that exists but cannot be read, as against 4 for a path that does not exist.
  EXPECT_EQ(e->code, 1);
}

// A bundle built in memory; pages are text, other entries as given.
ozmBundle pages(const fs::path& root, std::string runtime,
                std::vector<std::pair<std::string, std::string>> files, Pairs skipped = {}) {
  // Sizes and Total stay unset, so a bundle from here suits the link search and not
  // ozmCheckLimits.
  ozmBundle b;
  b.Root = root.string();
  b.Runtime = std::move(runtime);
  for (auto& [p, c] : files) b.Files[p] = c;
  for (auto& [p, w] : skipped) b.Skipped.push_back({p, w});
  return b;
}

std::vector<std::vector<std::string>> missing(const ozmBundle& b) {
  std::vector<std::vector<std::string>> out;
  // Runs the search anew instead of reading b.Missing, so it works for bundles from pages() as
  // well as for collected ones.
  for (const auto& m : ozmMissingLinks(b)) out.push_back({m.File, m.Link, m.Why});
  return out;
}

TEST(FilesMissingLinks, Resolution) {
  TempDir tmp;
  // These two files exist under the root but are in no bundle below. That is what separates
  // "exists but is ignored" from "not found".
  writeFile(tmp / ".hidden" / "x.png", "x");
  writeFile(tmp / "ignored.css", "x");
  using Files = std::vector<std::pair<std::string, std::string>>;
  using Want = std::vector<std::vector<std::string>>;
  struct Case {
    std::string name, runtime;
    // Path and content of the uploaded files. Contents matter only where links are read from;
    // elsewhere "x" is enough to make the target present.
    Files files;
    // Refused files with their reasons; a link to one of them is reported as "skipped: " and that
    // reason.
    Pairs skipped;
    // One entry per missing link: the page, the link as a path from the root, and the reason.
    Want want;
  };
  // A link is resolved against its page's folder, or against the root if it starts with a slash:
  // in about/index.html, "img/hero.png" becomes about/img/hero.png and "/img/top.png" becomes
  // img/top.png. The query and fragment are cut and dots are folded, so "style.css?v=3" and
  // "style.css#x" are one entry and "a/./b/../c.css" is a/c.css. Links that leave the root, have
  // another scheme, contain a template mark or lack a file extension are passed over. Pages are
  // searched in path order, which is why a.html gets the entry although b.html is listed first.
  const Case cases[] = {
      {"missing image",
       "static",
       {{"index.html", R"(<img src="img/hero.png">)"}},
       {},
       {{"index.html", "img/hero.png", "not found"}}},
      {"relative to the page's folder",
       "static",
       {{"about/index.html", R"(<img src="img/hero.png"><img src='/img/top.png'>)"}},
       {},
       {{"about/index.html", "about/img/hero.png", "not found"},
        {"about/index.html", "img/top.png", "not found"}}},
      {"query and fragment cut",
       "static",
       {{"index.html",
         R"(<link href="style.css?v=3"><a href="style.css#x"><a href="a/./b/../c.css">)"}},
       {},
       {{"index.html", "style.css", "not found"}, {"index.html", "a/c.css", "not found"}}},
      {"ignored links",
       "static",
       {{"index.html",
         R"(<a href="#top"><a href="?page=2"><img src="https://x.io/a.png"><img src="//cdn/a.png">)"
         R"(<a href="mailto:a@b.png"><img src="data:image/png;base64,AA.png"><a href="javascript:x.js">)"
         R"(<a href="tel:1.png"><img src="${u}.png"><img src="{{u}}.png"><img src="../logo.png">)"
         R"(<a href="/about"><a href="docs/"><script src="/_ozm/x.js"></script><a href="/">)"}},
       {},
       {}},
      {"refused and ignored files",
       "static",
       {{"index.html",
         R"(<img src="photo.gif"><img src=".hidden/x.png"><link href="ignored.css">)"}},
       {{"photo.gif", kStaticType}},
       {{"index.html", "photo.gif", "skipped: " + kStaticType},
        {"index.html", ".hidden/x.png", kIgnored},
        {"index.html", "ignored.css", kIgnored}}},
      {"server folders count for servers",
       "node",
       {{"index.html", R"(<img src="/logo.png"><img src="a.png"><img src="b.png">)"},
        {"public/logo.png", "x"},
        {"static/a.png", "x"},
        {"dist/b.png", "x"}},
       {},
       {}},
      {"but not for static sites",
       "static",
       {{"index.html", R"(<img src="/logo.png">)"}, {"public/logo.png", "x"}},
       {},
       {{"index.html", "logo.png", "not found"}}},
      {"one entry per path, first page wins",
       "static",
       {{"b.html", R"(<img src="x.png">)"}, {"a.html", R"(<img src="x.png"><img src="x.png">)"}},
       {},
       {{"a.html", "x.png", "not found"}}},
      {"only pages, styles and scripts are read",
       "node",
       {{"notes.txt", R"(<img src="a.png">)"},
        {"readme.md", R"(<img src="b.png">)"},
        {"x.mjs", "import a from './c.json'"}},
       {},
       {{"x.mjs", "c.json", "not found"}}},
      {"style sheet urls",
       "static",
       {{"css/site.css", "@font-face{src:url( fonts/a.woff2 )} b{background:url('../bg.png')}"}},
       {{"css/fonts/a.woff2", kStaticType}},
       {{"css/site.css", "css/fonts/a.woff2", "skipped: " + kStaticType},
        {"css/site.css", "bg.png", "not found"}}},
      {"attribute forms and quoted assets",
       "static",
       {{"app.js",
         R"(el.innerHTML = '<img DATA-SRC="a.png" poster = 'b.png'>'; load(`c/d.glb`);)"}},
       {},
       {{"app.js", "a.png", "not found"},
        {"app.js", "b.png", "not found"},
        {"app.js", "c/d.glb", "not found"}}},
      {"links that are present",
       "static",
       {{"index.html", R"(<img src="a.png"><link href="/css/s.css">)"},
        {"a.png", "x"},
        {"css/s.css", "x"}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing(pages(tmp.path(), c.runtime, c.files, c.skipped)), c.want) << c.name;
  }
}

TEST(FilesMissingLinks, AtMostFifty) {
  TempDir tmp;
  std::string html;
  // Sixty different names, because repeats would fold into one entry and not reach the cap.
  for (int i = 0; i < 60; ++i) html += "<img src=\"i" + std::to_string(i) + ".png\">";
  auto found = ozmMissingLinks(pages(tmp.path(), "static", {{"index.html", html}}));
  ASSERT_EQ(found.size(), 50u);
  // The search stops in page order, so i0.png to i49.png are kept and the last ten are dropped.
  EXPECT_EQ(found.back().Link, "i49.png");
}

// Here b.Missing is filled by ozmCollect itself, with real files behind each of the reasons.
TEST(FilesMissingLinks, CollectReportsAgainstDisk) {
  TempDir tmp;
  // One link for each outcome: a refused type, a file in an ignored folder, and a file that is
  // nowhere. They are reported in the order of the page.
  writeFile(tmp / "index.html", R"(<img src="photo.gif"><img src="skip/x.png"><img src="no.png">)");
  writeFile(tmp / "photo.gif", "GIF89a");
  writeFile(tmp / "skip" / "x.png", kPNG);
  writeFile(tmp / ".ozmignore", "skip/\n");
  InDir in(tmp.path());
  ozmBundle b;
  ASSERT_FALSE(ozmCollect({}, "", b));
  EXPECT_EQ(encodeJSON(listJSON(b.Missing), JsonStyle::Compact),
            R"([{"file":"index.html","link":"photo.gif","why":"skipped: )" + kStaticType +
                R"("},{"file":"index.html","link":"skip/x.png","why":")" + kIgnored +
                R"("},{"file":"index.html","link":"no.png","why":"not found"}])");
}

// Sets sizes without contents, so the cases around 10 MB need no such memory. Paths must differ: a
// repeated one would overwrite its size but be added to Total twice.
ozmBundle sized(std::string runtime, std::vector<std::pair<std::string, int64_t>> sizes) {
  ozmBundle b;
  b.Runtime = std::move(runtime);
  for (auto& [p, s] : sizes) {
    b.Sizes[p] = s;
    b.Total += s;
  }
  return b;
}

// n counts index.html, so the loop starts at 1 and n should be at least 1. index.html meets the
// rule for static sites, and sizes of one byte keep the total far from the byte limit, leaving the
// file count as the one thing tested.
ozmBundle manyFiles(std::string runtime, int n) {
  std::vector<std::pair<std::string, int64_t>> sizes{{"index.html", 1}};
  for (int i = 1; i < n; ++i) sizes.emplace_back("f" + std::to_string(i) + ".js", 1);
  return sized(std::move(runtime), std::move(sizes));
}

TEST(FilesLimits, Checks) {
  const std::string kTooMany =
      "add build output or unused files to .ozmignore, then `ozm deploy --dry-run` to check";
  struct Case {
    std::string name;
    ozmBundle b;
    std::string msg, hint;  // msg "" means it passes
  };
  // The limits are inclusive: 100 static files and 10485760 bytes (10 * 1024 * 1024) pass. One
  // byte more fails, although rounding prints 10.0 MB on both sides. In the last case the sizes
  // add up to 12 MB and 100 bytes; a.png is the sixth in size and is not named, and c.png comes
  // before f.png because equal sizes keep path order.
  const Case cases[] = {
      {"nothing", sized("node", {}), "nothing to upload",
       "put an index.html (or a server) in the folder, or run `ozm init`"},
      {"static without index.html", sized("static", {{"a.html", 1}}),
       "static sites need index.html at the top of the upload",
       "add index.html, or deploy the folder that has it (for example `ozm deploy dist`)"},
      {"index.html deeper down", sized("static", {{"dist/index.html", 1}}),
       "static sites need index.html at the top of the upload",
       "add index.html, or deploy the folder that has it (for example `ozm deploy dist`)"},
      {"node without index.html", sized("node", {{"server.js", 1}}), "", ""},
      {"100 static files", manyFiles("static", 100), "", ""},
      {"101 static files", manyFiles("static", 101),
       "too many files: 101 (a static app can have 100)", kTooMany},
      {"101 node files", manyFiles("node", 101), "", ""},
      {"301 python files", manyFiles("python", 301),
       "too many files: 301 (a python app can have 300)", kTooMany},
      {"exactly the byte limit", sized("static", {{"index.html", 10485760}}), "", ""},
      {"one byte over", sized("static", {{"index.html", 10485761}}),
       "upload is 10.0 MB, over the 10.0 MB per app limit",
       "largest: index.html 10.0 MB. Shrink images or add files to .ozmignore"},
      {"five largest, largest first",
       sized("node", {{"a.png", 100},
                      {"b.png", 3 << 20},
                      {"c.png", 2 << 20},
                      {"d.png", 4 << 20},
                      {"e.png", 1 << 20},
                      {"f.png", 2 << 20}}),
       "upload is 12.0 MB, over the 10.0 MB per app limit",
       "largest: d.png 4.0 MB, b.png 3.0 MB, c.png 2.0 MB, f.png 2.0 MB, e.png 1.0 MB. Shrink "
       "images or add files to .ozmignore"},
  };
  for (const auto& c : cases) {
    // A default HostingLimits supplies the numbers in the messages: 100 files for static, 300 for
    // python and 10 MB per app.
    Err e = ozmCheckLimits(c.b, HostingLimits{});
    if (c.msg.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e->msg;
      // A passing case has no error, so the checks below would have nothing to read.
      continue;
    }
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->msg, c.msg) << c.name;
    EXPECT_EQ(e->hint, c.hint) << c.name;
    EXPECT_EQ(e->code, 2) << c.name;
  }
}

}  // namespace
}  // namespace ozcli
