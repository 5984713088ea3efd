// Writes the shell completions (bash, zsh, fish) and the man pages of both personas from
// their command tables, and ozmd's man page from its --help, at build time, so that a
// command or flag added to a table appears in them without further work.
//
//   gen_docs OUTDIR OZMD
//
// OUTDIR/bash/{ozm,zorbu}, OUTDIR/zsh/{_ozm,_zorbu}, OUTDIR/fish/{ozm,zorbu}.fish,
// OUTDIR/man/{ozm.1,zorbu.1,ozmd.8}.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/build_info.h"
#include "cli/dispatch.h"
#include "cli/text.h"
#include "personas.h"

namespace {

namespace fs = std::filesystem;
using ozcli::cmd;

// What a value is completed with.
enum class Values { None, Files, Apps, Zors };

struct Flag {
  std::string name;   // without dashes
  std::string shown;  // as the help writes it: "-f", "--name"
  bool takesValue = false;
  std::string about;  // from the help's flag line, if it has one
};

struct Command {
  std::string name;
  std::string summary;
  std::vector<Flag> flags;
  std::vector<std::string> words;  // literal words of the synopsis: "ls", "set", ...
  Values positional = Values::None;
};

struct Persona {
  std::string name;
  std::vector<Command> commands;
};

bool known(std::string_view name) { return ozcli::isBoolFlag(name) || ozcli::isValueFlag(name); }

bool isFlagChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

void addFlag(std::vector<Flag>& flags, Flag f) {
  for (Flag& have : flags)
    if (have.name == f.name) {
      if (have.about.empty()) have.about = f.about;
      return;
    }
  flags.push_back(std::move(f));
}

// The flags a text names that the parser knows, with the description of a line that
// begins with one ("  --name NAME   name for a new app").
void scanFlags(std::string_view text, std::vector<Flag>& flags) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::string lead = trim(line);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '-' ||
          (i > 0 && std::string_view(" [|(,`'\"").find(line[i - 1]) == std::string_view::npos))
        continue;
      size_t dashes = line.compare(i, 2, "--") == 0 ? 2 : 1;
      size_t end = i + dashes;
      while (end < line.size() && isFlagChar(line[end])) ++end;
      std::string name = line.substr(i + dashes, end - i - dashes);
      if (name.empty() || !known(name)) continue;
      Flag f{name, line.substr(i, end - i), ozcli::isValueFlag(name), ""};
      if (lead.rfind(f.shown, 0) == 0 && lead.size() > f.shown.size() &&
          (lead[f.shown.size()] == ' ' || lead[f.shown.size()] == '=')) {
        size_t gap = lead.find("  ");
        if (gap != std::string::npos) f.about = trim(lead.substr(gap));
      }
      addFlag(flags, std::move(f));
      i = end;
    }
  }
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

Command describe(std::string_view persona, const cmd& c) {
  Command out{c.name, firstLine(c.help), {}, {}, Values::None};
  scanFlags(c.args, out.flags);
  scanFlags(c.help, out.flags);
  // What every command of a persona reads, named in the help of none in particular.
  if (persona == ozcli::kOzm) {
    addFlag(out.flags, {"app", "--app", true, "the app to act on instead of the linked one"});
    addFlag(out.flags, {"api", "--api", true, "the hosting API address"});
  } else {
    addFlag(out.flags, {"zor", "--zor", true, "the Zorbu to talk to instead of the default"});
  }
  addFlag(out.flags, {"json", "--json", false, "print one JSON object on standard output"});
  addFlag(out.flags, {"quiet", "--quiet", false, "no progress remarks on standard error"});
  addFlag(out.flags, {"help", "--help", false, "show the help of this command"});

  // The synopsis without its flags and their values: literal words and placeholders.
  std::string syn = c.args;
  std::string word;
  bool afterFlag = false;
  auto take = [&] {
    if (word.empty()) return;
    bool upper = word.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos;
    size_t nameAt = word.find_first_not_of('-');
    if (nameAt == std::string::npos) {
      // A lone "-" (standard input or output) is a value, not a flag.
      afterFlag = false;
    } else if (word[0] == '-') {
      afterFlag = known(word.substr(nameAt)) && ozcli::isValueFlag(word.substr(nameAt));
    } else if (afterFlag) {
      afterFlag = false;
    } else if (!upper) {
      if (std::find(out.words.begin(), out.words.end(), word) == out.words.end())
        out.words.push_back(word);
    } else if (out.positional == Values::None) {
      if (word.rfind("DIR", 0) == 0 || word.rfind("FILE", 0) == 0 || word.rfind("PATH", 0) == 0)
        out.positional = Values::Files;
      else if (word == "APP")
        out.positional = Values::Apps;
      else if (word == "NAME" && persona == ozcli::kZorbu)
        out.positional = Values::Zors;
    }
    word.clear();
  };
  for (char ch : syn) {
    if (ch == ' ' || ch == '[' || ch == ']' || ch == '|' || ch == '.' || ch == '=') {
      take();
      if (ch == '=') afterFlag = false;
    } else {
      word += ch;
    }
  }
  take();
  return out;
}

Persona personaOf(std::string_view name, const std::vector<cmd>& table) {
  Persona p{std::string(name), {}};
  for (const cmd& c : table) p.commands.push_back(describe(name, c));
  return p;
}

std::string join(const std::vector<std::string>& items, std::string_view sep = " ") {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

// Single-quoted for any of the three shells.
std::string shq(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string names(const Persona& p) {
  std::vector<std::string> n;
  for (const auto& c : p.commands) n.push_back(c.name);
  return join(n);
}

// The shell code that lists app or agent names: the program's own JSON listing, which
// reads a local file and makes no request.
std::string listApps(const std::string& self) {
  return self + " apps --json 2>/dev/null | sed -n 's/^ *\"app_id\": \"\\(.*\\)\",*$/\\1/p'";
}
std::string listZors(const std::string& self) {
  return self + " zors --json 2>/dev/null | sed -n 's/^ *\"name\": \"\\(.*\\)\",*$/\\1/p'";
}

// ---- bash --------------------------------------------------------------------------

std::string bash(const Persona& p) {
  std::string fn = "_" + p.name + "_complete";
  std::ostringstream o;
  o << "# bash completion for " << p.name << ", generated from its command table.\n";
  o << fn << "() {\n"
    << "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
    << "  local self=${COMP_WORDS[0]} cmd=\"\" i\n"
    << "  COMPREPLY=()\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; esac\n"
    << "  done\n"
    << "  if [ -z \"$cmd\" ]; then\n"
    << "    case $cur in\n"
    << "      -*) COMPREPLY=($(compgen -W '--help --version' -- \"$cur\")) ;;\n"
    << "      *) COMPREPLY=($(compgen -W " << shq("help version " + names(p))
    << " -- \"$cur\")) ;;\n"
    << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  local flags=\"\" valued=\"\" words=\"\" pos=\"\"\n"
    << "  case $cmd in\n";
  o << "    help) words=" << shq(names(p)) << " ;;\n";
  for (const auto& c : p.commands) {
    std::vector<std::string> all, valued;
    for (const auto& f : c.flags) {
      all.push_back(f.shown);
      if (f.takesValue) valued.push_back(f.shown);
    }
    o << "    " << c.name << ") flags=" << shq(join(all)) << " valued=" << shq(join(valued))
      << " words=" << shq(join(c.words)) << " pos="
      << (c.positional == Values::Files  ? "files"
          : c.positional == Values::Apps ? "apps"
          : c.positional == Values::Zors ? "zors"
                                         : "\"\"")
      << " ;;\n";
  }
  o << "  esac\n"
    << "  case \" $valued \" in\n"
    << "    *\" $prev \"*)\n"
    << "      case $prev in\n"
    << "        --app) COMPREPLY=($(compgen -W \"$(" << listApps("\"$self\"")
    << ")\" -- \"$cur\")) ;;\n"
    << "        --zor) COMPREPLY=($(compgen -W \"$(" << listZors("\"$self\"")
    << ")\" -- \"$cur\")) ;;\n"
    << "        *) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
    << "      esac\n"
    << "      return ;;\n"
    << "  esac\n"
    << "  case $cur in\n"
    << "    -*) COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\")) ;;\n"
    << "    *)\n"
    << "      case $pos in\n"
    << "        apps) words=\"$words $(" << listApps("\"$self\"") << ")\" ;;\n"
    << "        zors) words=\"$words $(" << listZors("\"$self\"") << ")\" ;;\n"
    << "      esac\n"
    << "      COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
    << "      if [ \"$pos\" = files ]; then COMPREPLY+=($(compgen -f -- \"$cur\")); fi ;;\n"
    << "  esac\n"
    << "}\n"
    << "complete -o filenames -F " << fn << " " << p.name << "\n";
  return o.str();
}

// ---- zsh ---------------------------------------------------------------------------

// Brackets and colons end an _arguments description early.
std::string zdesc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']') c = c == '[' ? '(' : ')';
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh(const Persona& p) {
  std::ostringstream o;
  o << "#compdef " << p.name << "\n"
    << "# zsh completion for " << p.name << ", generated from its command table.\n\n"
    << "_" << p.name << "_apps() { local -a a; a=(${(f)\"$("
    << listApps("\"${_" + p.name + "_self:-" + p.name + "}\"") << ")\"}); compadd -a a; }\n"
    << "_" << p.name << "_zors() { local -a a; a=(${(f)\"$("
    << listZors("\"${_" + p.name + "_self:-" + p.name + "}\"") << ")\"}); compadd -a a; }\n\n"
    << "_" << p.name << "() {\n"
    << "  local -a commands\n"
    << "  commands=(\n";
  for (const auto& c : p.commands) o << "    " << shq(c.name + ":" + zdesc(c.summary)) << "\n";
  o << "  )\n"
    << "  if (( CURRENT == 2 )); then\n"
    << "    _describe -t commands command commands\n"
    << "    compadd help version\n"
    << "    return\n"
    << "  fi\n"
    << "  local cmd=${words[2]} _" << p.name << "_self=${words[1]}\n"
    << "  shift words; (( CURRENT-- ))\n"
    << "  case $cmd in\n"
    << "    help) _describe -t commands command commands ;;\n";
  for (const auto& c : p.commands) {
    o << "    " << c.name << ")\n      _arguments -s";
    for (const auto& f : c.flags) {
      std::string spec = f.shown + "[" + zdesc(f.about) + "]";
      if (f.takesValue) {
        std::string action = f.name == "app"   ? "_" + p.name + "_apps"
                             : f.name == "zor" ? "_" + p.name + "_zors"
                                               : "_files";
        spec += ":" + f.name + ":" + action;
      }
      o << " \\\n        " << shq(spec);
    }
    std::string action = c.positional == Values::Files  ? "_files"
                         : c.positional == Values::Apps ? "_" + p.name + "_apps"
                         : c.positional == Values::Zors ? "_" + p.name + "_zors"
                                                        : "";
    if (!c.words.empty()) action = "(" + join(c.words) + ")";
    if (!action.empty()) o << " \\\n        " << shq("*:argument:" + action);
    o << " ;;\n";
  }
  o << "  esac\n"
    << "}\n\n"
    << "if [ \"$funcstack[1]\" = \"_" << p.name << "\" ]; then\n"
    << "  _" << p.name << " \"$@\"\n"
    << "else\n"
    << "  compdef _" << p.name << " " << p.name << "\n"
    << "fi\n";
  return o.str();
}

// ---- fish --------------------------------------------------------------------------

std::string fish(const Persona& p) {
  std::ostringstream o;
  std::string n = p.name;
  o << "# fish completion for " << n << ", generated from its command table.\n"
    << "complete -c " << n << " -f\n"
    << "set -l __" << n << "_commands help version " << names(p) << "\n"
    << "complete -c " << n << " -n \"not __fish_seen_subcommand_from $__" << n
    << "_commands\" -a 'help version' -d " << shq("help or version") << "\n";
  for (const auto& c : p.commands)
    o << "complete -c " << n << " -n \"not __fish_seen_subcommand_from $__" << n
      << "_commands\" -a " << shq(c.name) << " -d " << shq(c.summary) << "\n";
  o << "complete -c " << n << " -n '__fish_seen_subcommand_from help' -a " << shq(names(p)) << "\n";
  // The program as the command line names it, else by its name.
  std::string self =
      "  set -l self (commandline -opc 2>/dev/null)[1]\n  test -n \"$self\"; or set self " + n +
      "\n  command ";
  o << "function __" << n << "_apps\n"
    << self << listApps("$self") << "\nend\n"
    << "function __" << n << "_zors\n"
    << self << listZors("$self") << "\nend\n";
  std::string apps = "(__" + n + "_apps)";
  std::string zors = "(__" + n + "_zors)";
  for (const auto& c : p.commands) {
    std::string when = "-n '__fish_seen_subcommand_from " + c.name + "'";
    for (const auto& f : c.flags) {
      o << "complete -c " << n << " " << when << " "
        << (f.shown.rfind("--", 0) == 0 ? "-l " + f.name : "-o " + f.name);
      if (f.takesValue) {
        o << " -r";
        if (f.name == "app")
          o << " -a " << shq(apps);
        else if (f.name == "zor")
          o << " -a " << shq(zors);
        else
          o << " -F";
      }
      if (!f.about.empty()) o << " -d " << shq(f.about);
      o << "\n";
    }
    if (!c.words.empty())
      o << "complete -c " << n << " " << when << " -a " << shq(join(c.words)) << "\n";
    if (c.positional == Values::Files) o << "complete -c " << n << " " << when << " -F\n";
    if (c.positional == Values::Apps)
      o << "complete -c " << n << " " << when << " -a " << shq(apps) << "\n";
    if (c.positional == Values::Zors)
      o << "complete -c " << n << " " << when << " -a " << shq(zors) << "\n";
  }
  return o.str();
}

// ---- man pages ---------------------------------------------------------------------

// Text safe in roff: backslashes doubled, a leading dot or quote escaped, dashes of
// options as minus signs.
std::string roff(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// A help text as roff: indented lines (examples, flag tables) kept as they are, other
// lines each on its own line, or filled into paragraphs when the text was wrapped by hand.
std::string roffBlock(std::string_view text, bool fill = false) {
  std::ostringstream o;
  std::istringstream lines{std::string(text)};
  std::string line;
  bool literal = false;
  while (std::getline(lines, line)) {
    bool indented = line.rfind("  ", 0) == 0;
    if (indented && !literal) {
      o << ".nf\n";
      literal = true;
    } else if (!indented && literal) {
      o << ".fi\n";
      literal = false;
    }
    if (line.empty())
      o << ".sp\n";
    else
      o << roff(line) << "\n" << (literal || fill ? "" : ".br\n");
  }
  if (literal) o << ".fi\n";
  return o.str();
}

struct ManEntry {
  std::string name, text;
};

std::string manHeader(std::string_view name, int section, std::string_view title) {
  std::ostringstream o;
  o << ".TH " << ozcli::asciiUpper(name) << " " << section << " \"\" \"" << name << " "
    << ozcli::kVersion << "\" \"" << title << "\"\n";
  return o.str();
}

std::string manPage(const Persona& p, const std::vector<cmd>& table, std::string_view about,
                    const std::vector<ManEntry>& env, const std::vector<ManEntry>& files) {
  std::ostringstream o;
  o << manHeader(p.name, 1, "User Commands") << ".SH NAME\n"
    << p.name << " \\- " << roff(about) << "\n"
    << ".SH SYNOPSIS\n"
    << ".B " << p.name << "\n.I command\n[\\fIargs\\fR] [\\fB\\-\\-json\\fR]\n.br\n"
    << ".B " << p.name << " help\n[\\fIcommand\\fR]\n"
    << ".SH DESCRIPTION\n"
    << roff(p.name) << " runs one command and exits. With \\fB\\-\\-json\\fR every command "
    << "prints exactly one JSON object on standard output; progress and remarks go to "
    << "standard error, and \\fB\\-q\\fR or \\fB\\-\\-quiet\\fR silences them. Nothing "
    << "prompts unless a person is at a terminal, and every failure ends with a line "
    << "beginning \\(lqhint:\\(rq that says what to do next.\n"
    << ".SH COMMANDS\n";
  for (const cmd& c : table) {
    o << ".SS \"" << roff(c.name) << (c.args.empty() ? "" : " " + roff(c.args)) << "\"\n"
      << roffBlock(c.help);
  }
  o << ".SH EXIT STATUS\n"
    << ".TP\n.B 0\nsuccess\n.TP\n.B 1\nerror\n.TP\n.B 2\nusage error\n"
    << ".TP\n.B 3\nauthentication failed (a token or password refused or missing)\n"
    << ".TP\n.B 4\nnot found\n";
  if (p.name == ozcli::kZorbu)
    o << ".PP\n\\fBsh\\fR ends with the remote command's code, and the conversation "
         "commands with 130 when the wait is given up with Ctrl\\-C.\n";
  o << ".SH ENVIRONMENT\n";
  for (const auto& e : env) o << ".TP\n.B " << roff(e.name) << "\n" << roff(e.text) << "\n";
  o << ".SH FILES\n";
  for (const auto& f : files) o << ".TP\n.I " << roff(f.name) << "\n" << roff(f.text) << "\n";
  o << ".SH SEE ALSO\n"
    << (p.name == ozcli::kOzm ? ".BR zorbu (1),\n" : ".BR ozm (1),\n") << ".BR ozmd (8)\n";
  return o.str();
}

std::string ozmdPage(const std::string& help) {
  std::ostringstream o;
  // The usage lines come first, then the description after an empty line.
  size_t split = help.find("\n\n");
  std::string synopsis = help.substr(0, split);
  std::string rest = split == std::string::npos ? "" : help.substr(split + 2);
  if (synopsis.rfind("usage: ", 0) == 0) synopsis = synopsis.substr(7);
  o << manHeader("ozmd", 8, "System Administration") << ".SH NAME\n"
    << "ozmd \\- a small local hosting service for ozm\n"
    << ".SH SYNOPSIS\n.nf\n";
  std::istringstream lines(synopsis);
  std::string line;
  while (std::getline(lines, line)) {
    std::string t = trim(line);
    if (t.empty()) continue;
    o << roff(t) << "\n";
  }
  o << ".fi\n.SH DESCRIPTION\n" << roffBlock(rest, true) << ".SH SEE ALSO\n.BR ozm (1)\n";
  return o.str();
}

std::string run(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

bool write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gen_docs OUTDIR OZMD\n";
    return 2;
  }
  fs::path dir = argv[1];
  Persona ozm = personaOf(ozcli::kOzm, ozcli::ozmCmds());
  Persona zor = personaOf(ozcli::kZorbu, ozcli::zorCmds());

  std::vector<ManEntry> common = {
      {"OZM_CONFIG_DIR",
       "the configuration folder (default: $XDG_CONFIG_HOME/ozm or ~/.config/ozm)"},
      {"https_proxy, HTTPS_PROXY, http_proxy, all_proxy, ALL_PROXY",
       "the proxy for requests; no_proxy or NO_PROXY lists the hosts reached directly"},
      {"SSL_CERT_FILE, SSL_CERT_DIR", "certificates to trust besides the system's"},
  };
  std::vector<ManEntry> ozmEnv = {
      {"OZM_APP", "the app to act on instead of the linked one"},
      {"OZM_API", "the hosting API address (also --api)"},
      {"OZM_TOKEN", "the app's token, instead of the one kept in the configuration folder"},
      {"OZM_NO_BROWSER", "when set, nothing is opened in a browser"},
      {"OZM_CLI_BASE", "where upgrade downloads new builds from"},
  };
  ozmEnv.insert(ozmEnv.begin(), common.begin(), common.end());
  std::vector<ManEntry> zorEnv = {
      {"ZORBU_URL", "the Zorbu to talk to, instead of the default one"},
      {"ZORBU_PASSWORD", "its password, instead of the one kept in the configuration folder"},
      {"TZ", "the time zone reminders are given in"},
      {"LC_ALL, LANG", "the language the agent is told about"},
  };
  zorEnv.insert(zorEnv.begin(), common.begin(), common.end());
  std::vector<ManEntry> ozmFiles = {
      {"~/.config/ozm/apps.json", "the apps this computer has tokens for (mode 600)"},
      {".ozm/app", "in a folder linked to an app: the app's id"},
      {".ozmignore, .gitignore", "patterns of files that deploy leaves out"},
  };
  std::vector<ManEntry> zorFiles = {
      {"~/.config/ozm/zors.json",
       "the Zorbus signed in to, their passwords and current chats (mode 600)"},
  };

  bool ok = true;
  for (const Persona* p : {&ozm, &zor}) {
    ok &= write(dir / "bash" / p->name, bash(*p));
    ok &= write(dir / "zsh" / ("_" + p->name), zsh(*p));
    ok &= write(dir / "fish" / (p->name + ".fish"), fish(*p));
  }
  ok &= write(dir / "man" / "ozm.1",
              manPage(ozm, ozcli::ozmCmds(), "deploy and run OZM instances", ozmEnv, ozmFiles));
  ok &= write(
      dir / "man" / "zorbu.1",
      manPage(zor, ozcli::zorCmds(), "talk to and control your Zorbu agent", zorEnv, zorFiles));
  std::string ozmdHelp = run("\"" + std::string(argv[2]) + "\" --help 2>&1");
  if (ozmdHelp.empty()) {
    std::cerr << "gen_docs: no help from " << argv[2] << "\n";
    return 1;
  }
  ok &= write(dir / "man" / "ozmd.8", ozmdPage(ozmdHelp));
  if (!ok) {
    std::cerr << "gen_docs: cannot write under " << dir << "\n";
    return 1;
  }
  return 0;
}
