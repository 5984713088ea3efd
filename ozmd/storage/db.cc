#include "storage/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ozmd {

std::string Row::text(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::unique_ptr<Db> Db::connect(const std::filesystem::path& file, int flags,
                                std::string_view pragmas, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return nullptr;
  }
  std::unique_ptr<Db> db(new Db(raw));
  // Another process (ozmd mint) may write while the service runs.
  sqlite3_busy_timeout(raw, 5000);
  if (!db->script(pragmas)) {
    error = db->error();
    return nullptr;
  }
  return db;
}

std::unique_ptr<Db> Db::open(const std::filesystem::path& file, std::string& error) {
  // The file holds env values: owner-only from the start (SQLite gives its -wal and -shm
  // files the same mode). Only a file made here is opened and closed outside SQLite:
  // closing a descriptor of a file drops every lock this process holds on it, and with
  // them the other connections' claim on the database, so that another process's
  // connection, closing, would take itself for the last one and remove the write-ahead
  // log from under them.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    error = "cannot open " + file.string();
    return nullptr;
  }
  return connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;",
                 error);
}

std::unique_ptr<Db> Db::openReader(const std::filesystem::path& file, std::string& error) {
  // Opened for writing, used only for reading: a read-only connection cannot rebuild the
  // WAL index itself and fails where this one reads on.
  return connect(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "PRAGMA query_only=1;", error);
}

Db::~Db() {
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
  sqlite3_close(db_);
}

bool Db::fail(std::string_view what) {
  error_ = std::string(what) + ": " + sqlite3_errmsg(db_);
  return false;
}

bool Db::script(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    error_ = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    return false;
  }
  return true;
}

sqlite3_stmt* Db::prepared(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &s, nullptr) != SQLITE_OK) {
    fail("prepare");
    return nullptr;
  }
  cache_.emplace(std::string(sql), s);
  return s;
}

bool Db::bindAll(sqlite3_stmt* s, std::initializer_list<Param> params) {
  int i = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(s, i);
    } else if (auto* n = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(s, i, *n);
    } else if (auto* t = std::get_if<std::string_view>(&p)) {
      rc = sqlite3_bind_text64(s, i, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(p);
      // A zero-length blob still has to bind as a blob, not as NULL. Not copied: the
      // bytes outlive the statement's run, and the binding is cleared before its next.
      rc = sqlite3_bind_blob64(s, i, b.bytes.empty() ? "" : b.bytes.data(), b.bytes.size(),
                               SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return fail("bind");
    ++i;
  }
  return true;
}

bool Db::query(std::string_view sql, std::initializer_list<Param> params,
               const std::function<void(const Row&)>& each) {
  sqlite3_stmt* s = prepared(sql);
  if (!s || !bindAll(s, params)) return false;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      if (each) each(Row(s));
      continue;
    }
    bool ok = rc == SQLITE_DONE || fail("step");
    sqlite3_reset(s);
    return ok;
  }
}

bool Db::exec(std::string_view sql, std::initializer_list<Param> params) {
  return query(sql, params, nullptr);
}

bool Db::scalar(std::string_view sql, std::initializer_list<Param> params, int64_t& value,
                bool& found) {
  found = false;
  return query(sql, params, [&](const Row& r) {
    if (found) return;
    found = !r.isNull(0);
    value = r.integer(0);
  });
}

Tx::Tx(Db& db) : db_(db) { begun_ = db_.exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (begun_ && !done_) db_.exec("ROLLBACK");
}

bool Tx::commit() {
  if (!begun_ || done_) return false;
  done_ = db_.exec("COMMIT");
  return done_;
}

ApiError storageError(const Db& db) {
  // The database's message names the failing step, never a bound value.
  std::fprintf(stderr, "ozmd: storage error: %s\n", db.error().c_str());
  return {500, "internal", "storage error, see the ozmd log"};
}

Response internalError(const Db& db) { return errorAnswer(storageError(db)); }

}  // namespace ozmd
