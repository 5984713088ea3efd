// The agent client's commands, the real program, against a Zorbu on a real ozmd: each
// test deploys its agent with the deploy tool, signs in with the password piped from the
// deploy's answer and walks one story through the commands as a person would type them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "running_ozmd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::OzmdTest;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;
using Clock = std::chrono::steady_clock;

class ZorbuCommands : public OzmdTest {
 protected:
  // The clock file must exist before ozmd starts, as its path is passed as a flag. It stays at 0
  // until a test rewrites it, so scheduled work comes due when the test says so and not as real
  // time passes.
  void SetUp() override {
    writeFile(clock_, "0\n");
    startOzmd({.flags = {"--test-clock-file", clock_.string()}});
    password_ = deployAgent("zed");
    ASSERT_FALSE(password_.empty());
    // The password goes in through standard input with a newline, the way a pipe would deliver it.
    // A failed login is fatal here, since every command in the tests needs the session it makes.
    RunResult login = zorbu({"login", url(), "--password-stdin"}, {.input = password_ + "\n"});
    ASSERT_EQ(login.code, 0) << login.err;
  }

  std::string url() const { return ozmd_.appURL("zed"); }

  // A command that has to succeed; its standard output.
  std::string ok(const std::vector<std::string>& args, const testing_support::Call& call = {}) {
    // args must not be empty, as its first element names the command in the failure message. A
    // failure is reported but not fatal, because the function has to return the output; commands
    // expected to fail call zorbu() directly.
    RunResult r = zorbu(args, call);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
    return r.out;
  }
  // Takes the list by value to add --json at its end. Parsing is told not to throw, so broken
  // output shows up as a failed check with the text and not as an exception that ends the test.
  json okJSON(std::vector<std::string> args) {
    args.push_back("--json");
    std::string out = ok(args);
    json v = json::parse(out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << out;
    return v;
  }

  // A raw request with the agent's password, for what no command shows.
  httplib::Result get(const std::string& path) {
    return ozmd_.request("zed", "GET", path, "", password_);
  }

  // Finds the id in the hint that ask prints on standard error, "zorbu approve a_...". It gives an
  // empty string when there is no hint, so callers check for that before using it.
  static std::string approvalId(const std::string& err) {
    std::smatch m;
    return std::regex_search(err, m, std::regex("zorbu approve (a_[0-9a-f]+)")) ? m[1].str() : "";
  }

  // Has to stay above clock_, which is built from it: members are initialised in the order they
  // are declared.
  TempDir tmp_;
  fs::path clock_ = tmp_ / "clock";
  std::string password_;
};

TEST_F(ZorbuCommands, AskStreamsTheReplyAndTheChatsKeepIt) {
  // On a terminal the reply shows while it is still being written.
  auto term = onTerminal({"zor", "ask", "count to 200"});
  ASSERT_TRUE(term->waitFor("1 2 3 4 5 ")) << term->screen();
  EXPECT_EQ(term->screen().find("200"), std::string::npos) << "printed only once it was done";
  EXPECT_EQ(term->wait(std::chrono::seconds(60)), 0) << term->screen();
  EXPECT_NE(term->screen().find("198 199 200"), std::string::npos) << term->screen();
  expectClean(term->screen());
  std::string first = okJSON({"chats"})["current"];

  // Piped, the whole reply goes to standard output and nothing else does.
  RunResult plain = zorbu({"ask", "--new", "hello, who are you?"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("No language model is set up for this Zorbu"), 0u) << plain.out;
  EXPECT_NE(plain.out.find("`count to N`"), std::string::npos) << "the forms are listed";
  json asked = okJSON({"ask", "count to 3"});
  EXPECT_EQ(asked["reply"], "1 2 3");
  EXPECT_EQ(asked["provider"], "built-in");
  EXPECT_EQ(asked["steps"], json::array());
  std::string second = asked["session"];
  EXPECT_NE(second, first);

  json chats = okJSON({"chats"});
  EXPECT_EQ(chats["total"], 2);
  EXPECT_EQ(chats["current"], second);
  EXPECT_EQ(chats["sessions"][0]["id"], second) << "newest first";
  EXPECT_EQ(chats["sessions"][0]["title"], "hello, who are you?");
  std::string listed = ok({"chats"});
  // The star marks the current chat, and finding it at position 0 also shows that the newest chat
  // is listed first.
  EXPECT_EQ(listed.find("*  " + second), 0u) << listed;

  std::string shown = ok({"show"});
  EXPECT_EQ(shown.find("you: hello, who are you?\n\nNo language model"), 0u) << shown;
  EXPECT_NE(shown.find("you: count to 3\n\n1 2 3\n"), std::string::npos) << shown;
  EXPECT_NE(ok({"show", first, "-n", "1"}).find("198 199 200"), std::string::npos);
  json history = okJSON({"show", first});
  ASSERT_EQ(history["turns"].size(), 2u) << history;
  EXPECT_EQ(history["turns"][0]["role"], "user");

  // Deleting needs --yes. Without it nothing is removed, the exit code is 2 and the message holds
  // the complete command to type. Exit code 4, used below, means that the thing named does not
  // exist.
  RunResult unsure = zorbu({"rm", second});
  EXPECT_EQ(unsure.code, 2);
  EXPECT_NE(unsure.err.find("add --yes: zorbu rm " + second + " --yes"), std::string::npos);
  EXPECT_EQ(ok({"rm", second, "--yes"}), "Deleted chat " + second + ".\n");
  EXPECT_EQ(zorbu({"rm", second, "--yes"}).code, 4) << "gone";
  // The deleted chat was the current one, and the older chat does not take its place. A command
  // that relies on a current chat then fails as wrong usage, 2, and not as not found.
  RunResult noCurrent = zorbu({"show"});
  EXPECT_EQ(noCurrent.code, 2);
  EXPECT_NE(noCurrent.err.find("no current chat"), std::string::npos);
  EXPECT_EQ(zorbu({"show", second}).code, 4);
  chats = okJSON({"chats"});
  ASSERT_EQ(chats["total"], 1) << chats;
  EXPECT_EQ(chats["sessions"][0]["id"], first);
}

TEST_F(ZorbuCommands, BackgroundTasksReportBackOrAreStoppedAndDropped) {
  // ask waits for the task its reply started and prints what it found.
  RunResult waited = zorbu({"ask", "-s", "work", "task 1s: tidy the desk"});
  ASSERT_EQ(waited.code, 0) << waited.err;
  EXPECT_NE(waited.out.find("I handed this to a background task"), std::string::npos);
  EXPECT_NE(waited.out.find("Task done: tidy the desk."), std::string::npos) << waited.out;

  RunResult a = zorbu({"ask", "-s", "work", "--no-wait", "task 600s: sort the mail"});
  RunResult b = zorbu({"ask", "-s", "work", "--no-wait", "task 600s: water the plants"});
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  EXPECT_NE(a.err.find("follow it with: zorbu tasks"), std::string::npos) << a.err;

  json tasks = okJSON({"tasks"})["tasks"];
  // Finished tasks stay in the list, oldest first: the task that is done is at 0, the mail at 1
  // and the plants at 2. The indexes used below depend on that order.
  ASSERT_EQ(tasks.size(), 3u) << tasks;
  EXPECT_EQ(tasks[0]["status"], "done");
  EXPECT_EQ(tasks[1]["brief"], "sort the mail");
  EXPECT_EQ(tasks[1]["status"], "running");
  std::string mail = tasks[1]["id"], plants = tasks[2]["id"];
  // The step line appears once the task has got going, which may be later than the answer to ask,
  // so it is awaited and not read at once.
  EXPECT_NE(zorbuUntil({"tasks"}, "now: step 1 of 5: water the plants")
                .find(plants + "   running  water the plants"),
            std::string::npos);
  EXPECT_NE(ok({"status"}).find("working:   0 chat(s) replying, 2 open task(s)"),
            std::string::npos);
  EXPECT_NE(ok({"tasks", "--all"}).find("chat work:"), std::string::npos);

  // Dropping works on open tasks: a second drop of the same id gets exit code 4, just as an id
  // that never existed does.
  EXPECT_EQ(ok({"drop", mail}), "Dropped " + mail + ".\n");
  RunResult twice = zorbu({"drop", mail});
  EXPECT_EQ(twice.code, 4);
  EXPECT_NE(twice.err.find("no open task " + mail), std::string::npos) << twice.err;
  EXPECT_EQ(zorbu({"drop", "t_00000000"}).code, 4);

  // Without a name, stop acts on the current chat, "work". The mail task was dropped already, so
  // one task is left to drop, and no reply was being written. Doing it again is no error.
  json stopped = okJSON({"stop"});
  EXPECT_EQ(stopped["dropped"], 1);
  EXPECT_EQ(stopped["stopped_reply"], false);
  EXPECT_EQ(ok({"stop"}), "Nothing was running.\n");
  tasks = okJSON({"tasks"})["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[1]["status"], "dropped");
  EXPECT_EQ(tasks[2]["status"], "dropped");
  EXPECT_EQ(okJSON({"status"})["open_tasks"], 0) << "nothing left open";

  // stop also ends a reply being written, which ends as far as it got.
  std::thread asking([&] {
    RunResult r = zorbu({"ask", "-s", "long", "count to 5000"});
    EXPECT_EQ(r.code, 0) << r.err;
    // How far it got depends on how soon the stop came.
    EXPECT_TRUE(r.out.starts_with("1")) << r.out.substr(0, 100);
    EXPECT_EQ(r.out.find(" 5000"), std::string::npos);
  });
  // Without this wait the stop could arrive before the reply has begun and find nothing to stop.
  zorbuUntil({"status"}, "working:   1 chat(s) replying");
  EXPECT_EQ(ok({"stop", "long"}), "Stopped the reply.\n");
  // The thread uses the fixture, so it has to end before the test does; destroying a std::thread
  // that was not joined ends the program.
  asking.join();
}

TEST_F(ZorbuCommands, TheShellWaitsForApprovalAndTheOwnerCanSwitchItOff) {
  // A request that needs approval is not a failure: ask exits with 0 and puts the question on
  // standard error. With --json the same request is in "approvals", which the second one reads.
  RunResult asked = zorbu({"ask", "run: echo approved > ok.txt; cat ok.txt"});
  ASSERT_EQ(asked.code, 0) << asked.err;
  std::string yes = approvalId(asked.err);
  ASSERT_FALSE(yes.empty()) << asked.err;
  EXPECT_NE(asked.err.find("needs your OK: zorbu.shell: echo approved > ok.txt"),
            std::string::npos);
  json waiting = okJSON({"ask", "run: echo no > denied.txt"});
  ASSERT_EQ(waiting["approvals"].size(), 1u) << waiting;
  std::string no = waiting["approvals"][0]["id"];
  EXPECT_EQ(waiting["approvals"][0]["tool"], "shell");
  // The owner's own sh command needs no approval, so it can look at the folder. The empty listing
  // shows that neither waiting command has run yet.
  EXPECT_EQ(ok({"sh", "ls"}), "") << "nothing ran before the answer";

  EXPECT_EQ(ok({"approve", "--deny", no}).find("OK, I did not run shell"), 0u);
  std::string ran = ok({"approve", yes});
  EXPECT_NE(ran.find("Ran `echo approved > ok.txt; cat ok.txt`"), std::string::npos) << ran;
  EXPECT_NE(ran.find("\napproved\n"), std::string::npos) << ran;
  // An approval is good for one use. A second one gets exit code 4, so the command cannot be run
  // twice by repeating the line.
  RunResult again = zorbu({"approve", yes});
  EXPECT_EQ(again.code, 4);
  EXPECT_NE(again.err.find("that request expired or was already answered"), std::string::npos);
  EXPECT_EQ(ok({"sh", "ls"}), "ok.txt\n") << "the denied command never ran";
  EXPECT_NE(ok({"show"}).find("· used shell\nRan `echo approved"), std::string::npos);

  // Switched off in the settings, the shell is no longer offered, and status says so.
  EXPECT_NE(okJSON({"status"})["tools"], json::array());
  ok({"settings", "set", "tools.shell=false"});
  // With the shell off, the same wording makes no approval request at all. It falls through to the
  // general reply, and the "run:" form is missing from the forms that reply lists.
  json refused = okJSON({"ask", "run: echo sneaky > sneaky.txt"});
  EXPECT_EQ(refused["approvals"], json::array()) << refused;
  EXPECT_EQ(refused["reply"].get<std::string>().find("No language model"), 0u) << refused;
  EXPECT_EQ(refused["reply"].get<std::string>().find("run: COMMAND"), std::string::npos);
  EXPECT_EQ(okJSON({"status"})["tools"], json({"read_file", "read_skill", "remind", "write_file"}));
  ok({"settings", "set", "tools.shell=true"});
  EXPECT_EQ(okJSON({"ask", "run: ls"})["approvals"].size(), 1u);
}

TEST_F(ZorbuCommands, ShellExitCodesAndFilesByteForByte) {
  RunResult fine = zorbu({"sh", "echo \"hello from $(pwd)\""});
  EXPECT_EQ(fine.code, 0) << fine.err;
  EXPECT_EQ(fine.out, "hello from /data/work\n");
  // The exit code of the remote command becomes that of zorbu. Both output streams of the command
  // arrive on standard output, while zorbu's own remark about the code goes to standard error and
  // so stays out of a pipe.
  RunResult three = zorbu({"sh", "echo half; echo why >&2; exit 3"});
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.out, "half\nwhy\n");
  EXPECT_NE(three.err.find("the command exited with 3"), std::string::npos) << three.err;
  // okJSON() cannot be used here, as it expects exit code 0. Even with --json the code is passed
  // on, and it is repeated in the answer.
  RunResult threeJSON = zorbu({"sh", "--json", "exit 3"});
  EXPECT_EQ(threeJSON.code, 3);
  json shell = json::parse(threeJSON.out, nullptr, false);
  EXPECT_EQ(shell["exit"], 3);
  EXPECT_EQ(shell["output"], "");
  EXPECT_EQ(shell["cwd"], "/data/work");

  // Every byte value, a NUL first, and a size that is no multiple of anything.
  std::string bytes;
  // 7919 is odd, so any 256 steps in a row with the same i / 256 give each byte value once,
  // starting with 0. The added i / 256 shifts the next block by one (index 256 gives 1, not 0), so
  // swapped or repeated blocks would be noticed.
  for (int i = 0; i < 70001; ++i) bytes.push_back(static_cast<char>((i * 7919 + i / 256) & 0xff));
  fs::path local = cli_.work() / "blob.bin";
  writeFile(local, bytes);
  std::string put = ok({"put", "blob.bin"});
  EXPECT_EQ(put, "Uploaded blob.bin to /data/work/uploads/blob.bin (70001 bytes)\n");
  // Compared with == inside EXPECT_TRUE so that a failure does not print 70001 bytes of binary
  // data. The "-" sends the file to standard output, which must then carry nothing else.
  EXPECT_TRUE(ok({"get", "uploads/blob.bin", "-"}) == bytes);
  // The slash at the end makes docs a folder to put the file in, under its own name. Without a
  // target, as above, the file went to uploads.
  json moved = okJSON({"put", "blob.bin", "docs/"});
  EXPECT_EQ(moved["path"], "/data/work/docs/blob.bin");
  EXPECT_EQ(moved["url"], url() + "/files/work/docs/blob.bin");

  // get does not overwrite a local file. The name it would use is that of the file uploaded
  // earlier, so the test names another target in the calls that follow. There the remote path is
  // given once in full and once relative to /data/work.
  RunResult exists = zorbu({"get", "docs/blob.bin"});
  EXPECT_EQ(exists.code, 1) << "blob.bin is here already";
  EXPECT_EQ(ok({"get", "/data/work/docs/blob.bin", "back.bin"}), "Saved back.bin (70001 bytes)\n");
  EXPECT_TRUE(readFile(cli_.work() / "back.bin") == bytes);
  json got = okJSON({"get", "docs/blob.bin", "again.bin"});
  EXPECT_EQ(got["bytes"], 70001);
  EXPECT_EQ(got["remote"], "/data/work/docs/blob.bin");
  RunResult missing = zorbu({"get", "docs/none.bin"});
  EXPECT_EQ(missing.code, 4);
  EXPECT_NE(missing.err.find("not found: /files/work/docs/none.bin"), std::string::npos);
  // A failed download must not leave an empty or partial file under the expected name.
  EXPECT_FALSE(fs::exists(cli_.work() / "none.bin"));
}

TEST_F(ZorbuCommands, ARemindersTurnRunsWhenItsTimeComes) {
  // A plain number after --in counts minutes, so this is due at 60 seconds by the test clock. The
  // second reminder is due at 7200 and, with no chat named, belongs to "cli".
  std::string set = ok({"remind", "count to 3", "--in", "1", "-s", "later"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(set, m, std::regex("cancel with: zorbu unremind (s_[0-9a-z]+)")))
      << set;
  std::string soon = m[1];
  json kept = okJSON({"remind", "stretch", "--in", "2h"});
  std::string later = kept["id"];
  EXPECT_EQ(kept["session"], "cli");
  EXPECT_EQ(kept["message"], "stretch");
  json listed = okJSON({"reminders"});
  ASSERT_EQ(listed["schedules"].size(), 2u) << listed;
  EXPECT_EQ(listed["schedules"][0]["id"], soon) << "the next one first";
  EXPECT_NE(ok({"reminders"}).find("    count to 3\n"), std::string::npos);

  // Nothing runs before its time; a minute and a bit later by ozmd's clock it has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(zorbu({"show", "later"}).code, 4) << "no turn yet";
  // 65 seconds is past the first reminder and far from the second, so one runs and the other has
  // to remain in the list.
  writeFile(clock_, "65\n");
  EXPECT_NE(zorbuUntil({"show", "later"}, "1 2 3").find("you: count to 3\n\n1 2 3"),
            std::string::npos);
  listed = okJSON({"reminders"});
  ASSERT_EQ(listed["schedules"].size(), 1u) << "a one-time reminder is gone once it ran";
  EXPECT_EQ(listed["schedules"][0]["id"], later);

  EXPECT_EQ(ok({"unremind", later}), "Cancelled " + later + ".\n");
  RunResult gone = zorbu({"unremind", later});
  EXPECT_EQ(gone.code, 4);
  EXPECT_NE(gone.err.find("no reminder " + later), std::string::npos);
  EXPECT_EQ(ok({"reminders"}), "No reminders. Set one with: zorbu remind \"TEXT\" --in 1h\n");
}

TEST_F(ZorbuCommands, SettingsKeysAndSkills) {
  EXPECT_EQ(ok({"settings", "get", "persona"}), "a personal agent that runs on this machine\n");
  // One command sets two values. The number comes back as a JSON number and not as the text that
  // was typed; a value that is no number is refused below and leaves the 5 in place.
  ok({"settings", "set", "persona=a careful helper", "max_steps=5"});
  EXPECT_EQ(ok({"settings", "get", "persona"}), "a careful helper\n");
  EXPECT_EQ(okJSON({"settings", "get", "max_steps"}), json({{"max_steps", 5}}));
  EXPECT_NE(zorbu({"settings", "set", "max_steps=many"}).code, 0);
  EXPECT_EQ(okJSON({"settings", "get", "max_steps"}), json({{"max_steps", 5}}));

  // A key goes in and never comes out: not printed, not answered, not kept in the clear.
  const std::string key = "sk-or-e2e-canary-7Hq2Lp9Xw";
  canary(key, Kept::Never);
  // The "-" reads the key from standard input, so it does not appear among the program's
  // arguments. The answer names the variable it was saved under and not the value.
  EXPECT_EQ(ok({"keys", "set", "openrouter", "-"}, {.input = key + "\n"}),
            "Saved OPENROUTER_API_KEY (stored encrypted by OZM).\n");
  json keys = okJSON({"keys"});
  // The list of keys says whether one is set, as true, and its presence also makes a model
  // available in status.
  EXPECT_EQ(keys["keys"]["OPENROUTER_API_KEY"], true);
  EXPECT_NE(ok({"keys"}).find("openrouter  on"), std::string::npos);
  EXPECT_EQ(okJSON({"status"})["models"], json({"openrouter/openrouter/auto"}));
  // Raw answers are read here because a command might leave out a field that the API still sends.
  // The check for an answer is fatal, as reading the status of a missing one would be invalid.
  for (const char* path : {"/api/settings", "/api/status", "/api/skills/zorbu", "/api/sessions",
                           "/api/schedules", "/api/running"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->body.find(key), std::string::npos) << path << " answers the key";
  }
  // Walks the whole data folder of ozmd, not one known file, so a copy in a log, a database or the
  // agent's own files would be found as well.
  for (const auto& entry : fs::recursive_directory_iterator(ozmd_.data())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).find(key), std::string::npos)
        << entry.path() << " holds the key in the clear";
  }

  fs::path skill = cli_.work() / "weather.md";
  std::string text =
      "---\nname: weather\ndescription: looks up the weather\n---\n# Weather\nAsk the forecast.\n";
  writeFile(skill, text);
  // The remark about saving goes to standard error and the new list to standard output. That is
  // why the output can be compared directly with that of a separate "skills" command.
  RunResult added = zorbu({"skills", "add", "weather.md"});
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.err, "Saved skill weather.\n");
  EXPECT_EQ(added.out, ok({"skills"})) << "the list as it is now";
  std::string listed = added.out;
  EXPECT_NE(listed.find("zorbu "), std::string::npos) << listed;
  EXPECT_NE(listed.find("weather              user     looks up the weather"), std::string::npos)
      << listed;
  // The file comes back unchanged, with its header lines, although the list shows just the name
  // and description taken from them.
  EXPECT_EQ(ok({"skills", "show", "weather"}), text);
  EXPECT_NE(okJSON({"status"})["skills"], json::array());
  RunResult removed = zorbu({"skills", "rm", "weather"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.err, "Removed skill weather.\n");
  EXPECT_EQ(removed.out.find("weather"), std::string::npos) << removed.out;
  EXPECT_EQ(zorbu({"skills", "show", "weather"}).code, 4);
}

}  // namespace
