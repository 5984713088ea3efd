// The tools a model may call on the agent's behalf, beside the connectors' tools: the
// shell (approved by the owner unless always allowed), reminders, the work folder's files
// and the agent's skills.

#include <unistd.h>

#include <algorithm>

#include "agent/files.h"
#include "agent/host.h"
#include "agent/llm.h"
#include "agent/schedules.h"
#include "agent/work.h"
#include "cli/json_read.h"

namespace ozmd::agent {

namespace {

// Signed like the file size it is compared with: std::min needs both arguments to be of one type.
constexpr int64_t kMaxReadBytes = 64 * 1024;

}  // namespace

// Work::open calls this once, before the scheduler starts. The handlers keep a bare pointer to
// this Work, so none may run after it is gone. The second field of ToolOutput marks an error.
// shell and remind leave needsApproval at the default of Tool; the other three set it to false.
void Work::addTools() {
  Work* self = this;

  Tool shell;
  shell.description =
      "Runs a shell command in the work folder and returns its output (waits for the owner's "
      "OK unless allowed always).";
  shell.parameters = objectSchema({{"command", stringProp("the command line")}}, {"command"});
  // run.input is taken as the command line itself, while the other handlers parse it as JSON.
  shell.run = [self](const ToolRun& run) {
    ShellResult r;
    // Asked before runner() is used, because a ShellRunner with an unusable box would run the
    // command as a plain child. The string is used again for the reason run() gives.
    std::string why = self->shellRefusal();
    if (!why.empty()) return ToolOutput{why, true};
    bool ran = self->runner(run.agent).run(run.input, "", r, why);
    // Reported before ran is looked at: a command that failed or ran out of time may have written
    // files all the same.
    self->disk_.changed(run.agent);
    if (!ran) return ToolOutput{why, true};
    // A failed command still hands over its output, whose last line names the exit, so the model
    // can see what went wrong.
    return ToolOutput{r.output, r.exitCode != 0};
  };
  host_.addTool("shell", std::move(shell));

  Tool remind;
  remind.description = "Sets a reminder: after in_minutes, message runs as a turn in this chat.";
  remind.parameters = objectSchema({{"in_minutes", {{"type", "integer"}, {"minimum", 1}}},
                                    {"message", stringProp("what to do or say then")}},
                                   {"in_minutes", "message"});
  remind.run = [self](const ToolRun& run) {
    auto input = ozcli::parseJSON(run.input);
    if (!input || !input->is_object()) return ToolOutput{"the reminder is unreadable", true};
    json body = *input;
    // The chat of this run replaces any session the model wrote, so the reminder comes back in the
    // chat where it was set.
    if (!run.chat.empty()) body["session"] = run.chat;
    Schedule s;
    // in_minutes and message are not checked here: create() gets the body as it came, and its
    // refusal goes back to the model as text.
    Fail e = self->host_.withDb(
        [&](Db& db, auto&) { return Schedules(db).create(run.agent, body, self->host_.now(), s); });
    if (e) return ToolOutput{e->message, true};
    self->wake_.notify_all();
    return ToolOutput{"Set " + Schedules::describe(s) + " (id " + s.id + ")", false};
  };
  host_.addTool("remind", std::move(remind));

  Tool read;
  read.needsApproval = false;
  read.description = "Reads a text file of the work folder (its first 64 KiB).";
  read.parameters =
      objectSchema({{"path", stringProp("the file, relative to the work folder")}}, {"path"});
  read.run = [self](const ToolRun& run) {
    auto input = ozcli::parseJSON(run.input).value_or(json());
    Fd fd;
    int64_t size = 0;
    if (auto f = WorkDir(self->host_.workDir(run.agent))
                     .openFile(ozcli::jsonString(input, "path"), fd, size)) {
      return ToolOutput{f.message, true};
    }
    // A file of 10 bytes gets a buffer of 10; one of 200000 bytes gets 65536, and the note added
    // below gives the full size.
    std::string bytes(static_cast<size_t>(std::min(size, kMaxReadBytes)), '\0');
    ssize_t n = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
    if (n < 0) return ToolOutput{"cannot read the file", true};
    // pread may bring fewer bytes than asked for, for instance when the file shrank after it was
    // opened; without this the text would end in zero bytes.
    bytes.resize(static_cast<size_t>(n));
    if (size > kMaxReadBytes) bytes += "\n[\u2026 the rest of " + std::to_string(size) + " bytes]";
    return ToolOutput{bytes, false};
  };
  host_.addTool("read_file", std::move(read));

  Tool write;
  write.needsApproval = false;
  write.description = "Writes a text file in the work folder, replacing it whole.";
  write.parameters = objectSchema({{"path", stringProp("the file, relative to the work folder")},
                                   {"content", stringProp("the whole new content")}},
                                  {"path", "content"});
  write.run = [self](const ToolRun& run) {
    auto input = ozcli::parseJSON(run.input).value_or(json());
    std::string path = ozcli::jsonString(input, "path");
    std::string content = ozcli::jsonString(input, "content");
    // Writes go through folder(), which ties them to the disk account; read_file opens the folder
    // without it.
    if (auto f = self->folder(run.agent).writeFile(path, content)) {
      return ToolOutput{f.message, true};
    }
    return ToolOutput{"wrote " + std::to_string(content.size()) + " bytes to " + path, false};
  };
  host_.addTool("write_file", std::move(write));

  Tool skill;
  skill.needsApproval = false;
  skill.description = "Reads one of the agent's skills (named in the instructions) in full.";
  skill.parameters = objectSchema({{"name", stringProp("the skill's name")}}, {"name"});
  skill.run = [self](const ToolRun& run) {
    auto input = ozcli::parseJSON(run.input).value_or(json());
    // Built before withDb is entered, because context() asks the host for its tools, which code
    // that holds the host's lock gets through toolsLocked() instead.
    ConfigContext ctx = self->context();
    SkillRow found;
    Fail e = self->host_.withDb([&](Db& db, auto&) {
      return Settings(db, *self->vault_)
          .skill(run.agent, ozcli::jsonString(input, "name"), ctx, found);
    });
    if (e) return ToolOutput{e->message, true};
    return ToolOutput{found.content, false};
  };
  host_.addTool("read_skill", std::move(skill));
}

}  // namespace ozmd::agent
