// Shell completions and man pages as written at build time from the command tables, and
// what `cmake --install` puts where.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "process.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using testing_support::CliTest;
using testing_support::findInPath;
using testing_support::ozmBinary;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::Terminal;

// Checks the shell completions and man pages found in the build folder, and the result of
// installing them. Completion calls the scripts without a terminal and compares their full
// candidate lists. InstalledCompletion installs into a fresh home and types at a real shell prompt
// through Terminal, which also covers how each shell finds the scripts. The man page tests render
// the pages and hold them against the programs' own help. A shell or tool that isn't installed is
// reported as a skip with the script that installs it.
const fs::path kDocs = fs::path(OZM_BUILD_DIR) / "docs";

// The command names of a persona's usage listing.
std::vector<std::string> listed(const RunResult& usage) {
  std::vector<std::string> out;
  std::istringstream lines(usage.out);
  std::string line;
  // A command line starts with two spaces, and its name runs from column 2 to the next space. If
  // no space follows, find gives npos and substr takes the rest of the line.
  while (std::getline(lines, line))
    if (line.rfind("  ", 0) == 0) out.push_back(line.substr(2, line.find(' ', 2) - 2));
  return out;
}

// Terminal output without control sequences, bells and backspaces.
std::string plain(std::string_view raw) {
  // An escape sequence is skipped up to its final letter, and the loop's own ++k then steps past
  // that letter: ESC [ 1 m followed by ozm leaves ozm. The bounds check matters because the text
  // may end in the middle of a sequence while the shell is still writing. Dropping carriage
  // returns turns the terminal's \r\n into \n, so that expected texts can start with a plain
  // newline.
  std::string out;
  for (size_t k = 0; k < raw.size(); ++k) {
    if (raw[k] == '\x1b') {
      ++k;  // ESC [ ... final letter
      while (k < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[k]))) ++k;
    } else if (raw[k] != '\b' && raw[k] != '\a' && raw[k] != '\r') {
      out += raw[k];
    }
  }
  return out;
}

class Completion : public CliTest {
 protected:
  Completion() {
    // Two app names, so that a prefix such as h has one match while an empty word lists both.
    storeApps({{"happy-fox", {{"token", "t0k3n-canary-1"}}}, {"shop", {{"token", "t0k3n-2"}}}});
  }
  // The programs as a shell finds them, with this test's config folder.
  RunOptions shellOptions() {
    RunOptions o = options();
    const char* path = std::getenv("PATH");
    // The build folder comes first, so this build's programs are found before any that are
    // installed on the machine. The fallback is needed because getenv returns null when PATH is
    // unset, and a std::string must not be made from null.
    o.env["PATH"] = std::string(OZM_BUILD_DIR) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    return o;
  }
  void needShell(const std::string& shell) {
    if (!findInPath(shell)) GTEST_SKIP() << shell << " is not installed (scripts/install-deps.sh)";
  }
};

TEST_F(Completion, BashCompletesCommandsFlagsAndApps) {
  needShell("bash");
  // comp stands in for bash's own completion: it puts its arguments into COMP_WORDS, points
  // COMP_CWORD at the last one, calls the command's completion function and prints the words and
  // the replies with a bar between them. An empty last word asks for everything that could come
  // next. The script starts with complete -p, which shows that sourcing the files registered both
  // functions.
  std::string script = "source " + (kDocs / "bash/ozm").string() + "\nsource " +
                       (kDocs / "bash/zorbu").string() +
                       "\ncomplete -p ozm zorbu\n"
                       "comp() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMPREPLY=();\n"
                       "  _${1}_complete; echo \"$*|${COMPREPLY[*]}\"; }\n"
                       "comp ozm de\ncomp ozm deploy --na\ncomp ozm help rol\n"
                       "comp ozm env s\ncomp ozm status --app ''\ncomp ozm link h\n"
                       "comp zorbu logi\ncomp zorbu mcp ''\ncomp zorbu --zor x mcp add ''\n"
                       "comp zorbu keys set ''\ncomp zorbu skills add /dev/nul\n"
                       "comp ozm data ''\ncomp ozm data users ''\ncomp ozm brain o\n";
  RunResult r =
      testing_support::run({"bash", "--norc", "--noprofile", "-c", script}, shellOptions());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "complete -o filenames -F _ozm_complete ozm\n"
            "complete -o filenames -F _zorbu_complete zorbu\n"
            "ozm de|deploy delete\n"
            "ozm deploy --na|--name\n"
            "ozm help rol|rollback\n"
            "ozm env s|set\n"
            "ozm status --app |happy-fox shop\n"
            "ozm link h|happy-fox\n"
            "zorbu logi|login\n"
            "zorbu mcp |ls add rm\n"
            "zorbu --zor x mcp add |\n"
            "zorbu keys set |openrouter gemini groq anthropic openai custom telegram brave\n"
            "zorbu skills add /dev/nul|/dev/null\n"
            "ozm data |\n"
            "ozm data users |ls add rm\n"
            "ozm brain o|on off\n");
}

TEST_F(Completion, FishCompletesCommandsFlagsAndApps) {
  needShell("fish");
  // fish can be asked directly: complete -C prints the candidates for a command line, with a tab
  // and the description where there is one. They come out sorted, so openai stands before
  // openrouter here, while bash keeps the script's order.
  std::string script = "source " + (kDocs / "fish/ozm.fish").string() + "; source " +
                       (kDocs / "fish/zorbu.fish").string() +
                       "; complete -C 'ozm dep'; complete -C 'ozm deploy --na';"
                       " complete -C 'ozm status --app h'; complete -C 'zorbu logi';"
                       " complete -C 'zorbu mcp '; complete -C 'zorbu keys set o';"
                       " complete -C 'ozm data users '";
  RunResult r = testing_support::run({"fish", "--no-config", "-c", script}, shellOptions());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "deploy\tDeploy a folder (default .) as a OZM instance, or update the linked one.\n"
            "--name\tname for a new app (NAME." OZM_TEST_DOMAIN
            ")\n"
            "happy-fox\tthe app to act on instead of the linked one\n"
            "login\tSign in to a Zorbu and make it the default (--name N names it).\n"
            "add\nls\nrm\n"
            "openai\nopenrouter\n"
            "add\nls\nrm\n");
}

// The completions as a user gets them: installed with the README's command into ~/.local
// of a fresh home, with only the setup the README asks for, and used at a terminal.
class InstalledCompletion : public Completion {
 protected:
  // Completion's constructor has already stored the apps in this home; the planted zors.json adds
  // the name that zorbu use h completes to. A failed install ends in an ASSERT, and gtest then
  // doesn't run the test body.
  void SetUp() override {
    RunResult r = testing_support::run(
        {CMAKE_COMMAND, "--install", OZM_BUILD_DIR, "--prefix", (cli_.home() / ".local").string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    plant("zors.json", R"({"default": "home", "zors": {"home": {"url": "https://home.example"}}})");
  }
  // ~/.local/bin on PATH, as the README assumes, and the build folder not.
  RunOptions shellOptions() {
    // This hides Completion's function of the same name and does not override it;
    // expectCompletions gets this one because it belongs to the same class. With the build folder
    // off PATH, the programs have to come from the install.
    RunOptions o = options();
    o.env["PATH"] = (cli_.home() / ".local/bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    o.env["TERM"] = "xterm";
    return o;
  }

  struct Case {
    const char* typed;  // Ctrl-U first clears the line
    const char* shown;
  };
  // Types the setup line, then each case, and checks that the terminal shows the text.
  void expectCompletions(const std::vector<std::string>& shell, const std::string& setup,
                         const std::vector<Case>& cases) {
    Terminal t(shell, shellOptions());
    // The quotes keep the typed line from showing what the command prints.
    t.type(setup + "; echo READ''Y\r");
    // Nothing more is typed until the setup command has finished, so the first Tab meets a shell
    // with its completions in place.
    ASSERT_TRUE(t.waitFor("READY\n")) << t.screen();
    for (const Case& c : cases) {
      // Output of earlier cases stays in raw(), so each case searches from this offset on and
      // can't pass on text that was shown before.
      size_t before = t.raw().size();
      t.type(std::string("\x15") + c.typed);
      // The line editors redraw with cursor moves, bells and attributes; the text they
      // wrote without them is enough to tell what the line and the list below it hold.
      bool shown = false;
      // Up to 200 rounds of 50 ms, so about 10 seconds per case. The awaited \x01 is not among the
      // expected output; the call serves as a short wait for more of it. Each round searches
      // everything since the case began, because the text may arrive in pieces.
      for (int i = 0; i < 200 && !shown; ++i) {
        t.waitFor("\x01", std::chrono::milliseconds(50));
        shown = plain(t.raw().substr(before)).find(c.shown) != std::string::npos;
      }
      EXPECT_TRUE(shown) << c.typed << " showed: " << plain(t.raw().substr(before));
    }
  }
};

// Only the bash-completion package's main script is sourced, so the installed files have to be
// found by command name when Tab is pressed. The space after a completed word shows that bash took
// the match as the only one. Lists need two Tabs, since with several matches the first one doesn't
// show them.
TEST_F(InstalledCompletion, Bash) {
  needShell("bash");
  if (!fs::exists("/usr/share/bash-completion/bash_completion"))
    GTEST_SKIP() << "bash-completion is not installed (scripts/install-deps.sh)";
  // What Debian's ~/.bashrc does once the package is installed.
  expectCompletions({"bash", "--norc", "--noprofile", "-i"},
                    ". /usr/share/bash-completion/bash_completion",
                    {
                        {"ozm dep\t", "ozm deploy "},
                        {"ozm status --app ha\t", "ozm status --app happy-fox "},
                        {"zorbu use h\t", "zorbu use home "},
                        {"zorbu mcp \t\t", "\nadd  ls   rm   \n"},
                        {"zorbu keys set te\t", "zorbu keys set telegram "},
                        {"ozm data users \t\t", "\nadd  ls   rm   \n"},
                    });
}

// zsh completes only in its line editor: typed on a terminal, Tab, and the line shown.
TEST_F(InstalledCompletion, Zsh) {
  needShell("zsh");
  // fpath is set before compinit runs, because compinit scans the folders in fpath for completion
  // functions and would miss one added later. -f keeps startup files out, so this line is the
  // whole setup.
  expectCompletions({"zsh", "-f", "-i"},
                    "fpath=(~/.local/share/zsh/site-functions $fpath); "
                    "autoload -U compinit && compinit",
                    {
                        {"ozm dep\t", "ozm deploy "},
                        {"ozm deploy --na\t", "ozm deploy --name "},
                        {"ozm status --app ha\t", "ozm status --app happy-fox "},
                        {"zorbu use h\t", "zorbu use home "},
                        {"zorbu mcp \t", "\nadd  ls   rm"},
                        {"zorbu keys set te\t", "zorbu keys set telegram "},
                        {"ozm data users \t", "\nadd  ls   rm"},
                    });
}

TEST_F(InstalledCompletion, Fish) {
  needShell("fish");
  // fish finds the installed files without any setup; true just fills the place of the setup
  // command in front of the READY echo.
  expectCompletions({"fish", "-i"}, "true",
                    {
                        {"ozm dep\t", "ozm deploy "},
                        {"ozm status --app ha\t", "ozm status --app happy-fox "},
                        {"zorbu use h\t", "zorbu use home "},
                        {"zorbu mcp \t", "\nadd  ls  rm"},
                        {"zorbu keys set te\t", "zorbu keys set telegram "},
                        {"ozm data users \t", "\nadd  ls  rm"},
                    });
}

TEST(ManPages, RenderWithoutWarningsAndListEveryCommand) {
  if (!findInPath("man")) GTEST_SKIP() << "man is not installed (scripts/install-deps.sh)";
  struct Page {
    const char* file;
    std::vector<std::string> commands;
  } pages[] = {
      {"ozm.1", listed(testing_support::run({ozmBinary().string(), "help"}))},
      {"zorbu.1", listed(testing_support::run({ozmBinary().string(), "zor", "help"}))},
      {"ozmd.8", {}},
  };
  for (const Page& p : pages) {
    // A fixed width and cat as the pager make the text independent of the terminal and the user's
    // settings.
    RunOptions o;
    o.env["MANWIDTH"] = "80";
    o.env["MANPAGER"] = "cat";
    RunResult r =
        testing_support::run({"man", "--warnings", "-l", (kDocs / "man" / p.file).string()}, o);
    EXPECT_EQ(r.code, 0) << p.file;
    // --warnings makes man report formatting problems on stderr, so an empty stderr is the check
    // that the page renders without any.
    EXPECT_EQ(r.err, "") << p.file;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION"})
      EXPECT_NE(r.out.find("\n" + std::string(section) + "\n"), std::string::npos)
          << p.file << " has no " << section;
    if (p.commands.empty()) continue;
    for (const char* section : {"COMMANDS", "EXIT STATUS", "ENVIRONMENT", "FILES"})
      EXPECT_NE(r.out.find("\n" + std::string(section) + "\n"), std::string::npos)
          << p.file << " has no " << section;
    // The name must be followed by a space or a line end. That keeps a longer name with the same
    // beginning from counting as a match, and accepts a name that stands alone on its line.
    for (const std::string& c : p.commands)
      EXPECT_TRUE(r.out.find("\n   " + c + " ") != std::string::npos ||
                  r.out.find("\n   " + c + "\n") != std::string::npos)
          << p.file << " lacks " << c;
  }
}

// ozmd's --help tells a person at a terminal how this machine sandboxes; the man page,
// written from the help at build time, must not say that of whichever machine built it.
TEST(ManPages, OzmdPageLeavesOutTheBuildingMachine) {
  std::string ozmd = (fs::path(OZM_BUILD_DIR) / "ozmd").string();
  // The same command runs twice, at a terminal and through a pipe. The terminal's text must begin
  // with exactly the piped text, so what concerns this machine may only follow after it.
  Terminal t({ozmd, "--help"}, RunOptions{});
  EXPECT_EQ(t.wait(), 0);
  RunResult piped = testing_support::run({ozmd, "--help"});
  EXPECT_EQ(t.screen().rfind(piped.out, 0), 0u) << t.screen();
  for (const char* line : {"\nHere: ", "\nAgent shell commands run "}) {
    EXPECT_NE(t.screen().find(line), std::string::npos) << line;
    EXPECT_EQ(piped.out.find(line), std::string::npos) << line;
  }
  std::string page = testing_support::readFile(kDocs / "man" / "ozmd.8");
  EXPECT_EQ(page.find("Here:"), std::string::npos);
  EXPECT_NE(page.find("run only in a box made with bubblewrap"), std::string::npos);
}

TEST(Install, ZorbuIsALinkAndTheDocsGoToTheStandardPlaces) {
  TempDir prefix;
  RunResult r = testing_support::run(
      {CMAKE_COMMAND, "--install", OZM_BUILD_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  fs::path bin = prefix / "bin";
  ASSERT_TRUE(fs::is_symlink(bin / "zorbu"));
  // The target is the bare name ozm, relative to the link's own folder, so the link still holds if
  // the whole prefix is moved.
  EXPECT_EQ(fs::read_symlink(bin / "zorbu"), "ozm");
  // Called through the link, the same binary answers as zorbu, so the name it is started under
  // selects the program it acts as.
  EXPECT_EQ(testing_support::run({(bin / "zorbu").string(), "version"}).out, "zorbu 0.1.0\n");
  for (const char* f :
       {"share/bash-completion/completions/ozm", "share/bash-completion/completions/zorbu",
        "share/zsh/site-functions/_ozm", "share/zsh/site-functions/_zorbu",
        "share/fish/vendor_completions.d/ozm.fish", "share/fish/vendor_completions.d/zorbu.fish",
        "share/man/man1/ozm.1", "share/man/man1/zorbu.1", "share/man/man8/ozmd.8"})
    EXPECT_TRUE(fs::is_regular_file(prefix / f)) << f;

  // Installing again over the link replaces it.
  RunResult again = testing_support::run(
      {CMAKE_COMMAND, "--install", OZM_BUILD_DIR, "--prefix", prefix.path().string()});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(fs::is_symlink(bin / "zorbu"));
}

}  // namespace
