// The agent's skills: skills (ls, show, add, rm), and the name a local skill file is
// added under.

#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/urls.h"
#include "platform/fs.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/settings.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// The agent keeps this much of a skill; a longer file is still sent whole.
constexpr size_t kSkillKept = 16000;

// The first line anywhere in the file that starts "name:", then the name after optional
// blanks (which may run over a line break) and an optional quote.
const RE2& nameLineRe() {
  // Compiled on the first call and kept for the rest of the run, so later calls pay nothing for
  // the pattern.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // a file need not be UTF-8
    return RE2(R"re((?m)^name:\s*["']?([A-Za-z0-9-]+))re", o);
  }();
  return re;
}

// On Windows both slashes end a folder name; elsewhere a backslash is an ordinary character of a
// file name and must not split it.
bool isSeparator(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}

// The folder that holds file, by name ("" at the root).
std::string folderName(std::string_view file) {
  std::error_code ec;
  // A bare "SKILL.md" names no parent folder, so the path is made absolute first: run in
  // /data/weather it gives "weather". The clean-up works on the text alone, so
  // "tides/../weather/SKILL.md" gives "weather" too and symbolic links are not followed.
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(file), ec);
  if (ec) p = std::filesystem::path(file);
  return p.lexically_normal().parent_path().filename().string();
}

}  // namespace

// The flag wins over a name line in the content, and that over the file name. The result is
// lower-cased whichever source it came from, so the flag "Weather" gives "weather".
std::string zorSkillName(std::string_view file, std::string_view content,
                         std::string_view flagName) {
  std::string name(flagName);
  if (name.empty()) {
    re2::StringPiece text(content.data(), content.size());
    if (!RE2::PartialMatch(text, nameLineRe(), &name)) {
      size_t slash = file.size();
      while (slash > 0 && !isSeparator(file[slash - 1])) --slash;
      std::string_view base = file.substr(slash);
      // Cuts at the last dot: "notes.en.md" leaves "notes.en". Without a dot rfind gives npos and
      // the whole name stays.
      base = base.substr(0, base.rfind('.'));
      // A file called SKILL.md, in any letter case, does not tell one skill from another, so its
      // folder lends the name.
      name = equalFold(base, "skill") ? folderName(file) : std::string(base);
    }
  }
  return asciiLower(name);
}

namespace {

Err showSkills(const Args& a, const zorSettingsView& view) {
  // Starts as an array so that an agent without skills gives an empty list, not null.
  record rows = record::array();
  for (const auto& s : view.Skills) rows.push_back(s.toJSON());
  record result = record::object();
  result["skills"] = rows;
  return emit(a, result, [&] {
    for (const auto& s : view.Skills) {
      out(fmt("%-20s %-8s %s\n", {s.Name, s.Source, zorOneLine(s.Summary, 70)}));
    }
  });
}

std::string skillPath(std::string_view name) {
  return std::string(zorapi::kSkills) + "/" + pathSegmentEscape(name);
}

constexpr std::string_view kSkillsUse = "use: zorbu skills [ls | show NAME | add FILE | rm NAME]";

Err skillsShow(const Args& a, const zorbu& z) {
  json doc;
  if (Err e = z.do_("GET", skillPath(a.Arg(1)), Body::none(), Into::value(doc))) return e;
  std::string content = jsonString(doc, "content");
  record result = Fields()
                      .add("name", jsonString(doc, "name"))
                      .add("content", content)
                      .add("editable", jsonBool(doc, "editable"))
                      .done();
  Err printed;
  if (Err e = emit(a, result, [&] {
        // Leaves exactly one line feed at the end. When the content is empty or only line feeds,
        // the search gives npos, npos + 1 wraps to 0, and everything is erased before that one is
        // added.
        content.erase(content.find_last_not_of('\n') + 1);
        printed = outContent(content + "\n");
      }))
    return e;
  // The lambda returns nothing, so a failure while printing is carried out of it in this variable,
  // which stays empty if all went well.
  return printed;
}

Err skillsAdd(const Args& a, const zorbu& z) {
  std::string file = a.Arg(1);
  if (file.empty()) return usageErr("use: zorbu skills add FILE.md [--name NAME]");
  std::string content;
  // Keeps the reader's message but puts this command's hint and exit code in place of its own.
  if (Err e = readFile(file, content)) return errHint(e->msg, "check the file path", kExitNotFound);
  std::string name = zorSkillName(file, content, a.Str("name"));
  // 16000 bytes bring no note, 16001 do. The note does not stop the command: the request below
  // still goes out.
  if (content.size() > kSkillKept) {
    note(a, "note: skills are kept up to 16000 characters; the rest is cut");
  }
  std::string raw;
  json body = {{"content", content}, {"name", name}};
  if (Err e = z.do_("POST", zorapi::kSkills, Body::of(body), Into::bytes(raw))) return e;
  note(a, fmt("Saved skill %s.", {name}));
  // The answer to the POST is itself read as settings, so the new list is shown without a second
  // request.
  return showSkills(a, zorSettingsView::decodeOrEmpty(raw));
}

Err skillsRemove(const Args& a, const zorbu& z) {
  std::string name = a.Arg(1);
  // An empty name would leave a DELETE on the bare collection path, so it is refused before any
  // request.
  if (name.empty()) return usageErr(std::string(kSkillsUse));
  std::string raw;
  if (Err e = z.do_("DELETE", skillPath(name), Body::none(), Into::bytes(raw))) return e;
  note(a, fmt("Removed skill %s.", {name}));
  return showSkills(a, zorSettingsView::decodeOrEmpty(raw));
}

Err zorSkills(const Args& a) {
  zorbu z;
  // The agent is settled before the subcommand is looked at, so a failure here is reported even
  // when the subcommand is unknown.
  if (Err e = zorResolve(a, z)) return e;
  std::string sub = a.Pos.empty() ? "ls" : a.Pos[0];
  if (sub == "ls" || sub == "list") {
    std::string raw;
    if (Err e = z.do_("GET", zorapi::kSettings, Body::none(), Into::bytes(raw))) return e;
    return showSkills(a, zorSettingsView::decodeOrEmpty(raw));
  }
  if (sub == "show" || sub == "get") return skillsShow(a, z);
  if (sub == "add") return skillsAdd(a, z);
  if (sub == "rm" || sub == "remove") return skillsRemove(a, z);
  return usageErr(std::string(kSkillsUse));
}

}  // namespace

// zorSkills is local to this file, so the program reaches it through this row. The subcommands
// named here must stay in step with those it tests for.
void registerZorSkills(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"skills", "[ls | show NAME | add FILE | rm NAME]",
                   "List, show, add or remove skills (markdown instructions Zorbu can read).\n\n"
                   "add takes --name N (default: name: in the front matter, or the file name).\n\n"
                   "Example:\n"
                   "  zorbu skills add weather.md",
                   zorSkills});
}

}  // namespace ozcli
