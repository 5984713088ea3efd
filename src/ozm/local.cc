// Deploy-tool commands that work on this computer: starters, the skill text, version.

#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/format.h"
#include "cli/output.h"
#include "cli/paths.h"
#include "cli/texts.h"
#include "ozm/commands.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

struct StarterFile {
  std::string name;
  std::string_view data;
};

// The files of a starter flavour, in ascending name order (texts are sorted by path).
std::vector<StarterFile> starterFiles(std::string_view flavour) {
  std::string prefix = "starters/" + std::string(flavour) + "/";
  std::vector<StarterFile> files;
  for (const auto& t : embeddedTexts()) {
    if (t.name.substr(0, prefix.size()) == prefix) {
      files.push_back({std::string(t.name.substr(prefix.size())), t.data});
    }
  }
  return files;
}

Err ozmInit(const Args& a) {
  std::string dir = a.Pos.empty() ? "." : a.Arg(0);
  std::string flavour = a.Bool("node") ? "node" : a.Bool("python") ? "python" : "static";
  auto files = starterFiles(flavour);
  if (!a.Bool("force")) {
    for (const auto& f : files) {
      std::string p = joinPath(dir, f.name);
      std::error_code ec;
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) {
        return errHint(p + " already exists", "use an empty folder, or --force to overwrite",
                       kExitError);
      }
    }
  }
  if (auto e = makeDirs(dir, 0755)) return e;
  json names = json::array();
  std::string listed;
  for (const auto& f : files) {
    if (auto e = writeFileSynced(joinPath(dir, f.name), f.data, 0644)) return e;
    names.push_back(f.name);
    listed += (listed.empty() ? "" : ", ") + f.name;
  }
  json result = {{"ok", true}, {"runtime", flavour}, {"dir", dir}, {"files", names}};
  return emit(a, result, [&] {
    out(fmt("Wrote a %s starter: %s\n", {flavour, listed}));
    note(a, dir == "." ? "Next: ozm deploy" : "Next: cd " + dir + " && ozm deploy");
  });
}

// The skill text names the service domain and download base of this build.
std::string ozmSkillText() {
  std::string text(embeddedText("ozm/skill.md"));
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  replaceAll("{{SERVICE_DOMAIN}}", serviceDomain());
  replaceAll("{{DOWNLOAD_BASE}}", OZM_DOWNLOAD_BASE);
  return text;
}

Err ozmSkillCmd(const Args& a) {
  std::string text = ozmSkillText();
  return emit(a, json{{"name", "ozm"}, {"skill", text}}, [&] { out(text); });
}

// Answered by dispatch before the table is consulted; the row serves listing and help.
Err ozmVersionCmd(const Args& a) {
  return emit(a, json{{"name", "ozm"}, {"version", kVersion}},
              [] { out("ozm " + std::string(kVersion) + "\n"); });
}

}  // namespace

void registerOzmLocal(std::vector<cmd>& table) {
  table.push_back({"init", "[DIR] [--static|--node|--python]",
                   "Write a tiny starter app that runs on OZM (default: static).\n"
                   "--node: server.js + package.json, listens on PORT, SQLite at DATABASE_PATH. "
                   "--python: main.py + requirements.txt.\n"
                   "Example:\n"
                   "  ozm init --node && ozm deploy",
                   ozmInit});
  table.push_back({"skill", "",
                   "Print the agent skill for ozm (save it where your agent reads skills).\n"
                   "Example:\n"
                   "  ozm skill > ~/.claude/skills/ozm/SKILL.md",
                   ozmSkillCmd});
  table.push_back({"version", "", "Print the version.\nExample:\n  ozm version", ozmVersionCmd});
}

}  // namespace ozcli
