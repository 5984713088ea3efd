// What the program needs from the system: libcurl only for requests, and to start, no
// library beyond the C library's own.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli.h"
#include "process.h"

namespace {

using testing_support::Call;
using testing_support::CliTest;
using testing_support::ozmBinary;
using testing_support::readFile;
using testing_support::RunResult;

using WithoutCurl = CliTest;

// Every run under a loader that finds no libcurl.
Call withoutCurl(Call c = {}) {
  // The dynamic loader loads the library named in LD_AUDIT into the program before its own
  // dependencies and lets it take part in library searches. The Call is a copy, so the caller's
  // own settings stay as they were.
  c.env["LD_AUDIT"] = OZM_HIDE_CURL;
  return c;
}

// Compared with stderr as a whole, so a change to any word of the message or hint must be made
// here too. The JSON test repeats the first line without its "error: " prefix.
const char kLoadError[] =
    "error: cannot load the HTTP library libcurl.so.4: cannot open shared object file: No such "
    "file or directory\n"
    "hint: install libcurl 4 with OpenSSL (Debian and Ubuntu: apt install libcurl4; Fedora: dnf "
    "install libcurl; Arch: pacman -S curl), then run the command again\n";

TEST_F(WithoutCurl, RunsWhatMakesNoRequest) {
  RunResult v = ozm({"version"}, withoutCurl());
  EXPECT_EQ(v.code, 0) << v.err;
  EXPECT_EQ(v.out, "ozm 0.1.0\n");

  // A usage error is found before libcurl is needed, so it keeps its own message and exit code 2.
  RunResult u = ozm({"deploy", "--bogus"}, withoutCurl());
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(u.err.find("error: unknown flag --bogus\n"), std::string::npos) << u.err;

  RunResult h = zorbu({"help", "login"}, withoutCurl());
  EXPECT_EQ(h.code, 0) << h.err;
  EXPECT_EQ(h.out.rfind("zorbu login ", 0), 0u) << h.out;
}

TEST_F(WithoutCurl, RequestFailsWithTheReasonAndAHint) {
  // The app and token come from the environment, so status gets as far as making its request
  // without a linked folder. Both runs below share this Call.
  Call c = withoutCurl();
  c.env["OZM_APP"] = "shop";
  c.env["OZM_TOKEN"] = "t0k3n-never-printed";
  canary("t0k3n-never-printed");
  RunResult r = ozm({"status"}, c);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kLoadError);
  EXPECT_TRUE(peer_.requests().empty());

  // The same failure as one JSON object for a program that drives this one.
  RunResult j = ozm({"status", "--json"}, c);
  // With --json the error goes to stdout, and its "exit" field repeats the process's exit code.
  EXPECT_EQ(j.code, 1);
  auto doc = nlohmann::json::parse(j.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << j.out;
  EXPECT_EQ(doc["error"],
            "cannot load the HTTP library libcurl.so.4: cannot open shared object "
            "file: No such file or directory");
  EXPECT_EQ(doc["exit"], 1);

  // And a request works again once libcurl is there.
  peer_.answer("GET", "/v0.1/apps/shop", 200, R"({"app_id":"shop","status":"running"})");
  // A fresh Call without LD_AUDIT, with the same app and token, so libcurl is the only difference
  // from the failing runs.
  RunResult ok =
      ozm({"status"}, {.env = {{"OZM_APP", "shop"}, {"OZM_TOKEN", "t0k3n-never-printed"}}});
  EXPECT_EQ(ok.code, 0) << ok.err;
}

// The names in an ELF file's DT_NEEDED entries.
std::vector<std::string> neededLibraries(const std::string& file) {
  // Stays empty for a file that is too short, is not 64-bit ELF or has section headers past its
  // end.
  std::vector<std::string> out;
  // Compares len with what is left after off, since off + len could wrap around. With 100 bytes,
  // off 90 and len 20, 20 is more than the 10 left, so the read is refused.
  auto at = [&](size_t off, size_t len) { return off <= file.size() && len <= file.size() - off; };
  Elf64_Ehdr eh;
  if (!at(0, sizeof eh)) return out;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return out;
  // All headers are read first, because a dynamic section refers to its string table by index and
  // that table may come later in the file.
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    size_t off = eh.e_shoff + i * eh.e_shentsize;
    if (!at(off, sizeof(Elf64_Shdr))) return out;
    std::memcpy(&sections[i], file.data() + off, sizeof(Elf64_Shdr));
  }
  for (const Elf64_Shdr& dyn : sections) {
    if (dyn.sh_type != SHT_DYNAMIC || dyn.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strs = sections[dyn.sh_link];
    for (size_t off = dyn.sh_offset; off + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
         off += sizeof(Elf64_Dyn)) {
      if (!at(off, sizeof(Elf64_Dyn))) break;
      Elf64_Dyn d;
      std::memcpy(&d, file.data() + off, sizeof d);
      // DT_NULL ends the list; entries after it are padding.
      if (d.d_tag == DT_NULL) break;
      // The entry holds an offset into the string table: a table at 1000 and a value of 27 put the
      // name at 1027. The string's own terminator stops a name that runs to the end of the file.
      size_t name = strs.sh_offset + d.d_un.d_val;
      if (d.d_tag == DT_NEEDED && at(name, 1)) out.emplace_back(file.c_str() + name);
    }
  }
  return out;
}

TEST(Portable, NeedsOnlyTheCLibrary) {
  if (!OZM_PORTABLE) GTEST_SKIP() << "a sanitizer build links the shared C++ runtime";
  std::vector<std::string> needed = neededLibraries(readFile(ozmBinary()));
  // Without this, a file that could not be parsed would give an empty list and the loop below
  // would pass without checking anything.
  ASSERT_FALSE(needed.empty()) << "no dynamic section read";
  const std::set<std::string> libc = {"libc.so.6",       "libm.so.6",  "ld-linux-x86-64.so.2",
                                      "libpthread.so.0", "libdl.so.2", "librt.so.1"};
  // A library that is loaded only at run time has no DT_NEEDED entry, so libcurl can be used for
  // requests and still not appear here.
  for (const std::string& lib : needed) EXPECT_TRUE(libc.count(lib)) << lib << " is needed";
}

}  // namespace
