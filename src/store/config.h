#pragma once
// The per-user configuration directory and its JSON files. Files are created
// owner-only (0600 in a 0700 folder) and replaced atomically: written to NAME.tmp,
// flushed to disk, then renamed over NAME.

#include <filesystem>
#include <string_view>

#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

// OZM_CONFIG_DIR when set and not empty; else the platform's user configuration
// folder + "ozm"; else the temporary folder + "ozm-config". Not created here.
std::filesystem::path configDir();

// Reads and decodes NAME in the directory; result is untouched on failure.
Err loadJSON(std::string_view name, json& result);

// Writes the value as indented JSON (no final line feed) to NAME in the directory.
Err saveJSON(std::string_view name, const record& value);
Err saveJSON(std::string_view name, const json& value);

}  // namespace ozcli
