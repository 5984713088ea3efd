// The work folder: paths that try to leave it, links planted in it, uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/files.h"
#include "cli/encoding.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using ozmd::agent::FileFail;
using ozmd::agent::WorkDir;

// Reads to the end and keeps zero bytes, since the count is passed to append. A read error ends
// the loop like the end of the file; the size check in open() would then show the shortfall. The
// descriptor stays the caller's.
std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read right after.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(WorkPathParts, CleansOrRefuses) {
  struct Case {
    std::string typed;
    int status;
    std::vector<std::string> parts;
  } cases[] = {
      {"docs/a.md", 0, {"docs", "a.md"}},
      {"docs//./a.md", 0, {"docs", "a.md"}},
      {"/data/work/docs/a.md", 0, {"docs", "a.md"}},
      {"/data/work", 0, {}},
      {"", 0, {}},
      {"..", 400, {}},
      {"docs/../../etc/passwd", 400, {}},
      {"docs/..", 400, {}},
      {"/etc/passwd", 400, {}},
      {"/data/workshop/x", 400, {}},
      {std::string("a\0b", 3), 400, {}},
  };
  // "docs/.." is refused although it would end in the folder itself: the ".." counts, not where it
  // leads. "/data/workshop/x" shares only letters with "/data/work", so the prefix has to end at a
  // whole part.
  for (const auto& c : cases) {
    std::vector<std::string> parts;
    FileFail f = ozmd::agent::workPathParts(c.typed, parts);
    EXPECT_EQ(f.status, c.status) << c.typed;
    // The parts are compared only for accepted paths; what a refusal leaves in them is not fixed
    // here.
    if (c.status == 0) {
      EXPECT_EQ(parts, c.parts) << c.typed;
    }
  }
}

// Lays out data/work with docs/a.md inside it, and secret.txt two levels above as the file that
// must not be reached.
class Work : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "data" / "work";
    outside_ = tmp_.path() / "secret.txt";
    writeFile(outside_, "outside");
    // A FileFail is true when something failed, so ASSERT_FALSE means success here and in the
    // tests below.
    ASSERT_FALSE(work().ensure());
    fs::create_directories(root_ / "docs");
    writeFile(root_ / "docs" / "a.md", "hello");
  }
  // A new object per call, so what a later call finds has to come from the disk.
  WorkDir work() const { return WorkDir(root_); }
  FileFail open(const std::string& typed, std::string& content) {
    ozmd::agent::Fd fd;
    // Starts at an impossible size, so a success that forgets to report the size fails the
    // comparison below.
    int64_t size = -1;
    FileFail f = work().openFile(typed, fd, size);
    if (!f) {
      content = readFd(fd.get());
      EXPECT_EQ(size, static_cast<int64_t>(content.size()));
    }
    return f;
  }

  testing_support::TempDir tmp_;
  fs::path root_, outside_;
};

TEST_F(Work, LinksAndTraversalNeverLeaveTheFolder) {
  fs::create_symlink(outside_, root_ / "link.txt");
  // Through this link, "up/secret.txt" names the real outside file, so a lookup that followed it
  // would succeed.
  fs::create_symlink(tmp_.path(), root_ / "up");
  fs::create_symlink("docs", root_ / "inner");  // even a link that stays inside
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  fs::create_directories(root_ / "folder");
  struct Case {
    std::string typed;
    int status;
  } cases[] = {
      {"docs/a.md", 0},         {"link.txt", 404},      {"up/secret.txt", 404},
      {"inner/a.md", 404},      {"../secret.txt", 400}, {"docs/../../secret.txt", 400},
      {outside_.string(), 400}, {"pipe", 404},          {"folder", 404},
      {"missing", 404},         {"docs/a.md/x", 404},   {"", 400},
  };
  // A path that leaves by its spelling gets 400, and one that meets a link, pipe or folder gets
  // 404. The pipe has no writer, so a plain blocking open would hang there. An empty path is valid
  // for workPathParts but names no file, hence 400.
  for (const auto& c : cases) {
    std::string content;
    FileFail f = open(c.typed, content);
    EXPECT_EQ(f.status, c.status) << c.typed << ": " << f.message;
    if (!f) {
      EXPECT_EQ(content, "hello");
    }
    EXPECT_EQ(content.find("outside"), std::string::npos) << c.typed;
  }
}

TEST_F(Work, AFolderIsListedWithoutFollowingAnyLink) {
  fs::create_symlink(tmp_.path(), root_ / "up");
  writeFile(root_ / "b.txt", "12345");
  writeFile(root_ / "odd\tname\n", "");
  ::mkfifo((root_ / "pipe").c_str(), 0600);
  std::vector<WorkDir::Entry> entries;
  // Set to true so that list() has to clear it itself.
  bool cut = true;
  ASSERT_FALSE(work().list("", entries, cut));
  EXPECT_FALSE(cut);
  std::vector<std::string> seen;
  for (const auto& e : entries)
    seen.push_back(e.name + " " + e.type + " " + std::to_string(e.bytes));
  // The order counts: entries come sorted by name. Only files report a size, and the link to a
  // folder is "other", not "dir".
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt file 5", "docs dir 0", "odd\tname\n file 0",
                                            "pipe other 0", "up other 0"}));
  // "/data/work" stands for the folder wherever root_ really is. The vector still holds five
  // entries, so a size of 1 shows that list() replaces them.
  ASSERT_FALSE(work().list("/data/work/docs", entries, cut));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.md");
  struct Case {
    std::string typed;
    int status;
  } refused[] = {{"up", 404}, {"../", 400}, {"b.txt", 404}, {"missing", 404}};
  for (const auto& c : refused) {
    EXPECT_EQ(work().list(c.typed, entries, cut).status, c.status) << c.typed;
  }
  // An agent that never ran anything has an empty folder, not a missing one.
  EXPECT_FALSE(WorkDir(tmp_.path() / "never").list("", entries, cut));
  EXPECT_TRUE(entries.empty());
}

TEST_F(Work, UploadLandsWholeAndRefusesBadNamesAndSizes) {
  // The length is given because the literal begins with a zero byte, where the string would
  // otherwise end.
  std::string binary("\x00\x01\xff\xfe\r\n\x1a", 7);
  ozmd::agent::Uploaded up;
  ASSERT_FALSE(work().upload("b.bin", binary, up));
  // The reported path starts with "work/", while openFile takes it from inside the folder, as
  // "uploads/b.bin".
  EXPECT_EQ(up.path, "work/uploads/b.bin");
  EXPECT_EQ(up.bytes, 7);
  std::string content;
  ASSERT_FALSE(open("uploads/b.bin", content));
  EXPECT_EQ(content, binary);
  // A second upload of the same name replaces it, and leaves no temporary file.
  ASSERT_FALSE(work().upload("b.bin", "new", up));
  ASSERT_FALSE(open("uploads/b.bin", content));
  EXPECT_EQ(content, "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "uploads"), fs::directory_iterator()), 1);

  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../x", "a/b", std::string("a\0b", 3)}) {
    EXPECT_EQ(work().upload(name, "x", up).status, 400) << name;
  }
  // One byte over the limit is refused, and exactly the limit is accepted.
  EXPECT_EQ(work().upload("big", std::string(ozmd::kMaxUploadBytes + 1, 'x'), up).status, 413);
  EXPECT_FALSE(work().upload("edge", std::string(ozmd::kMaxUploadBytes, 'x'), up));
}

TEST_F(Work, UploadIntoAPlantedLinkIsRefused) {
  // The link leads to the directory that holds secret.txt, so an upload of that name would
  // overwrite the outside file if the link were followed.
  fs::create_symlink(tmp_.path(), root_ / "uploads");
  ozmd::agent::Uploaded up;
  FileFail f = work().upload("secret.txt", "overwritten", up);
  EXPECT_EQ(f.status, 409) << "the owner's to fix, not the service's";
  std::ifstream in(outside_);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "outside");
}

TEST_F(Work, UploadBodies) {
  ozmd::agent::Uploaded up;
  using J = ozcli::json;
  EXPECT_FALSE(work().uploadJSON(J{{"name", "n.txt"}, {"data", ozcli::base64Encode("hi")}}, up));
  // Counts the decoded bytes: "hi" is 2, though its base64 form "aGk=" is 4 characters.
  EXPECT_EQ(up.bytes, 2);
  struct Case {
    J body;
    int status;
  } cases[] = {
      {J::object(), 400},
      {J{{"name", "n.txt"}}, 400},
      {J{{"name", 3}, {"data", "aGk="}}, 400},
      {J{{"name", "n.txt"}, {"data", "not base64!"}}, 400},
      {J{{"name", "n.txt"}, {"data", std::string((ozmd::kMaxUploadBytes / 3 + 2) * 4, 'A')}}, 413},
  };
  // The last body is well-formed base64 that decodes to at least 4 bytes over the limit, so its
  // size is what gets it refused. With a limit of 10 it would be (3 + 2) * 4 = 20 characters, or
  // 15 bytes.
  for (const auto& c : cases) EXPECT_EQ(work().uploadJSON(c.body, up).status, c.status) << c.body;
}

}  // namespace
