/*
 * Builds both personas' command tables and one shared parser registry on first use and hands out
 * references to them from then on. Start-up takes the persona from the program's file name or,
 * failing that, from the first argument, then passes the matching table, the registry and the
 * arguments to dispatch. The choice must come before dispatch, because it may take the persona
 * word off the argument list.
 */
#include "personas.h"

#include <filesystem>

#include "ozm/commands.h"
#include "zorbu/commands.h"

namespace ozcli {

namespace {

// The usage listings' order. Areas register their rows in any order.
constexpr std::string_view kOzmListing =
    "deploy push status logs open env versions rollback promote claim data rules brain delete "
    "apps link unlink init whoami doctor skill upgrade version";
constexpr std::string_view kZorListing =
    "ask chat login status chats show tasks stop drop remind reminders unremind sh put get "
    "approve rm settings keys mcp skills zors use logout open skill";

struct Personas {
  Parsers parsers;
  std::vector<cmd> zor;
  std::vector<cmd> ozm;
};

const Personas& personas() {
  static const Personas all = [] {
    Personas p;
    registerOzmDeploy(p.ozm, p.parsers);
    registerOzmLocal(p.ozm, p.parsers);
    registerOzmUpgrade(p.ozm, p.parsers);
    registerOzmManage(p.ozm, p.parsers);
    registerZorConversation(p.zor, p.parsers);
    registerZorApprove(p.zor, p.parsers);
    registerZorAccount(p.zor, p.parsers);
    registerZorTasks(p.zor, p.parsers);
    registerZorChats(p.zor, p.parsers);
    registerZorRemind(p.zor, p.parsers);
    registerZorRemote(p.zor, p.parsers);
    registerZorSettings(p.zor, p.parsers);
    registerZorKeys(p.zor, p.parsers);
    registerZorMCP(p.zor, p.parsers);
    registerZorSkills(p.zor, p.parsers);
    // Ordering follows the last registration, since a row added later would miss it.
    orderTable(p.zor, kZorListing);
    orderTable(p.ozm, kOzmListing);
    return p;
  }();
  return all;
}

}  // namespace

const std::vector<cmd>& ozmCmds() { return personas().ozm; }
const std::vector<cmd>& zorCmds() { return personas().zor; }
const Parsers& parsers() { return personas().parsers; }

std::string_view choosePersona(std::string_view programPath, std::vector<std::string>& argv) {
  std::string base = std::filesystem::path(programPath).filename().string();
  // "zorbu.exe" becomes "zorbu". The comparison is case-sensitive, so "zorbu.EXE" keeps its ending
  // and fails the name test below.
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".exe") == 0) {
    base.resize(base.size() - 4);
  }
  // The hyphen matters: "zorbu-x" matches, "zorbux" does not. A match by name leaves argv whole,
  // even when it begins with "zor".
  if (base == "zorbu" || base.rfind("zorbu-", 0) == 0) return kZorbu;
  if (!argv.empty() && (argv[0] == "zor" || argv[0] == "zorbu")) {
    argv.erase(argv.begin());
    return kZorbu;
  }
  return kOzm;
}

int runMain(std::string_view programPath, std::vector<std::string> argv) {
  std::string_view persona = choosePersona(programPath, argv);
  return dispatch(persona, persona == kZorbu ? zorCmds() : ozmCmds(), parsers(), argv);
}

}  // namespace ozcli
