#pragma once
// Each area of the deploy tool appends its command rows through one function.

#include <vector>

#include "cli/dispatch.h"

namespace ozcli {

// apps, link, unlink, init, whoami, doctor, skill, upgrade, version (local.cc)
// deploy, push (deploy.cc)
void registerOzmDeploy(std::vector<cmd>& table);
void registerOzmLocal(std::vector<cmd>& table);
void registerOzmUpgrade(std::vector<cmd>& table);
void registerOzmManage(std::vector<cmd>& table);

}  // namespace ozcli
