#pragma once
// A thin SQLite connection: every value reaches SQL as a bound parameter, statements are
// prepared once and reused, and failures are values (false plus error()), never thrown.
// Not thread-safe: the owner serialises access.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/message.h"

namespace ozmd {

struct Blob {
  std::string_view bytes;
};

// One bound parameter. Integers of other widths are cast by the caller on purpose.
using Param = std::variant<std::nullptr_t, int64_t, std::string_view, Blob>;

// The current row of a query.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::string text(int col) const;
  bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens (creating when missing) the database file; nullptr and error set on failure.
  static std::unique_ptr<Db> open(const std::filesystem::path& file, std::string& error);
  // A second connection to a database that open() made, for reading only: in WAL mode it
  // reads the last commit while the writer works.
  static std::unique_ptr<Db> openReader(const std::filesystem::path& file, std::string& error);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs several statements without parameters (schema, pragmas).
  bool script(std::string_view sql);
  // Runs one statement; rows it yields are ignored.
  bool exec(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs one statement and calls each for every row it yields.
  bool query(std::string_view sql, std::initializer_list<Param> params,
             const std::function<void(const Row&)>& each);
  // The first column of the first row, when there is one.
  bool scalar(std::string_view sql, std::initializer_list<Param> params, int64_t& value,
              bool& found);

  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  const std::string& error() const { return error_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  // A connection with the busy timeout and pragmas every connection of ozmd runs.
  static std::unique_ptr<Db> connect(const std::filesystem::path& file, int flags,
                                     std::string_view pragmas, std::string& error);
  sqlite3_stmt* prepared(std::string_view sql);
  bool bindAll(sqlite3_stmt* s, std::initializer_list<Param> params);
  bool fail(std::string_view what);

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
  std::string error_;
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed, so that
// a failed request leaves nothing behind.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  bool ok() const { return begun_; }
  bool commit();

 private:
  Db& db_;
  bool begun_ = false;
  bool done_ = false;
};

// A failed step of the database as a refusal, and as an answer: the details go to ozmd's
// log only.
ApiError storageError(const Db& db);
Response internalError(const Db& db);

}  // namespace ozmd
