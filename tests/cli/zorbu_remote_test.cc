// The agent client's sh and get commands against a fake agent: the remote exit code as
// the process status, the command line as sent, downloads to files and to stdout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/encoding.h"
#include "zorbu_cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Call;
using testing_support::PeerAnswer;
using testing_support::PeerRequest;
using testing_support::RunResult;
using testing_support::SignedInTest;

// Fixture for sh. The fake agent runs nothing: it returns one fixed text, whose closing "[exit:
// ...]" line is where the client reads the remote status. Each call of shellAnswers replaces the
// answer before it.
class ZorbuShell : public SignedInTest {
 protected:
  // The shell answers output and cwd, and keeps each request's body.
  void shellAnswers(std::string output, std::string cwd = "/data/work") {
    // Captured by value, because the handler runs after shellAnswers has returned and its
    // parameters are gone.
    agent_.on("POST", "/api/shell", [output, cwd](const PeerRequest&, PeerAnswer& a) {
      a.body = json({{"output", output}, {"cwd", cwd}}).dump();
    });
  }
  // Call this only after a run that sent something: back() on an empty list is undefined.
  json lastBody() { return json::parse(peer_.requests().back().body); }
};

TEST_F(ZorbuShell, RemoteExitCodeIsTheProcessStatus) {
  // 127 is a shell's code for a command it cannot find. 3 is also the client's own code for a
  // refused password, yet a remote 3 goes through unchanged; the text on stderr tells the two
  // apart.
  for (int code : {0, 3, 127}) {
    // The marker and the blank line before it are cut off, leaving output that ends in one line
    // feed.
    shellAnswers("line one\nline two\n\n[exit: exit status " + std::to_string(code) + "]\n");
    RunResult r = zorbu({"sh", "some", "command"});
    EXPECT_EQ(r.code, code);
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, code == 0 ? ""
                               : "error: the command exited with " + std::to_string(code) +
                                     "\nhint: the output above says why\n");

    r = zorbu({"sh", "--json", "some", "command"});
    EXPECT_EQ(r.code, code) << "also with --json";
    EXPECT_EQ(r.out, "{\n  \"cwd\": \"/data/work\",\n  \"exit\": " + std::to_string(code) +
                         ",\n  \"output\": \"line one\\nline two\\n\"\n}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ZorbuShell, MarkersTimeoutsAndEmptyOutput) {
  // The "(no output)" text stands for nothing and must not be printed as if the command had
  // written it.
  shellAnswers("(no output)\n[exit: exit status 0]");
  RunResult r = zorbu({"sh", "true"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  r = zorbu({"sh", "true", "--json"});
  EXPECT_EQ(json::parse(r.out)["output"], "");

  // A marker without a number gives no status to pass on: the client exits with 1 and leaves the
  // marker in the output, where it still tells of the signal.
  shellAnswers("partial\n[exit: signal: killed]");
  r = zorbu({"sh", "sleep", "99"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "partial\n[exit: signal: killed]\n");
  EXPECT_EQ(r.err, "error: the command exited with 1\nhint: the output above says why\n");

  // 124 with the timed-out text brings the hint about background work in place of the general one.
  shellAnswers("command timed out after 20s\n[exit: exit status 124]");
  r = zorbu({"sh", "sleep", "99"});
  EXPECT_EQ(r.code, 124);
  EXPECT_EQ(r.err,
            "error: the command exited with 124\nhint: commands get 20 s: start long work in the "
            "background (nohup CMD > log.txt 2>&1 &), then read log.txt\n");
}

TEST_F(ZorbuShell, CommandWordsFlagsAndTheFolder) {
  // An answer without an exit marker counts as status 0. The text form adds the missing line feed;
  // the JSON form keeps "ok" as it came.
  shellAnswers("ok", "/data/work/logs");
  struct Case {
    std::vector<std::string> args;
    std::string command, cwd;
    bool json;
  } cases[] = {
      {{"--cwd", "logs", "tail", "-n", "5", "app.log", "--json"},
       "tail -n 5 app.log",
       "logs",
       true},
      {{"ls", "--json", "--json"}, "ls", "", true},
      {{"--", "ls", "--json"}, "ls --json", "", false},
      {{"--json", "--", "ls", "-s"}, "ls -s", "", true},
      {{"grep", "-q", "--cwd=x", "f"}, "grep -q --cwd=x f", "", false},
      {{"--cwd=a", "--cwd", "b", "du -sh /data/*"}, "du -sh /data/*", "b", false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"sh"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zorbu(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // cwd goes out as an empty string when no --cwd was given. The JSON output below shows the
    // folder the agent answered, not the one asked for.
    EXPECT_EQ(lastBody(), json({{"command", c.command}, {"cwd", c.cwd}})) << c.command;
    EXPECT_EQ(r.out, c.json ? "{\n  \"cwd\": \"/data/work/logs\",\n  \"exit\": 0,\n  \"output\": "
                              "\"ok\"\n}\n"
                            : "ok\n")
        << c.command;
  }
}

TEST_F(ZorbuShell, ScriptFromStdinUpTo4000Bytes) {
  shellAnswers("done");
  std::string script;
  for (int i = 0; script.size() < 5000; ++i) script += "echo line " + std::to_string(i) + "\n";
  RunResult r = zorbu({"sh"}, Call{.input = script});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lastBody()["command"], script.substr(0, 4000));

  // Words on the command line win over piped input.
  r = zorbu({"sh", "pwd"}, Call{.input = script});
  EXPECT_EQ(lastBody()["command"], "pwd");

  size_t from = sentCount();
  for (auto input : {std::optional<std::string>(), std::optional<std::string>(" \n\t")}) {
    r = zorbu({"sh"}, Call{.input = input});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "error: give a command, e.g. zorbu sh ls -la\nhint: usage: zorbu sh COMMAND... "
              "[--cwd DIR] (more: zorbu help sh)\n");
  }
  r = zorbu({"sh", "--json", "--", " "});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(json::parse(r.out)["exit"], 2);
  EXPECT_EQ(sentCount(), from);
}

TEST_F(ZorbuShell, RefusedPasswordAndNotSignedIn) {
  shellAnswers("x");
  agent_.setPassword("other");
  RunResult r = zorbu({"sh", "ls"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: ada did not accept the password");

  // --zor before the command picks the agent; after it, it is a word of the command.
  r = zorbu({"sh", "--zor", "nobody", "ls"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: no Zorbu called nobody on this computer");
}

// Every control character but line feed and tab, C1 controls and (for raw content) bytes
// that are no UTF-8: what a file may hold, and what must not reach a terminal as is.
std::string controls() {
  // 30 bytes below 0x20, one for 0x7f and 32 two-byte sequences make 95 bytes but 63 characters.
  // U+009B, for one, becomes 0xC0 | 2 = 0xC2, then 0x80 | 0x1B = 0x9B. The zero byte is among
  // them, so the result must be handled with its length and not as a C string.
  std::string bytes;
  for (int b = 0; b < 0x20; ++b)
    if (b != '\n' && b != '\t') bytes += static_cast<char>(b);
  bytes += '\x7f';
  for (int cp = 0x80; cp < 0xA0; ++cp) {
    bytes += static_cast<char>(0xC0 | (cp >> 6));
    bytes += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return bytes;
}
// Counts the bytes that do not continue a UTF-8 sequence (10xxxxxx). That is the number of
// characters for valid UTF-8 only; for controls() it is 63.
size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}
std::string replaced(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\uFFFD";
  return s;
}

// Output goes to a pipe or file byte for byte (a copy must equal the file), and to a
// terminal with the control characters replaced.
TEST_F(ZorbuShell, OutputIsExactToAPipeAndSafeOnATerminal) {
  const std::string content = "a\tb\n" + controls() + "z";
  shellAnswers(content + "\n[exit: exit status 0]");
  RunResult r = zorbu({"sh", "cat", "data.csv"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, content + "\n");

  auto t = onTerminal({"zor", "sh", "cat", "data.csv"});
  EXPECT_EQ(t->wait(), 0);
  EXPECT_EQ(t->screen(), "a\tb\n" + replaced(characters(controls())) + "z\n");
  expectClean(t->screen());
}

class ZorbuGet : public SignedInTest {
 protected:
  // A relative LOCAL name on the command line ends up here, since the client runs in cli_.work().
  fs::path local(const std::string& name) const { return cli_.work() / name; }
};

TEST_F(ZorbuGet, SavesTheFileUnderItsNameOrTheGivenOne) {
  // The length is given because a C string would end at the first zero byte. 25 is the 24
  // characters and the literal's closing zero, so the content ends in a zero byte too.
  std::string content("bytes\0with\x1b[31m escapes\n", 25);
  agent_.on("GET", "/files/work/docs/my file#1.md", [&](const PeerRequest&, PeerAnswer& a) {
    a.contentType = "application/octet-stream";
    a.body = content;
  });
  fs::create_directories(cli_.work());
  // The runs in this test name the same remote file in three ways, as /data/work/docs/...,
  // docs/... and work/docs/..., and each must reach the one route. The # has to go out as %23, as
  // it would otherwise start a fragment and cut the path short.
  RunResult r = zorbu({"get", "/data/work/docs/my file#1.md"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved my file#1.md (25 bytes)\n");
  EXPECT_EQ(testing_support::readFile(local("my file#1.md")), content);
  auto sent = peer_.requests().back();
  EXPECT_EQ(sent.target, "/files/work/docs/my%20file%231.md");
  EXPECT_EQ(sent.header("User-Agent"), "zorbu-cli/0.1.0");

  r = zorbu({"get", "docs/my file#1.md", "copy.md", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"bytes\": 25,\n  \"path\": \"copy.md\",\n  \"remote\": \"/data/work/docs/my "
            "file#1.md\"\n}\n");
  EXPECT_EQ(testing_support::readFile(local("copy.md")), content);

  // Standard output gets the bytes as they are, and nothing else, --json or not.
  for (auto asJSON : {false, true}) {
    std::vector<std::string> args{"get", "work/docs/my file#1.md", "-"};
    if (asJSON) args.push_back("--json");
    r = zorbu(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, content);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ZorbuGet, StdoutIsExactToAPipeAndSafeOnATerminal) {
  // The tail holds four bytes that form no character: 0xFF, 0xFE, and 0xE2 0x82, the start of a
  // three-byte sequence that y breaks off. characters() is meant for valid UTF-8, so the terminal
  // check adds these by hand: 63 + 4 = 67 marks.
  const std::string content = "x\n" + controls() + "\xff\xfe\xe2\x82y";
  agent_.on("GET", "/files/work/raw.bin", [&](const PeerRequest&, PeerAnswer& a) {
    a.contentType = "application/octet-stream";
    a.body = content;
  });
  RunResult r = zorbu({"get", "raw.bin", "-"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, content);

  auto t = onTerminal({"zor", "get", "raw.bin", "-"});
  EXPECT_EQ(t->wait(), 0);
  // Each byte that is no UTF-8 is one replacement, the two of a cut sequence too.
  EXPECT_EQ(t->screen(), "x\n" + replaced(characters(controls()) + 4) + "y");
  expectClean(t->screen());
}

TEST_F(ZorbuGet, NoOverwriteWithoutForce) {
  agent_.answer("GET", "/files/work/a.md", 200, "new");
  fs::create_directories(cli_.work());
  testing_support::writeFile(local("a.md"), "old");
  // A check that follows links would find nothing under this name, so the client has to look at
  // the link itself.
  fs::create_symlink("nowhere", local("dangling"));
  size_t from = sentCount();
  // docs/../a.md comes down to a.md, so the local name is one that is already there. Both refusals
  // come before any request.
  RunResult r = zorbu({"get", "docs/../a.md"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: a.md already exists\nhint: add --force to replace it, or give another LOCAL "
            "name\n");
  r = zorbu({"get", "a.md", "dangling"});
  EXPECT_EQ(r.code, 1) << "a link to nothing is there too";
  EXPECT_EQ(sentCount(), from);
  EXPECT_EQ(testing_support::readFile(local("a.md")), "old");

  r = zorbu({"get", "a.md", "--force"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testing_support::readFile(local("a.md")), "new");
  r = zorbu({"get", "a.md", "-"});
  EXPECT_EQ(r.out, "new");
}

TEST_F(ZorbuGet, PathsOutsideTheWorkFolderAreRefusedOrKeptInside) {
  fs::create_directories(cli_.work());
  size_t from = sentCount();
  // An absolute path must lie below /data/work, and the work folder itself is no file; ".." comes
  // down to that folder.
  for (auto path : {"", "/etc/passwd", "..", "/data/work/", "/data/work"}) {
    RunResult r = zorbu({"get", path});
    EXPECT_EQ(r.code, 2) << path;
    EXPECT_EQ(r.err,
              "error: give a file inside /data/work, e.g. zorbu get docs/notes.md\n"
              "hint: usage: zorbu get REMOTE [LOCAL|-] [--force] (more: zorbu help get)\n");
  }
  EXPECT_EQ(sentCount(), from);

  agent_.answer("GET", "/files/work/etc/passwd", 200, "inside");
  // A relative path cannot climb out: surplus .. steps stop at the work folder, which leaves
  // etc/passwd inside it.
  RunResult r = zorbu({"get", "../../etc/passwd", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "inside");
  EXPECT_EQ(peer_.requests().back().target, "/files/work/etc/passwd");
}

// An answer that does not end stops the download while the disk has room left, and the
// partial file goes. The disk is a 16 MB one of the test's own (a mount namespace).
TEST_F(ZorbuGet, AnEndlessAnswerStopsBeforeTheDiskIsFull) {
  auto unshare = testing_support::findInPath("unshare");
  if (!unshare || !testing_support::launcher().empty()) GTEST_SKIP() << "needs unshare";
  // Having unshare is not enough, as the system may forbid new namespaces, so a small trial mount
  // decides. -r maps the user to root inside, and -m keeps the mounts private.
  RunResult probe = testing_support::run(
      {unshare->string(), "-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"});
  if (probe.code != 0) GTEST_SKIP() << "no mount namespace here: " << probe.err;
  agent_.on("GET", "/files/work/big.bin", [](const PeerRequest&, PeerAnswer& a) {
    a.contentType = "application/octet-stream";
    // Returning true says that more follows, so the body has no end; 256 pieces of 64 KiB would
    // fill the 16 MB disk.
    a.stream = [](std::string& piece) {
      piece.assign(64 << 10, 'x');
      return true;
    };
  });
  fs::create_directories(local("disk"));
  // In the script $1 is the mount folder and $2 the client; the word sh before them is $0. ls -A
  // runs after the client and writes to stdout, so an empty r.out proves that no partial file is
  // left. code keeps the client's status from being replaced by that of ls.
  const std::string script =
      "mount -t tmpfs -o size=16m tmpfs \"$1\" && cd \"$1\" && \"$2\" get big.bin; code=$?; "
      "ls -A; exit $code";
  RunResult r = run(*unshare, {"-rm", "sh", "-c", script, "sh", local("disk").string(),
                               testing_support::zorbuBinary().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "") << "the partial file is removed";
  EXPECT_TRUE(r.err.starts_with("error: stopped downloading big.bin: the disk is nearly full ("))
      << r.err;
  EXPECT_NE(r.err.find("\nhint: the partial big.bin was removed; free some space"),
            std::string::npos)
      << r.err;
}

TEST_F(ZorbuGet, MissingFileAndRefusedPasswordLeaveNoFile) {
  fs::create_directories(cli_.work());
  agent_.answer("GET", "/files/work/gone.txt", 404, "not here");
  RunResult r = zorbu({"get", "gone.txt"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "error: not found: /files/work/gone.txt\nhint: list files with `zorbu sh ls`\n");
  EXPECT_FALSE(fs::exists(local("gone.txt")));
  r = zorbu({"get", "gone.txt", "--json"});
  EXPECT_EQ(json::parse(r.out)["exit"], 4);

  agent_.answer("GET", "/files/work/f.txt", 200, "x");
  agent_.setPassword("other");
  r = zorbu({"get", "f.txt"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "error: ada did not accept the password\nhint: run `zorbu login " +
                       agent_.url() + "`\n");
  EXPECT_FALSE(fs::exists(local("f.txt")));

  // The right password again; otherwise the refusal would hide the 500.
  agent_.setPassword(kPassword);
  agent_.answer("GET", "/files/work/f.txt", 500, "boom");
  r = zorbu({"get", "f.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: HTTP 500");
  EXPECT_FALSE(fs::exists(local("f.txt")));

  // A local folder that cannot take the file.
  agent_.answer("GET", "/files/work/f.txt", 200, "x");
  r = zorbu({"get", "f.txt", "no/such/dir/f.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "error: cannot write no/such/dir/f.txt: no such file or directory");
}

// An agent whose work folder is a real folder: uploads land in it below uploads/, and
// its shell runs commands there with /bin/sh.
class ZorbuPut : public SignedInTest {
 protected:
  // The handlers capture this and read remote_ and bytesAnswer_ when a request comes, so a test
  // may change the size between runs. remote_ plays the part of /data/work.
  ZorbuPut() {
    agent_.on("POST", "/api/upload", [this](const PeerRequest& q, PeerAnswer& a) {
      json body = json::parse(q.body);
      std::string name = body["name"];
      auto data = ozcli::base64Decode(body["data"].get<std::string>());
      testing_support::writeFile(remote_ / ("uploads/" + name), data.value_or(""));
      a.body = json({{"path", "work/uploads/" + name}, {"bytes", bytesAnswer_}}).dump();
    });
    agent_.on("POST", "/api/shell", [this](const PeerRequest& q, PeerAnswer& a) {
      testing_support::RunOptions opt;
      opt.cwd = remote_.path();
      // A real shell runs the command, so the client's quoting is put to the test. The answer
      // carries no exit marker; success shows in the ok that the client's command echoes after the
      // move.
      auto r = testing_support::run({"/bin/sh", "-c", json::parse(q.body)["command"]}, opt);
      a.body = json({{"output", r.out + r.err}, {"cwd", "/data/work"}}).dump();
    });
    fs::create_directories(cli_.work());
  }

  // A local file in the working folder.
  void localFile(const std::string& name, const std::string& content) {
    testing_support::writeFile(cli_.work() / name, content);
  }
  std::vector<PeerRequest> shellRequests() { return peer_.requests("POST", "/api/shell"); }

  testing_support::TempDir remote_;
  // A json and not a number, so that a test can answer other kinds of value, null among them.
  json bytesAnswer_ = 5;
};

TEST_F(ZorbuPut, UploadsThenMovesIntoPlace) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh";
  localFile("notes.md", "hello");
  RunResult r = zorbu({"put", "notes.md", "docs/"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Uploaded notes.md to /data/work/docs/notes.md (5 bytes)\n");
  EXPECT_EQ(r.err, "uploading notes.md\u2026\n");
  EXPECT_EQ(testing_support::readFile(remote_ / "docs/notes.md"), "hello");
  ASSERT_EQ(shellRequests().size(), 1u);
  EXPECT_EQ(json::parse(shellRequests()[0].body),
            json({{"command",
                   "mkdir -p 'docs' && mv -f 'uploads/notes.md' 'docs/notes.md' && echo ok"}}));

  // No REMOTE: it stays where it landed, and no shell request is made.
  r = zorbu({"put", "notes.md", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"bytes\": 5,\n  \"path\": \"/data/work/uploads/notes.md\",\n  \"url\": \"" +
                agent_.url() + "/files/work/uploads/notes.md\"\n}\n");
  EXPECT_EQ(shellRequests().size(), 1u);
  // A REMOTE that is where it lands: no move either.
  r = zorbu({"put", "notes.md", "/data/work/uploads/"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(shellRequests().size(), 1u);

  // "." is the work folder itself; sizes print as JSON values do.
  bytesAnswer_ = 2500000;
  r = zorbu({"put", "notes.md", "."});
  EXPECT_EQ(r.out, "Uploaded notes.md to /data/work/notes.md (2.5e+06 bytes)\n");
  EXPECT_EQ(testing_support::readFile(remote_ / "notes.md"), "hello");
  bytesAnswer_ = nullptr;
  r = zorbu({"put", "notes.md", "../../x.md"});
  EXPECT_EQ(r.out, "Uploaded notes.md to /data/work/x.md (<nil> bytes)\n");
}

TEST_F(ZorbuPut, HostileNamesArriveWhereTheyWereSent) {
  if (!fs::exists("/bin/sh")) GTEST_SKIP() << "no /bin/sh";
  // Each name would mean something else if the remote command took it unquoted: a quote, an
  // option, a substitution, a separator, a line end.
  for (std::string name : {"it's here.md", "-rf", "$(touch pwned)", "a\"b;c`d`", "new\nline"}) {
    localFile(name, "content of " + name);
    // The folder -x must reach mkdir and mv as a path and not as an option. The last target puts
    // the file directly in the work folder.
    for (std::string target : {"docs/" + name, "-x/" + name + ".txt", name}) {
      // The -- keeps the client from reading -rf as an option of its own.
      RunResult r = zorbu({"put", "--", name, target});
      EXPECT_EQ(r.code, 0) << name << " -> " << target << ": " << r.err;
      EXPECT_EQ(testing_support::readFile(remote_ / target), "content of " + name) << target;
    }
  }
  EXPECT_FALSE(fs::exists(remote_ / "pwned"));
  EXPECT_FALSE(fs::exists(cli_.work() / "pwned"));
}

TEST_F(ZorbuPut, RefusalsBeforeTheUploadAndAFailedMove) {
  localFile("notes.md", "hello");
  // A named pipe without a writer would block a read for ever; a device is no file.
  ASSERT_EQ(mkfifo((cli_.work() / "pipe").c_str(), 0600), 0);
  const std::string notAFile =
      "error: %s is not a regular file\nhint: upload a file (a named pipe, device or socket is "
      "not read)\n";
  auto refused = [&](const std::string& path) {
    std::string text = notAFile;
    text.replace(text.find("%s"), 2, path);
    return "uploading " + path + "\u2026\n" + text;
  };
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"put"},
       2,
       "error: give a file: zorbu put notes.md [docs/notes.md]\nhint: usage: zorbu put LOCAL "
       "[REMOTE] (more: zorbu help put)\n"},
      {{"put", "notes.md", "/etc/x"},
       2,
       "error: REMOTE must be inside /data/work\nhint: e.g. zorbu put notes.md docs/notes.md\n"},
      {{"put", "notes.md", "work/.."},
       2,
       "error: REMOTE must be inside /data/work\nhint: e.g. zorbu put notes.md docs/notes.md\n"},
      {{"put", "missing.md"}, 4, ""},
      {{"put", "."},
       2,
       "uploading .\u2026\nerror: . is a folder: send one file at a time (zip the folder "
       "first)\nhint: usage: zorbu "
       "put LOCAL [REMOTE] (more: zorbu help put)\n"},
      {{"put", "pipe"}, 2, refused("pipe")},
      {{"put", "/dev/zero", "x"}, 2, refused("/dev/zero")},
      {{"ask", "--file", "pipe", "what is this?"}, 2, refused("pipe")},
  };
  for (const auto& c : cases) {
    RunResult r = zorbu(c.args);
    EXPECT_EQ(r.code, c.code) << testing::PrintToString(c.args);
    // An empty err leaves the wording open, so that only the exit code is checked.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_EQ(sentCount(), 0u);

  // Standard input is read, also when named as a file.
  RunResult piped = zorbu({"put", "/dev/stdin", "from-pipe.txt"}, {.input = "piped text"});
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(testing_support::readFile(remote_ / "from-pipe.txt"), "piped text");

  // The output has no ok, so the move counts as failed although the HTTP status is 200. The file
  // stays in uploads/, which is why the error names that path. The line break and spaces in the
  // output shrink to one space.
  agent_.answer("POST", "/api/shell", 200, R"({"output":"mv: cannot move\n  here: denied"})");
  RunResult r = zorbu({"put", "notes.md", "docs/n.md"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "uploading notes.md\u2026\n"
            "error: uploaded to /data/work/uploads/notes.md but could not move it: mv: cannot "
            "move here: denied\nhint: move it with zorbu sh mv\n");
}

}  // namespace
