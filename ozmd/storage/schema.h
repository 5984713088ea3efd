#pragma once
// The database's tables. Every statement is idempotent, so opening an existing database
// runs it again harmlessly; a column added to a released table is added to an older
// database's copy of it.

#include "storage/db.h"

namespace ozmd {

// Creates whatever tables, indexes and columns are missing; false with db.error() on failure.
bool migrate(Db& db);

}  // namespace ozmd
