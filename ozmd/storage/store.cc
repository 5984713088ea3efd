/*
 * Turns named calls into SQL, binding arguments to the ? marks in order and copying result columns
 * out by position, so a select list and its lambda must change together. A query that matches no
 * row still returns true; the miss shows as a found flag, an untouched out-parameter or a list
 * with nothing added. No method opens a transaction, so calls that must stand or fall together
 * need one held by the caller. Versions share file contents through blobs keyed by digest, which
 * is why pruning versions and dropping blobs are separate steps.
 */
#include "storage/store.h"

namespace ozmd {

namespace {
using SV = std::string_view;
}  // namespace

bool Store::setBase(SV base) {
  return db_.exec(
      "INSERT INTO meta(key, value) VALUES('base', ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {base});
}

// out is written only when the row exists, so the caller must pass an empty string to be able to
// tell that no address was recorded.
bool Store::base(std::string& out) {
  return db_.query("SELECT value FROM meta WHERE key = 'base'", {},
                   [&](const Row& row) { out = row.text(0); });
}

// ---- apps ---------------------------------------------------------------------------

bool Store::loadApp(SV name, App& app, bool& found) {
  // Cleared before the query so that neither a missing app nor a failed statement leaves a stale
  // true from an earlier call. On a miss, app keeps whatever the caller had in it.
  found = false;
  return db_.query(
      "SELECT name, runtime, kind, brain, live, latest, claimed, created FROM apps "
      "WHERE name = ?",
      {name}, [&](const Row& row) {
        found = true;
        app.name = row.text(0);
        app.runtime = row.text(1);
        app.kind = row.text(2);
        app.brain = row.text(3);
        app.live = row.integer(4);
        app.latest = row.integer(5);
        app.claimed = row.integer(6) != 0;
        app.created = row.integer(7);
      });
}

// Brain, live, latest, claimed and claim_digest are not listed, so a new row takes the table's
// defaults for them, whatever app holds in those fields.
bool Store::addApp(const App& app) {
  return db_.exec("INSERT INTO apps(name, runtime, kind, created) VALUES(?, ?, ?, ?)",
                  {SV(app.name), SV(app.runtime), SV(app.kind), app.created});
}

bool Store::setClaimDigest(SV app, SV digest) {
  return db_.exec("UPDATE apps SET claim_digest = ? WHERE name = ?", {digest, app});
}

// A miss leaves name as passed in, so it has to start empty. An app whose digest is NULL cannot
// match, because in SQL nothing equals NULL.
bool Store::unclaimedApp(SV claimDigest, std::string& name) {
  return db_.query("SELECT name FROM apps WHERE claim_digest = ? AND claimed = 0", {claimDigest},
                   [&](const Row& row) { name = row.text(0); });
}

// Sets the flag and erases the digest in one statement, so a claim code stops matching at the same
// moment the app becomes claimed.
bool Store::markClaimed(SV app) {
  return db_.exec("UPDATE apps SET claimed = 1, claim_digest = NULL WHERE name = ?", {app});
}

// Writes from a whole App, so fill it with loadApp first: a field left at its default would
// overwrite the stored value. Brain and claimed are not saved by this call.
bool Store::setVersions(const App& app) {
  return db_.exec("UPDATE apps SET latest = ?, live = ?, runtime = ?, kind = ? WHERE name = ?",
                  {app.latest, app.live, SV(app.runtime), SV(app.kind), SV(app.name)});
}

// Moves only the live pointer. Latest stays, so going back from version 7 to 5 does not change
// which number counts as newest.
bool Store::setLive(SV app, int64_t version) {
  return db_.exec("UPDATE apps SET live = ? WHERE name = ?", {version, app});
}

bool Store::setBrain(SV app, SV brain) {
  return db_.exec("UPDATE apps SET brain = ? WHERE name = ?", {brain, app});
}

bool Store::deleteApp(SV app) { return db_.exec("DELETE FROM apps WHERE name = ?", {app}); }

// ---- tokens and links ---------------------------------------------------------------

bool Store::addToken(SV digest, SV app, SV kind, int64_t created) {
  return db_.exec("INSERT INTO tokens(digest, app, kind, created) VALUES(?, ?, ?, ?)",
                  {digest, app, kind, created});
}

bool Store::tokenOf(SV digest, SV app) {
  // Digest and app are tested together, so a token that belongs to another app leaves this false.
  bool match = false;
  db_.query("SELECT 1 FROM tokens WHERE digest = ? AND app = ?", {digest, app},
            [&](const Row&) { match = true; });
  return match;
}

// Both outputs stay as they were when the digest is unknown, so app must be empty on entry for the
// caller to see the miss.
bool Store::tokenOwner(SV digest, std::string& app, std::string& kind) {
  return db_.query("SELECT app, kind FROM tokens WHERE digest = ?", {digest}, [&](const Row& row) {
    app = row.text(0);
    kind = row.text(1);
  });
}

bool Store::isDeployToken(SV digest) {
  bool match = false;
  db_.query("SELECT 1 FROM tokens WHERE digest = ? AND kind = 'deploy'", {digest},
            [&](const Row&) { match = true; });
  return match;
}

// Removes every deploy token of the app at once; its tokens of other kinds keep working.
bool Store::dropDeployTokens(SV app) {
  return db_.exec("DELETE FROM tokens WHERE app = ? AND kind = 'deploy'", {app});
}

bool Store::addLink(SV digest, SV app, int64_t expires) {
  return db_.exec("INSERT INTO link_tokens(digest, app, expires) VALUES(?, ?, ?)",
                  {digest, app, expires});
}

// The bound is inclusive: with now = 100, a link that expires at 100 goes and one that expires at
// 101 stays.
bool Store::dropExpiredLinks(int64_t now) {
  return db_.exec("DELETE FROM link_tokens WHERE expires <= ?", {now});
}

// Looks at the digest alone and not at expires, so dropExpiredLinks has to run first with the
// current time. Reading does not use the link up either; dropLink does that.
bool Store::linkApp(SV digest, std::string& app) {
  return db_.query("SELECT app FROM link_tokens WHERE digest = ?", {digest},
                   [&](const Row& row) { app = row.text(0); });
}

bool Store::dropLink(SV digest) {
  return db_.exec("DELETE FROM link_tokens WHERE digest = ?", {digest});
}

// ---- changes and logs ---------------------------------------------------------------

bool Store::dropChangesUpTo(SV app, int64_t at) {
  return db_.exec("DELETE FROM changes WHERE app = ? AND at <= ?", {app, at});
}

bool Store::changeCount(SV app, int64_t& count) {
  // COUNT(*) yields one row even for an app without changes, so the flag carries no news and is
  // not passed on.
  bool found = false;
  return db_.scalar("SELECT COUNT(*) FROM changes WHERE app = ?", {app}, count, found);
}

bool Store::addChange(SV app, int64_t at) {
  return db_.exec("INSERT INTO changes(app, at) VALUES(?, ?)", {app, at});
}

bool Store::addLogLine(SV app, SV type, SV line) {
  return db_.exec("INSERT INTO logs(app, type, line) VALUES(?, ?, ?)", {app, type, line});
}

// Orders by id, that is by insertion, and appends to the list without clearing it. A caller that
// shows lines oldest first has to reverse them.
bool Store::newestLogLines(SV app, SV type, int64_t count, std::vector<std::string>& newestFirst) {
  return db_.query("SELECT line FROM logs WHERE app = ? AND type = ? ORDER BY id DESC LIMIT ?",
                   {app, type, count}, [&](const Row& row) { newestFirst.push_back(row.text(0)); });
}

bool Store::trimRequestLog(SV app, int64_t kept) {
  return db_.exec(
      "DELETE FROM logs WHERE app = ? AND type = 'request' AND id <= (SELECT id FROM logs "
      "WHERE app = ? AND type = 'request' ORDER BY id DESC LIMIT 1 OFFSET ?)",
      {app, app, kept});
}

// The subquery finds the newest line that is one too many, and everything up to its id goes. With
// ids 10 to 14 and kept = 3, OFFSET 3 skips 14, 13 and 12 and lands on 11, so 10 and 11 are
// deleted. With kept lines or fewer the subquery is NULL, the comparison is not true and nothing
// is deleted. App and type are bound twice because ids are shared by all logs.
bool Store::trimLog(SV app, SV type, int64_t kept) {
  return db_.exec(
      "DELETE FROM logs WHERE app = ? AND type = ? AND id <= (SELECT id FROM logs "
      "WHERE app = ? AND type = ? ORDER BY id DESC LIMIT 1 OFFSET ?)",
      {app, type, app, type, kept});
}

// ---- env ----------------------------------------------------------------------------

bool Store::setEnv(SV app, SV name, SV value) {
  return db_.exec(
      "INSERT INTO env(app, name, value) VALUES(?, ?, ?) "
      "ON CONFLICT(app, name) DO UPDATE SET value = excluded.value",
      {app, name, value});
}

bool Store::unsetEnv(SV app, SV name) {
  return db_.exec("DELETE FROM env WHERE app = ? AND name = ?", {app, name});
}

bool Store::envNames(SV app, std::vector<std::string>& names) {
  return db_.query("SELECT name FROM env WHERE app = ? ORDER BY name", {app},
                   [&](const Row& row) { names.push_back(row.text(0)); });
}

bool Store::envValues(SV app, std::map<std::string, std::string>& out) {
  // Merges into out: a stored name replaces an entry already there, and other entries stay.
  return db_.query("SELECT name, value FROM env WHERE app = ?", {app},
                   [&](const Row& row) { out[row.text(0)] = row.text(1); });
}

bool Store::envCount(SV app, int64_t& count) {
  bool found = false;
  return db_.scalar("SELECT COUNT(*) FROM env WHERE app = ?", {app}, count, found);
}

// ---- versions and files -------------------------------------------------------------

bool Store::addVersion(SV app, int64_t version, SV runtime, int64_t bytes, int64_t files,
                       int64_t created) {
  return db_.exec(
      "INSERT INTO versions(app, version, runtime, bytes, files, created) VALUES(?, ?, ?, ?, ?, ?)",
      {app, version, runtime, bytes, files, created});
}

bool Store::addBlob(SV digest, SV bytes) {
  // Equal digests mean equal bytes, so a second insert is ignored and still succeeds. The Blob
  // wrapper marks the value as binary, unlike the text parameters beside it.
  return db_.exec("INSERT OR IGNORE INTO blobs(digest, data) VALUES(?, ?)", {digest, Blob{bytes}});
}

bool Store::addFile(SV app, int64_t version, SV path, const FileEntry& file) {
  return db_.exec("INSERT INTO files(app, version, path, blob, size) VALUES(?, ?, ?, ?, ?)",
                  {app, version, path, SV(file.blob), file.size});
}

// With versions 1 to 8, live = 2 and newest = 5, the subquery lists 4 to 8, so only 1 and 3 are
// deleted. A live version older than the newest ones is kept on top of them, which can leave
// newest + 1 versions.
bool Store::pruneVersions(SV app, int64_t live, int64_t newest) {
  return db_.exec(
      "DELETE FROM versions WHERE app = ? AND version != ? AND version NOT IN "
      "(SELECT version FROM versions WHERE app = ? ORDER BY version DESC LIMIT ?)",
      {app, live, app, newest});
}

bool Store::versionKept(SV app, int64_t version, bool& kept) {
  // Only receives the constant 1; the answer is whether a row came back, which scalar reports
  // through kept.
  int64_t one = 0;
  return db_.scalar("SELECT 1 FROM versions WHERE app = ? AND version = ?", {app, version}, one,
                    kept);
}

bool Store::versionCreated(SV app, int64_t version, bool& kept, int64_t& created) {
  return db_.scalar("SELECT created FROM versions WHERE app = ? AND version = ?", {app, version},
                    created, kept);
}

bool Store::versionBytes(SV app, int64_t version, int64_t& bytes) {
  bool found = false;
  // SUM over no rows is NULL, so COALESCE makes a version that is not kept read as 0 bytes.
  return db_.scalar("SELECT COALESCE(SUM(bytes), 0) FROM versions WHERE app = ? AND version = ?",
                    {app, version}, bytes, found);
}

bool Store::versionList(SV app, std::vector<VersionRow>& newestFirst) {
  return db_.query(
      "SELECT version, runtime, bytes, files, created FROM versions WHERE app = ? "
      "ORDER BY version DESC",
      {app}, [&](const Row& row) {
        // The fields of VersionRow run version, bytes, files, created, runtime, while the query
        // returns runtime second, hence the index order 0, 2, 3, 4, 1.
        newestFirst.push_back(VersionRow{row.integer(0), row.integer(2), row.integer(3),
                                         row.integer(4), row.text(1)});
      });
}

bool Store::versionFiles(SV app, int64_t version, FileSet& out) {
  return db_.query("SELECT path, blob, size FROM files WHERE app = ? AND version = ?",
                   {app, version}, [&](const Row& row) {
                     // Bytes stay nullopt, since only an upload brings them; fetch contents
                     // through fileData or blobData.
                     out[row.text(0)] = FileEntry{row.text(1), row.integer(2), std::nullopt};
                   });
}

// The inner join needs both the file row and its blob, so found stays false if either is absent.
bool Store::fileData(SV app, int64_t version, SV path, std::string& data, bool& found) {
  found = false;
  return db_.query(
      "SELECT b.data FROM files f JOIN blobs b ON b.digest = f.blob "
      "WHERE f.app = ? AND f.version = ? AND f.path = ?",
      {app, version, path}, [&](const Row& row) {
        data = row.text(0);
        found = true;
      });
}

bool Store::blobData(SV digest, std::string& data, bool& found) {
  found = false;
  return db_.query("SELECT data FROM blobs WHERE digest = ?", {digest}, [&](const Row& row) {
    data = row.text(0);
    found = true;
  });
}

// Contents shared by several versions survive as long as one file row names them. A blob just
// stored by addBlob counts as unused until addFile refers to it, so this must not run between the
// two.
void Store::dropUnusedBlobs() {
  db_.exec(
      "DELETE FROM blobs WHERE NOT EXISTS (SELECT 1 FROM files WHERE files.blob = "
      "blobs.digest)");
}

// ---- site data ----------------------------------------------------------------------

bool Store::dataBytes(SV app, int64_t& bytes) {
  bool found = false;
  return db_.scalar("SELECT COALESCE(SUM(LENGTH(data)), 0) FROM rows WHERE app = ?", {app}, bytes,
                    found);
}

bool Store::addDataRow(SV app, SV collection, int64_t created, SV data, int64_t& id) {
  if (!db_.exec("INSERT INTO rows(app, collection, created, data) VALUES(?, ?, ?, ?)",
                {app, collection, created, data})) {
    return false;
  }
  // The id is that of the connection's latest insert, so no other insert may come between the
  // statement and this read.
  id = db_.lastInsertId();
  return true;
}

bool Store::dataRows(SV app, SV collection, int64_t after, int64_t limit, bool desc,
                     std::vector<DataRow>& out) {
  auto each = [&](const Row& row) {
    out.push_back(DataRow{row.integer(0), row.integer(1), row.text(2)});
  };
  // One named list serves both statements, so their ? marks must stay in the same order. Naming it
  // also keeps its backing array alive through the query.
  std::initializer_list<Param> params = {app, collection, after, limit};
  // With ids 1 to 5, after = 3 and limit = 2, ascending gives 4, 5 and descending gives 2, 1. The
  // cursor row itself is excluded. A first descending page therefore needs an after larger than
  // any id, where an ascending one can start from 0.
  return desc ? db_.query(
                    "SELECT id, created, data FROM rows WHERE app = ? AND collection = ? "
                    "AND id < ? ORDER BY id DESC LIMIT ?",
                    params, each)
              : db_.query(
                    "SELECT id, created, data FROM rows WHERE app = ? AND collection = ? "
                    "AND id > ? ORDER BY id ASC LIMIT ?",
                    params, each);
}

bool Store::deleteDataRow(SV app, SV collection, int64_t id, bool& deleted) {
  if (!db_.exec("DELETE FROM rows WHERE app = ? AND collection = ? AND id = ?",
                {app, collection, id})) {
    return false;
  }
  // Tells a deletion from an id that matched nothing, which is also a success. It must be read
  // before another statement changes the count.
  deleted = db_.changes() != 0;
  return true;
}

bool Store::rightsFor(SV app, SV collection, Rights& out) {
  // Reset first, so a collection without a rule, or a failed query, leaves owner-only rights and
  // not those of a previous call.
  out = Rights{};
  return db_.query(
      "SELECT read, create_right, delete_right FROM rules WHERE app = ? AND collection = ?",
      {app, collection}, [&](const Row& row) {
        out.read = row.text(0);
        out.create = row.text(1);
        out.del = row.text(2);
      });
}

bool Store::replaceRules(SV app, const std::vector<std::pair<std::string, Rights>>& rules) {
  bool ok = db_.exec("DELETE FROM rules WHERE app = ?", {app});
  for (const auto& [collection, rights] : rules) {
    // The first failure stops later inserts through the short circuit, but the delete has already
    // run. Hold a transaction around the call to keep the old rules in that case.
    ok = ok && db_.exec(
                   "INSERT INTO rules(app, collection, read, create_right, delete_right) "
                   "VALUES(?, ?, ?, ?, ?)",
                   {app, SV(collection), SV(rights.read), SV(rights.create), SV(rights.del)});
  }
  return ok;
}

bool Store::rules(SV app, std::vector<std::pair<std::string, Rights>>& out) {
  return db_.query("SELECT collection, read, create_right, delete_right FROM rules WHERE app = ?",
                   {app}, [&](const Row& row) {
                     out.emplace_back(row.text(0), Rights{row.text(1), row.text(2), row.text(3)});
                   });
}

}  // namespace ozmd
