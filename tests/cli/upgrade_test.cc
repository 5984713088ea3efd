// `ozm upgrade` and install.sh against a download folder written by scripts/release.sh
// and served from a local peer_. The program under test is a copy of the built one, so
// that it may replace itself.
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli.h"
#include "cli/encoding.h"
#include "cli/text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliTest;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

// Checks how the program replaces itself and how install.sh installs it, with each build coming
// from a release folder on disk. SetUp places a copy of the program in the test's home, publish()
// fills the release folder through the real release script, and a peer serves whatever the folder
// holds at that moment. Tests therefore change what is on offer by publishing again or by
// rewriting single files between runs. A run is judged by its exit code, its output and the bytes
// of the program and of the ".old" and ".new" files next to it.
constexpr size_t kBuildLimit = 64u << 20;

// Standard error from the failure report on, past the progress remarks.
std::string failure(const RunResult& r) {
  // Without a report the result is empty, so a starts_with check fails normally, where substr()
  // with npos would throw.
  size_t at = r.err.find("error: ");
  return at == std::string::npos ? "" : r.err.substr(at);
}

// The mask keeps the setuid, setgid and sticky bits too, so comparing with 0755 also rules those
// out. A file that cannot be examined gives 0, which matches no expected mode.
unsigned modeOf(const fs::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A program that runs like the built one but has another digest: a newer build
// without rebuilding.
std::string variant(const std::string& program, const std::string& tag) {
  // The text goes after the program's last byte, so the code stays the same while each tag gives
  // other bytes and so another digest.
  return program + "\n#build " + tag + "\n";
}

class Upgrade : public CliTest {
 protected:
  void SetUp() override {
    serve(peer_);
    original = readFile(testing_support::ozmBinary());
    // A sanitizer build of the program is larger than any build may be; the release
    // build runs these tests.
    if (original.size() > kBuildLimit) GTEST_SKIP() << "this build is over the build size limit";
    fs::create_directories(cli_.home() / "bin");
    writeFile(program(), original);
    // The copy is started directly by the tests, so it needs its execute bits.
    fs::permissions(program(), fs::perms(0755));
    publish(original);
    for (const auto& e : fs::directory_iterator(release)) {
      std::string n = e.path().filename().string();
      // The release script chooses the file name, so it is read back from the folder. The prefix
      // with its hyphen leaves out install.sh and SHA256SUMS.
      if (n.starts_with("ozm-")) name = n;
    }
    // With an empty name, served() would point at the release folder itself instead of a build.
    ASSERT_FALSE(name.empty());
  }

  // The download folder, served by a peer.
  void serve(testing_support::FakePeer& peer) {
    // Files are looked up at each request, so a test can publish again or delete a file without
    // registering a new handler.
    peer.on("GET", "/*", [this](const PeerRequest& r, PeerAnswer& a) {
      // The leading slash has to go: joining an absolute path would discard the release folder and
      // look at the root of the file system.
      fs::path file = release / r.path.substr(1);
      if (r.path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        a.status = 404;
        a.body = "404 page not found";
        return;
      }
      a.contentType = "application/octet-stream";
      a.body = readFile(file);
    });
  }

  // The program as the upgrade reports it: symbolic links in the temporary folder
  // resolved.
  fs::path program() const { return cli_.home() / "bin" / "ozm"; }
  // canonical() throws when the file does not exist, so this may be called only while the program
  // is in place.
  std::string shownPath() const { return fs::canonical(program()).string(); }
  // The ending is added to the whole name, so ".new" gives "ozm.new" in the same folder.
  fs::path sidecar(const char* ext) const { return program().string() + ext; }
  fs::path served() const { return release / name; }

  static testing_support::RunOptions glibcOption() {
    testing_support::RunOptions opt;
    opt.env["OZM_RELEASE_GLIBC"] = gnu_get_libc_version();
    return opt;
  }

  // Publishes program bytes the way a release does.
  void publish(const std::string& bytes) {
    TempDir build;
    writeFile(build / "ozm", bytes);
    fs::permissions(build / "ozm", fs::perms(0755));
    // A build of this host is published, for this host's C library.
    RunResult r = testing_support::run({"sh", std::string(OZM_SOURCE_DIR) + "/scripts/release.sh",
                                        release.string(), build.path().string()},
                                       glibcOption());
    ASSERT_EQ(r.code, 0) << r.err;
  }

  RunResult upgrade(const std::vector<std::string>& args, const fs::path& via = {},
                    const std::string& base = "") {
    std::vector<std::string> all{"upgrade"};
    all.insert(all.end(), args.begin(), args.end());
    // An empty "via" starts the program by its own path, and an empty "base" means the peer. That
    // default ends in a slash, yet the messages expected have a single slash before the file name,
    // so the program must not double it. The token is set in every run so that a leaked one would
    // show up in the peer's requests.
    return run(via.empty() ? program() : via, all,
               {.env = {{"OZM_CLI_BASE", base.empty() ? peer_.url() + "/" : base},
                        {"OZM_TOKEN", "tok-never-sent"}}});
  }

  // Nothing local changed: the program, no ".new", the ".old" from before.
  void expectUntouched(const std::string& program_bytes, const std::string& old) {
    EXPECT_EQ(readFile(program()), program_bytes);
    EXPECT_FALSE(fs::exists(sidecar(".new")));
    EXPECT_EQ(readFile(sidecar(".old")), old);
  }

  // The base class is constructed before these members, so cli_ can already be used here.
  fs::path release = cli_.home() / "release";
  std::string original;
  std::string name;
};

TEST_F(Upgrade, UpToDateComesBeforeDryRun) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--dry-run"}}) {
    RunResult r = upgrade(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Already up to date.\n");
    EXPECT_EQ(r.err, "");
  }
  // The digest in SHA256SUMS settles the question, so the build itself must not be fetched.
  EXPECT_EQ(peer_.requests("GET", "/" + name).size(), 0u);
  EXPECT_FALSE(fs::exists(sidecar(".old")));
}

TEST_F(Upgrade, DryRunChangesNothing) {
  publish(variant(original, "next"));
  RunResult r = upgrade({"--dry-run"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "A new version is available: run `ozm upgrade`.\n");
  EXPECT_EQ(readFile(program()), original);
  EXPECT_FALSE(fs::exists(sidecar(".new")));
  EXPECT_FALSE(fs::exists(sidecar(".old")));
  // Even with a newer build on offer, a dry run stops after the checksum list.
  EXPECT_EQ(peer_.requests("GET", "/" + name).size(), 0u);
}

TEST_F(Upgrade, ReplacesTheProgramAndKeepsThePreviousOne) {
  std::string first = variant(original, "1");
  publish(first);
  // Started through a link: the file it points to is replaced, the link stays.
  fs::path link = cli_.home() / "bin" / "ozm-link";
  // The target is relative and is resolved from the link's own folder, so it means the program
  // next to it.
  fs::create_symlink("ozm", link);
  RunResult r = upgrade({}, link);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Upgraded " + shownPath() + ". Run `ozm version` to check.\n");
  EXPECT_EQ(r.err, "Downloading " + peer_.url() + "/" + name + "...\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(program()), first);
  // An HTTP download carries no file mode, so the upgrade has to make the new file executable
  // itself.
  EXPECT_EQ(modeOf(program()), 0755u);
  EXPECT_EQ(readFile(sidecar(".old")), original);
  EXPECT_FALSE(fs::exists(sidecar(".new")));
  RunResult v = run(program(), {"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "ozm 0.1.0\n");

  // The upgraded program upgrades itself again; the older ".old" gives way.
  std::string second = variant(original, "2");
  publish(second);
  r = upgrade({});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(program()), second);
  // Only one step back is kept: after the second upgrade ".old" holds the first variant and the
  // original is gone.
  EXPECT_EQ(readFile(sidecar(".old")), first);

  r = upgrade({});
  EXPECT_EQ(r.out, "Already up to date.\n");
  // A run that finds nothing new must not touch ".old", or the way back to the first variant would
  // be lost.
  EXPECT_EQ(readFile(sidecar(".old")), first);

  // Downloads carry neither the program's identity nor its token.
  for (const auto& req : peer_.requests()) {
    // Every upgrade above ran with OZM_TOKEN set, so this shows that the token stays out of the
    // requests.
    EXPECT_FALSE(req.hasHeader("Authorization")) << req.path;
    EXPECT_NE(req.header("User-Agent"), "ozm-cli/0.1.0") << req.path;
  }
}

TEST_F(Upgrade, ABuildThatDoesNotMatchReplacesNothing) {
  std::string next = variant(original, "next");
  // One byte over the limit: 67108865 bytes against 67108864.
  std::string oversize(kBuildLimit + 1, 'x');
  struct Case {
    const char* what;
    std::string listed;  // what SHA256SUMS vouches for
    std::string sent;    // what the download delivers
    // Empty stands for the same bytes as sent, which the loop fills in. Only the oversize case
    // differs: list and download agree there, but reading stops at the limit, so the digest
    // reported is that of the first 67108864 bytes.
    std::string read;    // what the program gets to see of it
  } cases[] = {
      {"one flipped byte", next,
       [&] {
         std::string s = next;
         s[s.size() / 2] ^= 0x01;
         return s;
       }(),
       ""},
      {"cut short", next, next.substr(0, next.size() / 2), ""},
      {"beyond the size limit", oversize, oversize, oversize.substr(0, kBuildLimit)},
  };
  // An existing ".old" is planted so that a failed upgrade that overwrites or removes it is
  // noticed.
  writeFile(sidecar(".old"), "previous");
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.read.empty()) c.read = c.sent;
    // The list is written by hand because publish() would make it agree with the build.
    writeFile(release / "SHA256SUMS", ozcli::sha256Hex(c.listed) + "  " + name + "\n");
    writeFile(served(), c.sent);
    RunResult r = upgrade({});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(
        r.err.find("error: checksum mismatch: got " + ozcli::sha256Hex(c.read) + ", want " +
                   ozcli::sha256Hex(c.listed) + "\nhint: nothing was replaced; try again later\n"),
        std::string::npos)
        << r.err;
    expectUntouched(original, "previous");
  }
}

TEST_F(Upgrade, ReadsTheChecksumList) {
  std::string mine = ozcli::sha256Hex(original);
  std::string other = ozcli::sha256Hex("other");
  struct Case {
    const char* what;
    std::string sums;
    // The code is 0 when some line names this build, whether or not its digest is ours, and 4 when
    // none does. A name may carry one "*" for binary mode, so "**" before it makes it another
    // name.
    int code;
    std::string out;
  } cases[] = {
      {"upper-case digest", ozcli::asciiUpper(mine) + "  " + name + "\n", 0,
       "Already up to date.\n"},
      {"binary-mode name", mine + " *" + name + "\n", 0, "Already up to date.\n"},
      {"tabs and CRLF", mine + "\t" + name + "\r\n", 0, "Already up to date.\n"},
      {"later line wins", other + "  " + name + "\n" + mine + "  " + name + "\n", 0,
       "Already up to date.\n"},
      {"later line wins over ours", mine + "  " + name + "\n" + other + "  " + name, 0,
       "A new version is available: run `ozm upgrade`.\n"},
      {"other names only", mine + "  " + name + ".exe\n" + mine + "  **" + name + "\n", 4, ""},
      {"three fields", mine + "  " + name + " extra\n", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(release / "SHA256SUMS", c.sums);
    // A dry run leaves the program unchanged, so a case that reports a new version does not affect
    // the next one.
    RunResult r = upgrade({"--dry-run"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.code == 4) {
      EXPECT_EQ(r.err, "error: no checksum for " + name +
                           " in SHA256SUMS\nhint: no build for this system yet\n");
    }
  }
}

TEST_F(Upgrade, FailuresLeaveTheProgramAlone) {
  // A trusted base that sends the download on to a place it could not name itself.
  peer_.on("GET", "/moved/*", [](const PeerRequest& r, PeerAnswer& a) {
    a.status = 302;
    // The seven characters of "/moved/" are cut off, so "/moved/SHA256SUMS" is sent on as
    // "SHA256SUMS" at the other host. Names under .invalid are reserved and do not resolve, so no
    // outside server can take part.
    a.headers = {{"Location", "http://get.ozm.invalid/" + r.path.substr(7)}};
  });
  std::string next = variant(original, "next");
  std::string url = peer_.url();
  // A port that was just found free, so that connecting to it is refused.
  std::string port = std::to_string(testing_support::freePort());
  const std::string refused = "\nhint: use an https:// address in OZM_CLI_BASE\n";
  // The last case begins like a loopback address but is a different host name, so the program has
  // to compare the whole host and not just its start.
  struct Case {
    const char* what;
    std::string base;                 // empty: the peer
    std::vector<std::string> remove;  // from the download folder
    // Some texts stop after "no build for " because the rest depends on the system the tests run
    // on.
    std::string err;                  // standard error from the report on, or its start
  } cases[] = {
      {"no checksum list",
       "",
       {"SHA256SUMS"},
       "error: HTTP 404 for " + url + "/SHA256SUMS\nhint: no build for "},
      {"no build", "", {name}, "error: HTTP 404 for " + url + "/" + name + "\nhint: no build for "},
      {"nobody listening",
       "http://127.0.0.1:" + port,
       {},
       "error: cannot reach 127.0.0.1:" + port +
           ": connection refused\nhint: check your connection\n"},
      {"plain HTTP elsewhere",
       "http://get.ozm.invalid/",
       {},
       "error: refusing to download ozm over plain HTTP from http://get.ozm.invalid" + refused},
      {"redirected to plain HTTP elsewhere",
       url + "/moved",
       {},
       "error: refusing to download ozm over plain HTTP from "
       "http://get.ozm.invalid/SHA256SUMS (a redirect)\nhint: use an https:// address in "
       "OZM_CLI_BASE whose server does not send you to plain HTTP\n"},
      {"loopback look-alike",
       "http://127.0.0.1.ozm.invalid",
       {},
       "error: refusing to download ozm over plain HTTP from http://127.0.0.1.ozm.invalid" +
           refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Published anew for each case, since an earlier one may have deleted the list or the build.
    publish(next);
    for (const auto& f : c.remove) fs::remove(release / f);
    RunResult r = upgrade({}, {}, c.base);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(failure(r).starts_with(c.err)) << r.err;
    EXPECT_EQ(readFile(program()), original);
    EXPECT_FALSE(fs::exists(sidecar(".new")));
    // These failures come before the program is put aside, so there is no ".old" either.
    EXPECT_FALSE(fs::exists(sidecar(".old")));
  }
}

TEST_F(Upgrade, RedirectsWithinTheRuleAreFollowed) {
  peer_.on("GET", "/hop/*", [this](const PeerRequest& r, PeerAnswer& a) {
    a.status = 302;
    // Only "/hop" is cut off, so "/hop/SHA256SUMS" becomes "/SHA256SUMS" on the same peer under
    // the name localhost. Plain HTTP is accepted there because the target is still this machine.
    a.headers = {{"Location", peer_.url("localhost") + r.path.substr(4)}};
  });
  publish(variant(original, "next"));
  RunResult r = upgrade({"--dry-run"}, {}, peer_.url() + "/hop");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "A new version is available: run `ozm upgrade`.\n");
}

TEST_F(Upgrade, CannotWriteTheNewFile) {
  publish(variant(original, "next"));
  // A directory that is not empty stands where the new file should go. Opening it for writing
  // fails even for root, whom a read-only folder would not stop.
  fs::create_directories(sidecar(".new") / "in-the-way");
  RunResult r = upgrade({});
  EXPECT_EQ(r.code, 1);
  std::string start = "error: cannot write next to " + shownPath() + ": ";
  EXPECT_TRUE(failure(r).starts_with(start)) << r.err;
  EXPECT_NE(r.err.find("\nhint: run with permission to write there (or reinstall: "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readFile(program()), original);
  // Writing the new file comes before moving the old program, so a failure here leaves no ".old".
  EXPECT_FALSE(fs::exists(sidecar(".old")));
}

TEST_F(Upgrade, JsonPrintsOnlyTheResult) {
  std::string next = variant(original, "next");
  publish(next);
  std::string path = shownPath();
  // The order matters: the dry run leaves the new build pending, the second run installs it, and
  // the third then finds nothing to do.
  struct Case {
    std::vector<std::string> args;
    nlohmann::json want;
  } cases[] = {
      {{"--dry-run", "--json"},
       {{"available", true}, {"ok", true}, {"path", path}, {"updated", false}}},
      {{"--json"},
       {{"ok", true}, {"path", path}, {"sha256", ozcli::sha256Hex(next)}, {"updated", true}}},
      {{"--json"}, {{"ok", true}, {"path", path}, {"updated", false}}},
  };
  for (const auto& c : cases) {
    RunResult r = upgrade(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The second case does download, so this also shows that --json silences the "Downloading"
    // remark.
    EXPECT_EQ(r.err, "");
    // The comparison is exact to the byte: nlohmann::json sorts its keys, so the program must
    // print them in alphabetical order with two blanks of indentation.
    EXPECT_EQ(r.out, c.want.dump(2) + "\n");
  }

  fs::remove(release / "SHA256SUMS");
  RunResult r = upgrade({"--json"});
  EXPECT_EQ(r.code, 1);
  // With --json a failure is reported on standard output as well, and its "exit" field repeats the
  // exit code of the process.
  EXPECT_EQ(r.err, "");
  nlohmann::json e = nlohmann::json::parse(r.out);
  EXPECT_EQ(e["exit"], 1);
  EXPECT_EQ(e["ok"], false);
  EXPECT_TRUE(e["hint"].get<std::string>().starts_with("no build for ")) << r.out;
}

// install.sh from the same download folder, into a private prefix.
class UpgradeInstallScript : public Upgrade {
 protected:
  // Runs the copy of the script in the release folder. The prefix is apart from the program that
  // SetUp put in place, so that one cannot be mistaken for an installed file.
  RunResult install() {
    return run("bash", {(release / "install.sh").string()},
               {.env = {{"OZM_CLI_BASE", peer_.url()},
                        {"OZM_INSTALL_DIR", (cli_.home() / "prefix" / "bin").string()}}});
  }
  fs::path installed(const char* n) const { return cli_.home() / "prefix" / "bin" / n; }
};

TEST_F(UpgradeInstallScript, InstallsBothNames) {
  RunResult r = install();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(installed("ozm")), original);
  EXPECT_EQ(modeOf(installed("ozm")), 0755u);
  for (const char* n : {"ozm", "zorbu"}) {
    RunResult v = run(installed(n), {"version"});
    // Both names run the same version, but each prints the name it was started by: "ozm 0.1.0" and
    // "zorbu 0.1.0".
    EXPECT_EQ(v.out, std::string(n) + " 0.1.0\n");
  }
}

TEST_F(UpgradeInstallScript, TrustsTheCertificatesOfSslCertFile) {
  testing_support::FakePeer tls(testing_support::FakePeer::Scheme::Https);
  serve(tls);
  auto installOverTls = [&](std::optional<std::string> caFile) {
    return run("bash", {(release / "install.sh").string()},
               {.env = {{"OZM_CLI_BASE", tls.url()},
                        {"OZM_INSTALL_DIR", (cli_.home() / "prefix" / "bin").string()},
                        {"SSL_CERT_FILE", caFile}}});
  };
  // The run without the certificate file comes first and must fail; otherwise the later success
  // would not show that the file made the difference.
  RunResult refused = installOverTls(std::nullopt);
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("install.sh: cannot download " + tls.url() + "/SHA256SUMS"),
            std::string::npos)
      << refused.err;
  // Nothing is installed yet, so the file compared at the end must come from the second run.
  EXPECT_FALSE(fs::exists(installed("ozm")));

  RunResult r = installOverTls(tls.caFile().string());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readFile(installed("ozm")), original);
}

TEST_F(UpgradeInstallScript, RefusesWhatItCannotCheck) {
  struct Case {
    const char* what;
    std::string sums;  // empty: as released
    std::string err;
  } cases[] = {
      {"mismatching digest", "", "checksum mismatch"},
      {"not listed", ozcli::sha256Hex(original) + "  ozm-plan9-mips\n", "no build for "},
  };
  std::string tampered = original;
  // One flipped bit keeps the size the same, so only the digest can tell the two builds apart.
  tampered[tampered.size() / 3] ^= 0x01;
  writeFile(served(), tampered);
  // The first case needs the list as released and the second overwrites it, so they cannot change
  // places.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.sums.empty()) writeFile(release / "SHA256SUMS", c.sums);
    RunResult r = install();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(installed("ozm")));
    // The second name is checked too, so that a refused install leaves neither of them behind.
    EXPECT_FALSE(fs::exists(installed("zorbu")));
  }
}

// A Linux build that asks for a newer C library than the release promises is not
// published: here the line is put below what any program of this host needs.
TEST(ReleaseScript, RefusesABuildForANewerCLibrary) {
  if (!OZM_PORTABLE) GTEST_SKIP() << "a sanitizer build needs more than the C library";
  TempDir build, release;
  fs::copy_file(fs::path(OZM_BUILD_DIR) / "ozm", build.path() / "ozm");
  testing_support::RunOptions opt;
  opt.env["OZM_RELEASE_GLIBC"] = "2.0";
  RunResult r = testing_support::run({"sh", std::string(OZM_SOURCE_DIR) + "/scripts/release.sh",
                                      release.path().string(), build.path().string()},
                                     opt);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("needs glibc 2."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", newer than 2.0"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(release.path() / "SHA256SUMS"));
}

}  // namespace
