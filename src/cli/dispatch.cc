#include "cli/dispatch.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "cli/format.h"
#include "cli/output.h"
#include "ozm/commands.h"

namespace ozcli {

std::string serviceDomain() { return OZM_SERVICE_DOMAIN; }
std::string homeURL() { return "https://" + serviceDomain(); }

void ozmOrder(std::vector<cmd>& table) {
  static constexpr std::string_view kListing =
      "deploy push status logs open env versions rollback promote claim data rules brain delete "
      "apps link unlink init whoami doctor skill upgrade version";
  std::vector<std::string> names;
  std::istringstream in{std::string(kListing)};
  for (std::string w; in >> w;) names.push_back(w);
  auto position = [&](const cmd& c) {
    auto it = std::find(names.begin(), names.end(), c.name);
    return it == names.end() ? names.size() + 1 : static_cast<size_t>(it - names.begin()) + 1;
  };
  std::stable_sort(table.begin(), table.end(),
                   [&](const cmd& a, const cmd& b) { return position(a) < position(b); });
}

const std::vector<cmd>& ozmCmds() {
  static const std::vector<cmd> table = [] {
    std::vector<cmd> t;
    registerOzmDeploy(t);
    registerOzmLocal(t);
    registerOzmUpgrade(t);
    registerOzmManage(t);
    ozmOrder(t);
    return t;
  }();
  return table;
}

const std::vector<cmd>& zorCmds() {
  static const std::vector<cmd> table;
  return table;
}

const std::map<std::string, ParserFn, std::less<>>& parsers() {
  static const std::map<std::string, ParserFn, std::less<>> registry;
  return registry;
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
const cmd* lookup(const std::vector<cmd>& table, std::string_view name) {
  for (const auto& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
}  // namespace

int dispatch(std::string_view persona, const std::vector<cmd>& table,
             const std::vector<std::string>& argv) {
  if (argv.empty()) {
    usage(persona, table);
    return kExitOK;
  }
  const std::string& first = argv[0];
  if (first == "help" || first == "-h" || first == "--help") {
    if (argv.size() > 1) {
      if (const cmd* c = lookup(table, argv[1])) {
        cmdHelp(persona, *c);
        return kExitOK;
      }
    }
    usage(persona, table);
    return kExitOK;
  }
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
    a.JSON = std::find(argv.begin(), argv.end(), "--json") != argv.end();
    fail(&a, plainErr(fmt("unknown command %q", {first})),
         "run `" + std::string(persona) + " help` to see the commands");
    return kExitUsage;
  }
  std::vector<std::string> rest(argv.begin() + 1, argv.end());
  Args a;
  Err e;
  auto& reg = parsers();
  if (auto it = reg.find(std::string(persona) + " " + c->name); it != reg.end()) {
    e = it->second(rest, a);
  } else {
    e = parseArgs(rest, a);
  }
  if (!e && a.Bool("help")) {
    cmdHelp(persona, *c);
    return kExitOK;
  }
  if (!e) e = c->run(a);
  return finish(CmdRef{persona, c->name, c->args}, &a, e);
}

std::string_view choosePersona(std::string_view programPath, std::vector<std::string>& argv) {
  std::string base = std::filesystem::path(programPath).filename().string();
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".exe") == 0) {
    base.resize(base.size() - 4);
  }
  if (base == "zorbu" || base.rfind("zorbu-", 0) == 0) return kZorbu;
  if (!argv.empty() && (argv[0] == "zor" || argv[0] == "zorbu")) {
    argv.erase(argv.begin());
    return kZorbu;
  }
  return kOzm;
}

int runMain(std::string_view programPath, std::vector<std::string> argv) {
  std::string_view persona = choosePersona(programPath, argv);
  return dispatch(persona, persona == kZorbu ? zorCmds() : ozmCmds(), argv);
}

}  // namespace ozcli
