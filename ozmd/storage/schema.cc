/*
 * Brings a database up to the present table layout, in two passes that can be repeated at each
 * start. The first runs one script of CREATE ... IF NOT EXISTS statements, which fills in missing
 * tables and indexes and leaves existing ones alone. The second walks a list of later columns and
 * adds those an older table still lacks, inside one transaction. The script has to come first,
 * since the second pass alters tables that it creates. Deleting an app relies on the cascades
 * declared here, which SQLite honours only on connections with foreign_keys on, as Db::open sets
 * it.
 */
#include "storage/schema.h"

namespace ozmd {

namespace {

// Most tables hang off apps(name), so deleting an app also clears what hangs below it: versions
// takes its files along, and agents takes agent_chats and through them agent_turns. blobs stands
// apart: its rows outlive the files that used them, and one still referenced by files cannot be
// deleted. Tables such as agent_jobs and agent_tasks hold a chat id without a foreign key, so
// deleting a chat removes its turns but leaves those rows. agent_settings, agent_keys and others
// reference apps directly and so can exist before an agents row does. AUTOINCREMENT keeps the ids
// of deleted rows from being handed out again.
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

-- Hosted agents (apps of kind harness): every agent table is here, keyed by the agent,
-- and goes with the app. Work-folder, schedule, settings, key and skill tables of the
-- agent belong in this block too.
CREATE TABLE IF NOT EXISTS agents(
  name TEXT PRIMARY KEY REFERENCES apps(name) ON DELETE CASCADE,
  salt TEXT NOT NULL,
  digest TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS agent_chats(
  agent TEXT NOT NULL REFERENCES agents(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  title TEXT NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  unread INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(agent, id));
CREATE TABLE IF NOT EXISTS agent_turns(
  id INTEGER PRIMARY KEY,
  agent TEXT NOT NULL,
  chat TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  t INTEGER NOT NULL,
  FOREIGN KEY(agent, chat) REFERENCES agent_chats(agent, id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS agent_turns_chat ON agent_turns(agent, chat, id);
CREATE TABLE IF NOT EXISTS agent_jobs(
  agent TEXT NOT NULL REFERENCES agents(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  chat TEXT NOT NULL,
  task TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY(agent, id));
CREATE INDEX IF NOT EXISTS agent_jobs_chat ON agent_jobs(agent, chat);
CREATE TABLE IF NOT EXISTS agent_tasks(
  agent TEXT NOT NULL REFERENCES agents(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  chat TEXT NOT NULL,
  brief TEXT NOT NULL,
  status TEXT NOT NULL,
  progress TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  job TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY(agent, id));
CREATE INDEX IF NOT EXISTS agent_tasks_chat ON agent_tasks(agent, chat, created);
CREATE TABLE IF NOT EXISTS agent_approvals(
  agent TEXT NOT NULL REFERENCES agents(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  chat TEXT NOT NULL,
  task TEXT NOT NULL DEFAULT '',
  server TEXT NOT NULL,
  tool TEXT NOT NULL,
  detail TEXT NOT NULL,
  input TEXT NOT NULL,
  state TEXT NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY(agent, id));
CREATE TABLE IF NOT EXISTS agent_allowed_tools(
  agent TEXT NOT NULL REFERENCES agents(name) ON DELETE CASCADE,
  tool TEXT NOT NULL,
  PRIMARY KEY(agent, tool));
CREATE TABLE IF NOT EXISTS agent_settings(
  agent TEXT PRIMARY KEY REFERENCES apps(name) ON DELETE CASCADE,
  config TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS agent_keys(
  agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY(agent, name));
CREATE TABLE IF NOT EXISTS agent_skills(
  agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  summary TEXT NOT NULL,
  content TEXT NOT NULL,
  updated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(agent, name));
CREATE TABLE IF NOT EXISTS agent_connectors(
  agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  approve TEXT NOT NULL,
  oauth INTEGER NOT NULL,
  sealed BLOB,
  tools TEXT NOT NULL,
  error TEXT NOT NULL,
  query_sealed BLOB,
  oauth_sealed BLOB,
  PRIMARY KEY(agent, name));
CREATE TABLE IF NOT EXISTS agent_oauth_clients(
  agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  issuer TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  sealed BLOB NOT NULL,
  PRIMARY KEY(agent, issuer, redirect_uri));
CREATE TABLE IF NOT EXISTS agent_schedules(
  agent TEXT NOT NULL REFERENCES apps(name) ON DELETE CASCADE,
  id TEXT NOT NULL,
  message TEXT NOT NULL,
  at INTEGER NOT NULL,
  cron TEXT NOT NULL DEFAULT '',
  tz TEXT NOT NULL DEFAULT '',
  session TEXT NOT NULL,
  created INTEGER NOT NULL,
  runs INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  last_run INTEGER NOT NULL DEFAULT 0,
  last_job TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(agent, id));
CREATE INDEX IF NOT EXISTS agent_schedules_at ON agent_schedules(at);
)sql";

// Columns added after their table was first released: CREATE TABLE IF NOT EXISTS leaves an
// older table as it is, so each is added when missing. Append only.
struct AddedColumn {
  // All three parts are pasted into SQL text as they are, so they must be plain identifiers and a
  // column type written in this source, never input from outside.
  std::string_view table, column, declaration;
};
// Each column here also stands in kSchema, which serves new databases, while this list serves
// older ones; a new column needs both entries. SQLite refuses to add a NOT NULL column without a
// non-null default, and a plain BLOB leaves NULL in the rows that already exist, so readers must
// expect NULL there.
constexpr AddedColumn kAddedColumns[] = {
    // The query of a connector's address, sealed: it may carry a credential.
    {"agent_connectors", "query_sealed", "BLOB"},
    // An OAuth connector's tokens and what refreshing them takes, sealed.
    {"agent_connectors", "oauth_sealed", "BLOB"},
};

}  // namespace

// On a new database the script already creates the listed columns, so the loop finds each one
// present and alters nothing. On a database whose agent_connectors lacks both, it runs two ALTER
// TABLE statements and commits them together. Any false return leaves the reason in db.error().
bool migrate(Db& db) {
  if (!db.script(kSchema)) return false;
  // In one write transaction, so that two processes opening an old database at once do
  // not both add a column.
  Tx tx(db);
  // BEGIN IMMEDIATE takes the write lock at once, waiting up to the connection's busy timeout of
  // 5000 ms. Without the lock the checks below could be outdated by the time a column is added, so
  // nothing goes on without it.
  if (!tx.ok()) return false;
  // The returns inside this loop need no cleanup: the destructor of tx rolls back, so columns
  // added in earlier rounds vanish too and the next start begins again from the same state.
  for (const auto& add : kAddedColumns) {
    bool present = false;
    if (!db.query("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {add.table, add.column},
                  [&](const Row&) { present = true; })) {
      return false;
    }
    if (present) continue;
    // Identifiers cannot be bound as parameters, so the statement is put together as text, for
    // example "ALTER TABLE agent_connectors ADD COLUMN query_sealed BLOB".
    std::string sql = "ALTER TABLE " + std::string(add.table) + " ADD COLUMN " +
                      std::string(add.column) + " " + std::string(add.declaration);
    // script() rather than exec(), as exec() would keep a prepared statement in the cache that is
    // never needed a second time.
    if (!db.script(sql)) return false;
  }
  // If COMMIT fails, tx does not count as done and its destructor still rolls back.
  return tx.commit();
}

}  // namespace ozmd
