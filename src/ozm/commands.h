#pragma once
// Each area of the deploy tool appends its command rows through one function; a
// command with its own parser would add it to the registry under "ozm NAME".

#include <vector>

#include "cli/dispatch.h"

namespace ozcli {

// apps, link, unlink, init, whoami, doctor, skill, upgrade, version (local.cc)
// deploy, push (deploy.cc)
void registerOzmDeploy(std::vector<cmd>& table, Parsers& parsers);
void registerOzmLocal(std::vector<cmd>& table, Parsers& parsers);
void registerOzmUpgrade(std::vector<cmd>& table, Parsers& parsers);
void registerOzmManage(std::vector<cmd>& table, Parsers& parsers);

}  // namespace ozcli
