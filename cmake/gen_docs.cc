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

// What may come next on a command line: words to offer, and which of the lists the
// shells fetch or make themselves.
struct Offer {
  std::vector<std::string> words;
  bool files = false, apps = false, zors = false;

  bool empty() const { return words.empty() && !files && !apps && !zors; }
  // Takes the union of both offers: words keep their first position and are not repeated, and a
  // list wanted by either side stays wanted.
  void add(const Offer& o) {
    for (const auto& w : o.words)
      if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(w);
    files |= o.files;
    apps |= o.apps;
    zors |= o.zors;
  }
};

struct Flag {
  std::string name;   // without dashes
  std::string shown;  // as the help writes it: "-f", "--name"
  bool takesValue = false;
  std::string about;  // from the help's flag line, if it has one
};

// The offer for the word after the command's arguments so far (flags and their values
// not counted) when they match `typed`: a literal word, or "" for any one word; with
// `more`, any number of words may follow those.
struct Rule {
  // An empty string here is a wildcard for one word; pattern() turns it into a star.
  std::vector<std::string> typed;
  bool more = false;
  Offer offer;
};

struct Command {
  std::string name;
  // The first line of the command's help, shown beside its name by zsh and fish.
  std::string summary;
  std::vector<Flag> flags;
  std::vector<Rule> rules;
};

struct Persona {
  std::string name;
  std::vector<Command> commands;
};

// The parser's own two lists decide what is a flag, so text that merely looks like one is not
// offered.
bool known(std::string_view name) { return ozcli::isBoolFlag(name) || ozcli::isValueFlag(name); }

// Capitals and '=' are left out, so a name ends before "=VALUE". listedValues uses the same set,
// plus the underscore, for the words of a list.
bool isFlagChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Flags are unique by name. The first entry fixes the spelling and whether a value follows; a
// later one can only supply a description that is still empty. The order in which describe() adds
// its sources therefore decides which wording wins.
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
      // A dash starts a flag at the beginning of a line or after a blank, bracket, bar, comma or
      // quote. The hyphen inside a word such as "read-only" is passed over.
      if (line[i] != '-' ||
          (i > 0 && std::string_view(" [|(,`'\"").find(line[i - 1]) == std::string_view::npos))
        continue;
      size_t dashes = line.compare(i, 2, "--") == 0 ? 2 : 1;
      size_t end = i + dashes;
      while (end < line.size() && isFlagChar(line[end])) ++end;
      std::string name = line.substr(i + dashes, end - i - dashes);
      // A lone dash gives an empty name and is dropped along with names the parser does not have.
      if (name.empty() || !known(name)) continue;
      Flag f{name, line.substr(i, end - i), ozcli::isValueFlag(name), ""};
      // Only the flag that opens the line gets its description; flags mentioned later in the same
      // line are recorded without one. The character after it must be a blank or '=', so that
      // "--name" does not take the line of "--name-only".
      if (lead.rfind(f.shown, 0) == 0 && lead.size() > f.shown.size() &&
          (lead[f.shown.size()] == ' ' || lead[f.shown.size()] == '=')) {
        // The first run of two blanks separates flag and placeholder from the description. In
        // "--name NAME   name for a new app" it is found at 11, and trimming leaves "name for a
        // new app". With single blanks throughout, the description stays empty.
        size_t gap = lead.find("  ");
        if (gap != std::string::npos) f.about = trim(lead.substr(gap));
      }
      addFlag(flags, std::move(f));
      // The loop's own step then passes the character that ended the name, so in "-q|--quiet" the
      // scan goes on at the second flag, with the bar just before it.
      i = end;
    }
  }
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// The values a help lists for a placeholder: "PROVIDER is openrouter, gemini, ..., or an
// env name." gives openrouter, gemini, ...; none unless it lists two or more.
std::vector<std::string> listedValues(std::string_view help, std::string_view placeholder) {
  // The search goes through each place where the placeholder is followed by " is " and returns the
  // first that proves to be a list.
  std::string lead = std::string(placeholder) + " is ";
  for (size_t at = help.find(lead); at != std::string_view::npos; at = help.find(lead, at + 1)) {
    // The placeholder must stand at the start of a word, or "FILENAME is" would be read as a
    // sentence about NAME.
    if (at > 0 && help[at - 1] != ' ' && help[at - 1] != '\n') continue;
    std::vector<std::string> values;
    size_t i = at + lead.size();
    while (true) {
      // The last item of a list may begin with "or ". In "openrouter, gemini, or an env name." the
      // word after it is "an", which ends at a blank and not at a comma or full stop, so the loop
      // stops there with the two values before it.
      if (help.compare(i, 3, "or ") == 0) i += 3;
      size_t end = i;
      while (end < help.size() && (isFlagChar(help[end]) || help[end] == '_')) ++end;
      // A value is one word, ended by the list's comma or full stop.
      if (end == i ||
          (end < help.size() && help[end] != ',' && help[end] != '.' && help[end] != '\n'))
        break;
      values.emplace_back(help.substr(i, end - i));
      // A full stop, a line end or the end of the text closes the list, after its last word has
      // been kept.
      if (help.compare(end, 2, ", ") != 0) break;
      i = end + 2;
    }
    // A single word is more likely ordinary prose, as in "NAME is optional.", so the search moves
    // on to the next sentence about the placeholder.
    if (values.size() >= 2) return values;
  }
  return {};
}

// One word of a synopsis after the command: a literal (a subcommand, "on") or a
// placeholder ("NAME", "FILE..." which stands for this and every further word).
struct Slot {
  // The word as the synopsis has it, but without a trailing "...", which is kept in repeats
  // instead.
  std::string word;
  bool literal = false;
  bool repeats = false;
};
using Form = std::vector<Slot>;

// The ways a synopsis can be filled in, flags left out: "[ls | rm NAME]" gives (), (ls),
// (rm NAME). Tokens are words and the brackets and bars between them.
std::vector<Form> alternatives(const std::vector<std::string>& t, size_t& i);
// Parses one run of items and returns each way to fill it in. The cursor i is shared with
// alternatives(), which calls this and is called by it for brackets. It stops on a bar or closing
// bracket without passing it, since the caller needs to see which one it was.
std::vector<Form> sequence(const std::vector<std::string>& t, size_t& i) {
  // Starts with one empty form, not with none: the product below would otherwise stay empty
  // whatever follows.
  std::vector<Form> forms{{}};
  while (i < t.size() && t[i] != "|" && t[i] != "]") {
    std::vector<Form> item;
    if (t[i] == "[") {
      // The increment passes the opening bracket before the call. On return the cursor stands at
      // the closing one, or at the end when there is none, which the next line tests for.
      item = alternatives(t, ++i);
      if (i < t.size()) ++i;  // "]"
      // The empty form stands for leaving the bracket out.
      item.emplace_back();
    } else {
      Slot s{t[i++]};
      // The length test keeps a bare "..." from being cut down to an empty word.
      s.repeats = s.word.size() > 3 && s.word.ends_with("...");
      if (s.repeats) s.word.resize(s.word.size() - 3);
      // Capitals mark a placeholder, so "NAME" is one and "on" is a literal. A single "-" has no
      // capitals either but is not offered as a word to type.
      s.literal =
          s.word.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos && s.word != "-";
      item = {{s}};
    }
    // Joins each form so far with each choice of the new item. For "[a] [b]" the forms are first
    // (a) and (), then (a b), (a), (b) and (). Each optional item at least doubles their number,
    // so a synopsis with many brackets grows quickly.
    std::vector<Form> longer;
    for (const Form& a : forms)
      for (const Form& b : item) {
        longer.push_back(a);
        longer.back().insert(longer.back().end(), b.begin(), b.end());
      }
    forms = std::move(longer);
  }
  return forms;
}
// Reads choices parted by bars and collects their forms in one list. The increment in the loop
// passes the bar; a closing bracket is left for sequence() to pass.
std::vector<Form> alternatives(const std::vector<std::string>& t, size_t& i) {
  std::vector<Form> forms = sequence(t, i);
  while (i < t.size() && t[i] == "|") {
    std::vector<Form> more = sequence(t, ++i);
    forms.insert(forms.end(), more.begin(), more.end());
  }
  return forms;
}

// Cuts the synopsis into words, brackets and bars, drops flags with their values, and parses the
// rest. "[--name NAME] DIR" becomes the tokens "[", "]" and "DIR", whose empty bracket yields the
// form (DIR) twice; rulesOf merges such repeats.
std::vector<Form> formsOf(std::string_view synopsis) {
  std::vector<std::string> tokens;
  std::string word;
  bool flagValue = false;  // the next word is the value of a flag
  auto take = [&] {
    if (word.empty()) return;
    size_t nameAt = word.find_first_not_of('-');
    // A word made of dashes alone is not a flag; it goes on as an ordinary token, or as the value
    // of the flag before it.
    if (word[0] == '-' && nameAt != std::string::npos) {
      // The next word is skipped only if this flag takes a value and does not already carry it, as
      // "--name=NAME" does.
      flagValue = word.find('=') == std::string::npos && ozcli::isValueFlag(word.substr(nameAt));
    } else if (flagValue) {
      flagValue = false;
    } else {
      tokens.push_back(word);
    }
    word.clear();
  };
  for (char ch : synopsis) {
    if (ch == ' ' || ch == '[' || ch == ']' || ch == '|') {
      take();
      if (ch != ' ') tokens.emplace_back(1, ch);
    } else {
      word += ch;
    }
  }
  // The last word has no blank or bracket after it to hand it over.
  take();
  size_t i = 0;
  return alternatives(tokens, i);
}

// What a placeholder stands for. At the command's first word NAME names a Zorbu (use,
// logout); after a subcommand it names what the subcommand acts on (a connector, a skill).
Offer offerFor(std::string_view persona, const cmd& c, const Form& form, size_t at) {
  const Slot& s = form[at];
  // The order of the tests matters: a list found in the help wins over a guess from the
  // placeholder's name. If no test fits, the offer stays empty and rulesOf makes no rule of it.
  Offer o;
  if (s.literal) {
    o.words = {s.word};
  } else if (auto values = listedValues(c.help, s.word); !values.empty()) {
    o.words = values;
  } else if (s.word.starts_with("DIR") || s.word.starts_with("FILE") ||
             s.word.starts_with("PATH") || s.word == "LOCAL") {
    o.files = true;
  } else if (s.word == "APP" && persona == ozcli::kOzm) {
    o.apps = true;
  } else if (s.word == "NAME" && persona == ozcli::kZorbu &&
             std::none_of(form.begin(), form.begin() + static_cast<std::ptrdiff_t>(at),
                          [](const Slot& x) { return x.literal; })) {
    o.zors = true;
  }
  return o;
}

// Walks through each form word by word and notes what may come at that place after the words
// before it. Forms that share a beginning meet in one rule: "[ls | rm NAME]" gives a single rule
// for the first word that offers both ls and rm.
std::vector<Rule> rulesOf(std::string_view persona, const cmd& c) {
  std::vector<Rule> rules;
  auto add = [&](Rule r) {
    // A placeholder without suggestions makes no rule, so a command that takes arguments can still
    // end up with none.
    if (r.offer.empty()) return;
    for (Rule& have : rules)
      if (have.typed == r.typed && have.more == r.more) return have.offer.add(r.offer);
    rules.push_back(std::move(r));
  };
  for (const Form& form : formsOf(c.args)) {
    Rule r;
    for (size_t at = 0; at < form.size(); ++at) {
      // A repeating word covers its own place and all later ones, so its rule matches any count of
      // further words and the form ends here.
      r.more = form[at].repeats;
      r.offer = offerFor(persona, c, form, at);
      add(r);
      if (r.more) break;
      // Only literals are compared later. What was typed for a placeholder can be anything, so an
      // empty string is stored as the wildcard.
      r.typed.push_back(form[at].literal ? form[at].word : "");
    }
  }
  return rules;
}

// The shells' glob pattern for a rule, matched against "COMMAND N:WORD WORD ": the
// command, how many arguments are typed and each of them followed by a blank.
std::string pattern(const std::string& command, const Rule& r) {
  // For a command x with "rm" and one placeholder typed this gives "x 2:rm * ", and with more
  // after rm "x *:rm *". The number is needed because a star also matches blanks: without it one
  // star could swallow several arguments and the rule would fire too late in the line.
  std::string p = command + " " + (r.more ? "*" : std::to_string(r.typed.size())) + ":";
  for (const auto& w : r.typed) p += (w.empty() ? "*" : w) + " ";
  return r.more ? p + "*" : p;
}

// The pattern quoted for a case of bash or zsh: the stars left bare.
std::string casePattern(const std::string& glob) {
  // "x 2:rm * " becomes 'x 2:rm '*' '. The blanks have to be inside quotes or the shell would end
  // the pattern there, while a quoted star would match just a star.
  std::string out, part;
  for (char ch : glob) {
    if (ch != '*') {
      part += ch;
      continue;
    }
    if (!part.empty()) out += "'" + part + "'";
    out += '*';
    part.clear();
  }
  return part.empty() ? out : out + "'" + part + "'";
}

// Gathers all that the generators need to know about one command. The synopsis is scanned first,
// then the help, then the general flags are added. As addFlag keeps the first description, a
// command's own words for "--app" or "--json" win over the general ones below.
Command describe(std::string_view persona, const cmd& c) {
  Command out{c.name, firstLine(c.help), {}, rulesOf(persona, c)};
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
  return out;
}

// The commands keep the order of the table, and the generated files list them in that order.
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
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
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
  // The sed expression needs the listing to put each "app_id" on a line of its own; a line with
  // other fields beside it would not match or would give more than the id. Errors are discarded so
  // that they do not land in the user's prompt. The caller passes self already quoted for its
  // shell.
  return self + " apps --json 2>/dev/null | sed -n 's/^ *\"app_id\": \"\\(.*\\)\",*$/\\1/p'";
}
std::string listZors(const std::string& self) {
  return self + " zors --json 2>/dev/null | sed -n 's/^ *\"name\": \"\\(.*\\)\",*$/\\1/p'";
}

// The value flags as one blank-separated list, without dashes.
std::string valueFlags() {
  // The scripts put a blank before and after this list and look for the name with a blank on both
  // sides, so a name that is part of a longer one does not match.
  std::vector<std::string> n(ozcli::valueFlagNames().begin(), ozcli::valueFlagNames().end());
  return join(n);
}

// ---- bash --------------------------------------------------------------------------

std::string bash(const Persona& p) {
  std::string fn = "_" + p.name + "_complete";
  bool ozm = p.name == ozcli::kOzm;
  std::ostringstream o;
  o << "# bash completion for " << p.name << ", generated from its command table.\n";
  // The written function first walks the words before the cursor to find the command, the
  // arguments (at), their count (n) and a flag still waiting for its value. It then answers the
  // first case that applies: that value, the command's name, a flag, or an argument. The nested
  // expansion removes leading dashes: for "--app" the inner part leaves "--", which the outer part
  // strips to give "app". A flag written with "=" has its value already and is skipped.
  o << fn << "() {\n"
    << "  local cur=${COMP_WORDS[COMP_CWORD]} self=${COMP_WORDS[0]}\n"
    << "  local cmd=\"\" at=\"\" n=0 flag=\"\" w i\n"
    << "  COMPREPLY=()\n"
    << "  # The command, then its arguments: the words that are neither flags nor their "
       "values.\n"
    << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    << "    w=${COMP_WORDS[i]}\n"
    << "    if [ -n \"$flag\" ]; then flag=\"\"; continue; fi\n"
    << "    case $w in\n"
    << "      -?*=*) ;;\n"
    << "      -?*)\n"
    << "        w=${w#\"${w%%[!-]*}\"}\n"
    << "        case \" " << valueFlags() << " \" in *\" $w \"*) flag=$w ;; esac ;;\n"
    << "      *) if [ -z \"$cmd\" ]; then cmd=$w; else at+=\"$w \"; n=$((n + 1)); fi ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  if [ -n \"$flag\" ]; then\n"
    << "    case $flag in\n"
    << (ozm ? "      app) COMPREPLY=($(compgen -W \"$(" + listApps("\"$self\"") +
                  ")\" -- \"$cur\")) ;;\n"
            : "      zor) COMPREPLY=($(compgen -W \"$(" + listZors("\"$self\"") +
                  ")\" -- \"$cur\")) ;;\n")
    << "      *) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
    << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  if [ -z \"$cmd\" ]; then\n"
    << "    case $cur in\n"
    << "      -*) COMPREPLY=($(compgen -W '--help --version' -- \"$cur\")) ;;\n"
    << "      *) COMPREPLY=($(compgen -W " << shq("help version " + names(p))
    << " -- \"$cur\")) ;;\n"
    << "    esac\n"
    << "    return\n"
    << "  fi\n"
    << "  if [[ $cur == -* ]]; then\n"
    << "    local flags=\"\"\n"
    << "    case $cmd in\n";
  // Flags are offered in the spelling of the help text, with their dashes, since the shell
  // compares them with the word under the cursor as typed.
  for (const auto& c : p.commands) {
    std::vector<std::string> all;
    for (const auto& f : c.flags) all.push_back(f.shown);
    o << "      " << c.name << ") flags=" << shq(join(all)) << " ;;\n";
  }
  // "help" is not in the command table, so it gets its own case here: with no argument typed yet
  // it offers the names of the commands.
  o << "    esac\n"
    << "    COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
    << "    return\n"
    << "  fi\n"
    << "  local words=\"\" files=\"\" apps=\"\" zors=\"\"\n"
    << "  case \"$cmd $n:$at\" in\n"
    << "    'help 0:') words=" << shq(names(p)) << " ;;\n";
  for (const auto& c : p.commands)
    for (const auto& r : c.rules) {
      // Ending a case with ;;& lets bash test the patterns after it too. A rule for one place and
      // a repeating rule can both match, and their offers add up; a plain ;; would stop at the
      // first. The blank before the joined words keeps them apart from those added earlier.
      o << "    " << casePattern(pattern(c.name, r)) << ")";
      if (!r.offer.words.empty()) o << " words+=" << shq(" " + join(r.offer.words));
      if (r.offer.files) o << " files=1";
      if (r.offer.apps) o << " apps=1";
      if (r.offer.zors) o << " zors=1";
      o << " ;;&\n";
    }
  // The program is run for its list of names only after a matching rule has asked for it, so other
  // completions do not pay for starting it.
  o << "  esac\n"
    << "  if [ -n \"$apps\" ]; then words+=\" $(" << listApps("\"$self\"") << ")\"; fi\n"
    << "  if [ -n \"$zors\" ]; then words+=\" $(" << listZors("\"$self\"") << ")\"; fi\n"
    << "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
    << "  if [ -n \"$files\" ]; then COMPREPLY+=($(compgen -f -- \"$cur\")); fi\n"
    << "}\n"
    << "complete -o filenames -F " << fn << " " << p.name << "\n";
  return o.str();
}

// ---- zsh ---------------------------------------------------------------------------

// Brackets and colons end an _arguments description early.
std::string zdesc(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Brackets turn into parentheses, while colons and backslashes get a backslash: "a[b]:c"
    // becomes "a(b)\:c".
    if (c == '[' || c == ']') c = c == '[' ? '(' : ')';
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh(const Persona& p) {
  std::ostringstream o;
  // The two helper functions run the program under the name it was typed with. They read it from a
  // variable that the main function declares local, which zsh lets called functions see, and fall
  // back to the plain name.
  o << "#compdef " << p.name << "\n"
    << "# zsh completion for " << p.name << ", generated from its command table.\n\n"
    << "_" << p.name << "_apps() { local -a a; a=(${(f)\"$("
    << listApps("\"${_" + p.name + "_self:-" + p.name + "}\"") << ")\"}); compadd -a a; }\n"
    << "_" << p.name << "_zors() { local -a a; a=(${(f)\"$("
    << listZors("\"${_" + p.name + "_self:-" + p.name + "}\"") << ")\"}); compadd -a a; }\n\n"
    << "_" << p.name << "() {\n"
    << "  local -a commands\n"
    << "  commands=(\n";
  // _describe splits an entry at its first unescaped colon into name and description, which is why
  // the summary goes through zdesc.
  for (const auto& c : p.commands) o << "    " << shq(c.name + ":" + zdesc(c.summary)) << "\n";
  // After the shift the command itself is words[1], where _arguments expects the name of the
  // program, so it parses just that command's flags and arguments. The loop over the arguments
  // further down starts at 2 for the same reason.
  o << "  )\n"
    << "  if (( CURRENT == 2 )); then\n"
    << "    _describe -t commands command commands\n"
    << "    compadd help version\n"
    << "    return\n"
    << "  fi\n"
    << "  local cmd=${words[2]} _" << p.name << "_self=${words[1]}\n"
    << "  local context state state_descr line\n"
    << "  typeset -A opt_args\n"
    << "  shift words; (( CURRENT-- ))\n"
    << "  case $cmd in\n"
    << "    help) _describe -t commands command commands ;;\n";
  for (const auto& c : p.commands) {
    o << "    " << c.name << ")\n      _arguments -s";
    for (const auto& f : c.flags) {
      // Builds an _arguments entry such as "--app[the app]:app:_ozm_apps": the flag, its
      // description, and for a flag with a value a label and the function that completes it.
      // Values other than apps and Zorbus fall back to file names.
      std::string spec = f.shown + "[" + zdesc(f.about) + "]";
      if (f.takesValue) {
        std::string action = f.name == "app"   ? "_" + p.name + "_apps"
                             : f.name == "zor" ? "_" + p.name + "_zors"
                                               : "_files";
        spec += ":" + f.name + ":" + action;
      }
      o << " \\\n        " << shq(spec);
    }
    // This entry sends arguments that are not flags to the state "args", which the code after the
    // case handles. A command without rules leaves the state unset, and the function returns after
    // its flags.
    if (!c.rules.empty()) o << " \\\n        '*: :->args'";
    o << " ;;\n";
  }
  // Counts the arguments in the same way as the bash function, so that the patterns of pattern()
  // serve both shells.
  o << "  esac\n"
    << "  [[ $state == args ]] || return\n"
    << "  # The command's arguments so far: the words that are neither flags nor their "
       "values.\n"
    << "  local at=\"\" w flag=\"\" files=\"\" apps=\"\" zors=\"\"\n"
    << "  local -a offer\n"
    << "  integer n=0 i\n"
    << "  for (( i = 2; i < CURRENT; i++ )); do\n"
    << "    w=${words[i]}\n"
    << "    if [[ -n $flag ]]; then flag=\"\"; continue; fi\n"
    << "    case $w in\n"
    << "      (-?*=*) ;;\n"
    << "      (-?*)\n"
    << "        w=${w#\"${w%%[!-]*}\"}\n"
    << "        [[ \" " << valueFlags() << " \" == *\" $w \"* ]] && flag=$w ;;\n"
    << "      (*) at+=\"$w \"; n+=1 ;;\n"
    << "    esac\n"
    << "  done\n"
    << "  case \"$cmd $n:$at\" in\n";
  for (const auto& c : p.commands)
    for (const auto& r : c.rules) {
      // The ending ;| is zsh's form of bash's ;;& and goes on testing the later patterns, so the
      // offers of several matching rules add up.
      o << "    (" << casePattern(pattern(c.name, r)) << ")";
      if (!r.offer.words.empty()) o << " offer+=(" << join(r.offer.words) << ")";
      if (r.offer.files) o << " files=1";
      if (r.offer.apps) o << " apps=1";
      if (r.offer.zors) o << " zors=1";
      o << " ;|\n";
    }
  // The last lines let the file work in two ways. When zsh autoloads it as a completion function,
  // the body runs on the first call and has to call the function it has just defined. When it is
  // sourced, it registers the function with compdef instead.
  o << "  esac\n"
    << "  (( $#offer )) && compadd -a offer\n"
    << "  [[ -n $apps ]] && _" << p.name << "_apps\n"
    << "  [[ -n $zors ]] && _" << p.name << "_zors\n"
    << "  [[ -n $files ]] && _files\n"
    << "  return 0\n"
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
  // The -f on the first line turns file names off for the program, and the rules that want them
  // bring them back with -F. The list of commands is a local variable, so the conditions that use
  // it are in double quotes: it is filled in while the file is loaded and would be gone later.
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
  // Both functions take the first word of the command line as the program and use the plain name
  // if that is empty.
  o << "function __" << n << "_apps\n"
    << self << listApps("$self") << "\nend\n"
    << "function __" << n << "_zors\n"
    << self << listZors("$self") << "\nend\n";
  // Does in fish what the loops in bash and zsh do, and compares the result with one pattern given
  // as argument. A flag without "=" is looked up among those that take a value; the branch for the
  // remaining flags is empty on purpose, so that they are not counted as arguments. The glob has
  // to match the whole text, which makes the blank after each argument significant.
  o << "# Whether the command and its arguments so far (the words that are neither flags nor\n"
    << "# their values) match a pattern of \"COMMAND N:WORD WORD \".\n"
    << "function __" << n << "_at\n"
    << "  set -l cmd\n  set -l at\n  set -l n 0\n  set -l flag\n"
    << "  for w in (commandline -opc)[2..-1]\n"
    << "    if test -n \"$flag\"\n"
    << "      set flag\n"
    << "    else if string match -qr -- '^-[^=]+$' $w\n"
    << "      contains -- (string trim -l -c - -- $w) " << valueFlags() << "; and set flag 1\n"
    << "    else if string match -q -- '-?*' $w\n"
    << "    else if test -z \"$cmd\"\n"
    << "      set cmd $w\n"
    << "    else\n"
    << "      set at \"$at$w \"\n"
    << "      set n (math $n + 1)\n"
    << "    end\n"
    << "  end\n"
    << "  string match -q -- $argv[1] \"$cmd $n:$at\"\n"
    << "end\n";
  // These go into the file inside single quotes, so fish runs the functions when a completion is
  // asked for and not while loading the file.
  std::string apps = "(__" + n + "_apps)";
  std::string zors = "(__" + n + "_zors)";
  for (const auto& c : p.commands) {
    // Flags depend on the command alone, not on the arguments typed so far, so they are offered
    // anywhere after it.
    std::string when = "-n '__fish_seen_subcommand_from " + c.name + "'";
    for (const auto& f : c.flags) {
      // fish adds the dashes itself: -l stands for a name after two dashes, -o for one after a
      // single dash.
      o << "complete -c " << n << " " << when << " "
        << (f.shown.rfind("--", 0) == 0 ? "-l " + f.name : "-o " + f.name);
      if (f.takesValue) {
        // Marks the flag as needing a value, so that fish completes the next word as that value.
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
    for (const auto& r : c.rules) {
      // pattern() is used without casePattern here, because the single quotes around it already
      // keep its blanks and stars for __NAME_at. Each kind of offer gets its own complete line
      // under this same condition.
      std::string at = "complete -c " + n + " -n \"__" + n + "_at '" + pattern(c.name, r) + "'\"";
      if (!r.offer.words.empty()) o << at << " -a " << shq(join(r.offer.words)) << "\n";
      if (r.offer.files) o << at << " -F\n";
      if (r.offer.apps) o << at << " -a " << shq(apps) << "\n";
      if (r.offer.zors) o << at << " -a " << shq(zors) << "\n";
    }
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
  // roff reads a line that starts with a dot or a single quote as a request; the zero-width \& in
  // front makes it text. Only the first character of the string is looked at, so longer texts have
  // to come in line by line, as roffBlock does.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// A help text as roff: indented lines (examples, flag tables) kept as they are, other
// lines each on its own line, or filled into paragraphs when the text was wrapped by hand.
std::string roffBlock(std::string_view text, bool fill = false) {
  std::ostringstream o;
  std::istringstream lines{std::string(text)};
  std::string line;
  // Tells whether a .nf block is open. Requests are written only when it changes, so that
  // consecutive indented lines share one block.
  bool literal = false;
  while (std::getline(lines, line)) {
    // Two leading blanks make a line literal. An empty line does not count as indented, so it
    // closes the block, and the next indented line opens a new one.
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
  // A text that ends with an indented line would otherwise leave filling turned off for the rest
  // of the page.
  if (literal) o << ".fi\n";
  return o.str();
}

struct ManEntry {
  std::string name, text;
};

std::string manHeader(std::string_view name, int section, std::string_view title) {
  std::ostringstream o;
  // The date field stays empty, so the same input gives the same page on any day.
  o << ".TH " << ozcli::asciiUpper(name) << " " << section << " \"\" \"" << name << " "
    << ozcli::kVersion << "\" \"" << title << "\"\n";
  return o.str();
}

// Puts fixed sections around the ones built from the table. Text from the table and the entry
// lists passes through roff(), while the fixed strings already contain roff escapes and must not
// go through it again, or their backslashes would be printed.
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
  // Each command gets a subsection with its synopsis as the heading and its whole help below, so a
  // flag described in the help is on the page as well.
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
  // Without an empty line the whole help becomes the synopsis and the description stays empty.
  std::string synopsis = help.substr(0, split);
  std::string rest = split == std::string::npos ? "" : help.substr(split + 2);
  // Drops the 7 characters of "usage: ", as the section heading already says this.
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
  // This help is wrapped by hand, so its lines are filled into paragraphs instead of being broken
  // where they end.
  o << ".fi\n.SH DESCRIPTION\n" << roffBlock(rest, true) << ".SH SEE ALSO\n.BR ozm (1)\n";
  return o.str();
}

// Returns what the command prints, and an empty string when it cannot be started. main takes an
// empty result as the failure.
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
  // An ofstream does not make missing folders. Folders that exist already are left alone; one that
  // cannot be made raises an exception instead of returning false.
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
  // The entries both programs share come first in the list, before the program's own.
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

  // Gathers the results of all writes: one that returns false does not keep the others from being
  // tried, and the error is reported once at the end.
  bool ok = true;
  for (const Persona* p : {&ozm, &zor}) {
    ok &= write(dir / "bash" / p->name, bash(*p));
    // The leading underscore is required, since compinit looks for completion functions in files
    // named that way.
    ok &= write(dir / "zsh" / ("_" + p->name), zsh(*p));
    ok &= write(dir / "fish" / (p->name + ".fish"), fish(*p));
  }
  ok &= write(dir / "man" / "ozm.1",
              manPage(ozm, ozcli::ozmCmds(), "deploy and run OZM instances", ozmEnv, ozmFiles));
  ok &= write(
      dir / "man" / "zorbu.1",
      manPage(zor, ozcli::zorCmds(), "talk to and control your Zorbu agent", zorEnv, zorFiles));
  // Runs the ozmd given on the command line. The quotes allow blanks in its path, and 2>&1 also
  // catches help printed on standard error.
  std::string ozmdHelp = run("\"" + std::string(argv[2]) + "\" --help 2>&1");
  // Stops the build rather than writing a page without content. The completions and the other two
  // man pages have been handled by then.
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
