#pragma once
// The top of the program: both personas' command tables and the parser registry,
// assembled from the areas' register functions, and the start-up that picks a persona.

#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.h"

namespace ozcli {

// The persona tables in listing order, and the commands with parsers of their own.
// Built once, on first use.
const std::vector<cmd>& ozmCmds();
const std::vector<cmd>& zorCmds();
const Parsers& parsers();

// The persona chosen by the program's path and first argument; removes a first
// argument "zor"/"zorbu" when it chose the agent client.
std::string_view choosePersona(std::string_view programPath, std::vector<std::string>& argv);

// The whole start-up: choose persona, dispatch, return the exit code.
int runMain(std::string_view programPath, std::vector<std::string> argv);

}  // namespace ozcli
