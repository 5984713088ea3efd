/*
 * Holds the service's tables as one SQL script and runs it against the Db it is given. Except for
 * meta and blobs, the tables hang on apps: a row names its app directly, or through versions in
 * the case of files, and goes with it by cascade when foreign keys are enforced. File contents lie
 * apart in blobs, keyed by digest, so that versions can share them.
 */
#include "schema.h"

namespace ozmd {

namespace {

// SQLite lets a UNIQUE column hold many NULLs, so apps without a claim_digest do not collide.
// files.blob has no cascade: deleting a version drops its files rows but leaves the blobs.
// AUTOINCREMENT keeps the id of a deleted row from being given out again, which logs, without it,
// does not promise.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS apps(
  name TEXT PRIMARY KEY,
  runtime TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'app',
  brain TEXT NOT NULL DEFAULT 'off',
  live INTEGER NOT NULL DEFAULT 0,
  latest INTEGER NOT NULL DEFAULT 0,
  claimed INTEGER NOT NULL DEFAULT 0,
  claim_digest TEXT UNIQUE,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_app ON tokens(app);
CREATE TABLE IF NOT EXISTS link_tokens(
  digest TEXT PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  runtime TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  files INTEGER NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY(app, version));
CREATE TABLE IF NOT EXISTS blobs(digest TEXT PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS files(
  app TEXT NOT NULL,
  version INTEGER NOT NULL,
  path TEXT NOT NULL,
  blob TEXT NOT NULL REFERENCES blobs(digest),
  size INTEGER NOT NULL,
  PRIMARY KEY(app, version, path),
  FOREIGN KEY(app, version) REFERENCES versions(app, version) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS files_blob ON files(blob);
CREATE TABLE IF NOT EXISTS env(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(app, name));
CREATE TABLE IF NOT EXISTS logs(
  id INTEGER PRIMARY KEY,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  type TEXT NOT NULL,
  line TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS logs_app_type ON logs(app, type, id);
CREATE TABLE IF NOT EXISTS changes(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS changes_app ON changes(app, at);
CREATE TABLE IF NOT EXISTS rows(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  collection TEXT NOT NULL,
  created INTEGER NOT NULL,
  data TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS rows_app_collection ON rows(app, collection, id);
CREATE TABLE IF NOT EXISTS rules(
  app TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  collection TEXT NOT NULL,
  read TEXT NOT NULL,
  create_right TEXT NOT NULL,
  delete_right TEXT NOT NULL,
  PRIMARY KEY(app, collection));
)sql";

}  // namespace

// Can run again on a database that already has the tables, since IF NOT EXISTS skips what is
// there. For the same reason, a column changed in the script does not reach an existing table.
bool migrate(Db& db) { return db.script(kSchema); }

}  // namespace ozmd
