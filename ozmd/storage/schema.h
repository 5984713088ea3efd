#pragma once
// The database's tables. Every statement is idempotent, so opening an existing database
// runs it again harmlessly.

#include "storage/db.h"

namespace ozmd {

// Creates whatever tables and indexes are missing; false with db.error() on failure.
bool migrate(Db& db);

}  // namespace ozmd
