#pragma once
// Command tables and dispatch for both personas.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/errors.h"

namespace ozcli {

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kOzm = "ozm";
inline constexpr std::string_view kZorbu = "zorbu";

using CmdFn = std::function<Err(const Args&)>;
using ParserFn = std::function<Err(const std::vector<std::string>&, Args&)>;

// One row of a command table.
struct cmd {
  std::string name;
  std::string args;  // synopsis, may be empty
  std::string help;  // first line is the summary
  CmdFn run;
};

// The persona tables, built on first use in their fixed order (the deploy tool's ends
// in listing order). Commands join a table through their area's register function.
const std::vector<cmd>& ozmCmds();
const std::vector<cmd>& zorCmds();
// Commands with their own parser, keyed "persona command" (e.g. "zorbu sh").
const std::map<std::string, ParserFn, std::less<>>& parsers();

// Sorts the deploy tool's table stably into its listing order.
void ozmOrder(std::vector<cmd>& table);

// Runs one command line (the arguments after the program name and persona word);
// returns the exit code.
int dispatch(std::string_view persona, const std::vector<cmd>& table,
             const std::vector<std::string>& argv);

// The persona chosen by the program's path and first argument; removes a first
// argument "zor"/"zorbu" when it chose the agent client.
std::string_view choosePersona(std::string_view programPath, std::vector<std::string>& argv);

// The whole start-up: choose persona, dispatch, return the exit code.
int runMain(std::string_view programPath, std::vector<std::string> argv);

void cmdHelp(std::string_view persona, const cmd& c);
void usage(std::string_view persona, const std::vector<cmd>& table);

// The service's addresses as this build knows them.
std::string serviceDomain();
std::string homeURL();  // "https://" + domain

}  // namespace ozcli
