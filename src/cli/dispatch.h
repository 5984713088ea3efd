#pragma once
// Command rows and dispatch, the same for both personas. The tables themselves are
// assembled at the top of the program (src/personas.cc) from the areas' register
// functions.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/errors.h"

namespace ozcli {

inline constexpr std::string_view kOzm = "ozm";
inline constexpr std::string_view kZorbu = "zorbu";

using CmdFn = std::function<Err(const Args&)>;
// The contract of parseArgs: the arguments after the command word in, Args and error out.
using ParserFn = std::function<Err(const std::vector<std::string>&, Args&)>;

// One row of a command table.
struct cmd {
  std::string name;
  std::string args;  // synopsis, may be empty
  std::string help;  // first line is the summary
  CmdFn run;
};

// Commands with their own parser, keyed "persona command" (e.g. "zorbu sh"); every
// other command is parsed by parseArgs. Filled by the areas' register functions.
using Parsers = std::map<std::string, ParserFn, std::less<>>;

// Sorts a table stably into the order of listing, a blank-separated list of command
// names; rows the listing does not name keep their order after all that it does.
void orderTable(std::vector<cmd>& table, std::string_view listing);

// Runs one command line (the arguments after the program name and persona word) with
// the persona's table and the parser registry; returns the exit code. Whatever escapes
// a parser or a command (an exception) is reported through finish with exit code 1.
int dispatch(std::string_view persona, const std::vector<cmd>& table, const Parsers& parsers,
             const std::vector<std::string>& argv);

void cmdHelp(std::string_view persona, const cmd& c);
void usage(std::string_view persona, const std::vector<cmd>& table);

}  // namespace ozcli
