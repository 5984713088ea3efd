/*
 * Takes one command line from its first word to an exit code. Help and version are answered here,
 * ahead of the table lookup, so rows with those names serve listings and help texts but are not
 * run. Any other row gets its arguments parsed by its registered parser or by parseArgs, then
 * runs. Parsing and running share one try block, so errors and exceptions alike reach finish as an
 * Err.
 */
#include "cli/dispatch.h"

#include <algorithm>
#include <exception>
#include <new>
#include <sstream>

#include "cli/build_info.h"
#include "cli/format.h"
#include "cli/output.h"

namespace ozcli {

void orderTable(std::vector<cmd>& table, std::string_view listing) {
  std::vector<std::string> names;
  std::istringstream in{std::string(listing)};
  for (std::string w; in >> w;) names.push_back(w);
  auto position = [&](const cmd& c) {
    // An unlisted name gets names.size(), one past the last listed index. Such rows tie and the
    // stable sort keeps their order: listing "b a" turns rows a, x, b into b, a, x.
    return static_cast<size_t>(std::find(names.begin(), names.end(), c.name) - names.begin());
  };
  std::stable_sort(table.begin(), table.end(),
                   [&](const cmd& a, const cmd& b) { return position(a) < position(b); });
}

void cmdHelp(std::string_view persona, const cmd& c) {
  out(fmt("%s %s %s\n\n%s\n", {persona, c.name, c.args, c.help}));
}

void usage(std::string_view persona, const std::vector<cmd>& table) {
  std::string text;
  if (persona == kZorbu) {
    text = "zorbu: talk to and control your Zorbu agent. " + homeURL() + "/new\n";
  } else {
    text = "ozm: deploy and run OZM instances (free mini VPS's for AI agents). " + homeURL() + "\n";
  }
  text += "\nUsage: " + std::string(persona) + " <command> [args] [--json]\n\n";
  size_t width = 0;
  // The widest name with synopsis sets the summary column, so it must be known before the first
  // row is written.
  for (const auto& c : table) width = std::max(width, charCount(c.name + " " + c.args));
  for (const auto& c : table) {
    std::string summary = c.help.substr(0, c.help.find('\n'));
    text += "  " + pad(c.name + " " + c.args, width) + "  " + summary + "\n";
  }
  text += "\nMore: " + std::string(persona) +
          " help <command>. For agents: " + std::string(persona) + " skill\n";
  out(text);
}

namespace {
// The pointer refers into the caller's table and holds as long as that table is unchanged; null
// means no such row.
const cmd* lookup(const std::vector<cmd>& table, std::string_view name) {
  for (const auto& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Looks at the raw words, for the paths where no parser has finished filling Args.
bool anyJSONFlag(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--json") != argv.end();
}

// The last resort for what a parser or command let escape: errors are values
// everywhere else, so this is a fault of the program, reported like any failure.
cliErr escapedError(const std::exception_ptr& thrown) {
  // Rethrowing recovers the exception's type. bad_alloc derives from std::exception, so its
  // handler has to come first.
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return plainErr("out of memory");
  } catch (const std::exception& x) {
    return plainErr(std::string("internal error: ") + x.what());
  } catch (...) {
    return plainErr("internal error");
  }
}
}  // namespace

int dispatch(std::string_view persona, const std::vector<cmd>& table, const Parsers& parsers,
             const std::vector<std::string>& argv) {
  if (argv.empty()) {
    usage(persona, table);
    return kExitOK;
  }
  const std::string& first = argv[0];
  if (first == "help" || first == "-h" || first == "--help") {
    if (argv.size() > 1) {
      // A name that is not in the table falls through to the general usage text, still with
      // kExitOK.
      if (const cmd* c = lookup(table, argv[1])) {
        cmdHelp(persona, *c);
        return kExitOK;
      }
    }
    usage(persona, table);
    return kExitOK;
  }
  // Catches help directly after the command word, before a command's own parser sees it. Help
  // further along is found through the "help" flag once parsing is done.
  if (argv.size() > 1 && (argv[1] == "-h" || argv[1] == "--help")) {
    if (const cmd* c = lookup(table, first)) {
      cmdHelp(persona, *c);
      return kExitOK;
    }
  }
  if (first == "version" || first == "--version") {
    if (argv.size() > 1 && argv[1] == "--json") {
      out("{\"name\":\"" + std::string(persona) + "\",\"version\":\"" + std::string(kVersion) +
          "\"}\n");
    } else {
      out(std::string(persona) + " " + std::string(kVersion) + "\n");
    }
    return kExitOK;
  }
  const cmd* c = lookup(table, first);
  if (!c) {
    Args a;
    a.JSON = anyJSONFlag(argv);
    fail(&a, plainErr(fmt("unknown command %q", {first})),
         "run `" + std::string(persona) + " help` to see the commands");
    return kExitUsage;
  }
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  // Declared outside the try block because both the handler and finish still need whatever was
  // parsed before an exception.
  Args a;
  Err e;
  bool parsed = false;
  try {
    if (auto it = parsers.find(std::string(persona) + " " + c->name); it != parsers.end()) {
      e = it->second(rest, a);
    } else {
      e = parseArgs(rest, a);
    }
    // Separates a throwing parser from a throwing command: after a completed parse, a.JSON stands
    // as the parser set it, including "--json=false".
    parsed = true;
    if (!e && a.Bool("help")) {
      cmdHelp(persona, *c);
      return kExitOK;
    }
    // A parse error skips the command and goes straight to finish.
    if (!e) e = c->run(a);
  } catch (...) {
    // A parser that did not finish may not have seen --json yet.
    if (!parsed) a.JSON = anyJSONFlag(rest);
    e = escapedError(std::current_exception());
  }
  return finish(CmdRef{persona, c->name, c->args}, &a, e);
}

}  // namespace ozcli
