#pragma once
// The per-user configuration directory and its JSON files. Files are created
// owner-only (0600 in a 0700 folder) and replaced atomically: written to a temporary
// name of this writer (NAME.tmp.PID.RANDOM), flushed to disk, then renamed over NAME.
// Runs that change a file take its lock (StoreLock) so that none loses another's save.

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

// OZM_CONFIG_DIR when set and not empty; else the platform's user configuration
// folder + "ozm"; else the temporary folder + "ozm-config". Not created here.
std::filesystem::path configDir();

// Reads and decodes NAME in the directory; result is untouched on failure.
Err loadJSON(std::string_view name, json& result);

// What a file may hold beyond being a JSON object, for a store whose reader passes over
// what it cannot take (a member of the wrong type): the reason the content is damaged,
// since a save would drop that part, or "" when the reader takes it all.
using StoreShape = std::string (*)(const json& doc);

// Writes the value as indented JSON (no final line feed) to NAME in the directory, under
// NAME's lock. A damaged NAME (see storeState, with shape) is first moved aside to
// NAME.damaged-YYYYMMDDTHHMMSSZ with a warning on stderr, so that what it held is not lost;
// the save fails, writing nothing, when it cannot be moved.
Err saveJSON(std::string_view name, const record& value, StoreShape shape = nullptr);
Err saveJSON(std::string_view name, const json& value, StoreShape shape = nullptr);

// The advisory lock on one store file, held for the guard's life: the lock file NAME.lock
// (0600) in the directory, which is created (0700) when missing. A command loads, changes
// and saves a file under its lock, so that runs at the same time see each other's saves
// instead of overwriting them. Waits while another run or thread holds it; guards on one
// name nested in one thread share the lock. When the lock cannot be taken (a folder that
// cannot be written, a file system without locks) the guard holds nothing and the work
// goes ahead unguarded: the save then reports its own failure, if any.
class StoreLock {
 public:
  explicit StoreLock(std::string_view name);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return !key_.empty(); }

 private:
  std::string key_;  // the lock file's path; empty when nothing is held
};

// What NAME in the directory holds. Damaged: the file exists but cannot be read, is not
// JSON, or holds neither an object nor null (this program writes only objects), or an
// object that shape, when given, finds damaged.
enum class StoreState { Missing, Damaged, Sound };
// why, when given, receives the reason a file is damaged ("invalid JSON", ...).
StoreState storeState(std::string_view name, std::string* why = nullptr,
                      StoreShape shape = nullptr);

// Carries the change that turned before into after over to current (the file as it is
// now, re-read under its lock), for runs that did not hold the lock from load to save.
// Objects are merged member by member, recursively, so that what only another run changed
// keeps its version; other values are replaced when before and after differ. A member
// removed in after leaves current only if it is still as it was in before: one that
// another run changed meanwhile is kept.
void applyChange(json& current, const json& before, const json& after);

}  // namespace ozcli
