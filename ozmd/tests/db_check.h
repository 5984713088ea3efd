#pragma once
// The end-to-end tests' last look at the service's database: SQLite's own check of it.

#include <filesystem>
#include <string>

#include "storage/db.h"

// "ok" when the database in the data folder is whole; else SQLite's findings, or why it
// could not be opened or checked.
inline std::string databaseVerdict(const std::filesystem::path& dataDir) {
  std::string error;
  auto db = ozmd::Db::open(dataDir / "ozmd.db", error);
  if (!db) return "cannot open: " + error;
  std::string verdict;
  if (!db->query("PRAGMA integrity_check", {}, [&](const ozmd::Row& r) { verdict += r.text(0); })) {
    return "cannot check: " + db->error();
  }
  return verdict;
}
