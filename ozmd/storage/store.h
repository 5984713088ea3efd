#pragma once
// Every statement the service runs, by name, so that each is written once. A false
// return is a storage failure and leaves its message in the database's error().

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"

namespace ozmd {

struct App {
  std::string name, runtime, kind, brain;
  int64_t live = 0;    // live version, 0 before one was made live
  int64_t latest = 0;  // newest version made
  bool claimed = false;
  int64_t created = 0;
};

// One file of a version: its blob and size, and its bytes when the upload brought it.
struct FileEntry {
  std::string blob;
  int64_t size = 0;
  std::optional<std::string> bytes;
};
using FileSet = std::map<std::string, FileEntry>;

// Who may read, add to and delete from a collection of an app's site data.
struct Rights {
  std::string read = "owner", create = "owner", del = "owner";
};

struct VersionRow {
  int64_t version = 0, bytes = 0, files = 0, created = 0;
  std::string runtime;
};

struct DataRow {
  int64_t id = 0, created = 0;
  std::string data;
};

class Store {
 public:
  explicit Store(Db& db) : db_(db) {}

  // The address the running service answers at ("" when none was recorded).
  bool setBase(std::string_view base);
  bool base(std::string& out);

  // Apps.
  bool loadApp(std::string_view name, App& app, bool& found);
  bool addApp(const App& app);
  bool setClaimDigest(std::string_view app, std::string_view digest);
  // The unclaimed app whose claim code has this digest; "" when none.
  bool unclaimedApp(std::string_view claimDigest, std::string& name);
  bool markClaimed(std::string_view app);
  bool setVersions(const App& app);  // latest, live, runtime and kind
  bool setLive(std::string_view app, int64_t version);
  bool setBrain(std::string_view app, std::string_view brain);
  bool deleteApp(std::string_view app);

  // Tokens, by digest.
  bool addToken(std::string_view digest, std::string_view app, std::string_view kind,
                int64_t created);
  // Whether the token is one of app's; a failed lookup counts as no.
  bool tokenOf(std::string_view digest, std::string_view app);
  // The app and kind of a token; app "" when the token is unknown.
  bool tokenOwner(std::string_view digest, std::string& app, std::string& kind);
  // Whether the token is some app's deploy token; a failed lookup counts as no.
  bool isDeployToken(std::string_view digest);
  bool dropDeployTokens(std::string_view app);

  // One-time agent links, by digest.
  bool addLink(std::string_view digest, std::string_view app, int64_t expires);
  bool dropExpiredLinks(int64_t now);
  bool linkApp(std::string_view digest, std::string& app);
  bool dropLink(std::string_view digest);

  // Changes counted against the hourly limit.
  bool dropChangesUpTo(std::string_view app, int64_t at);
  bool changeCount(std::string_view app, int64_t& count);
  bool addChange(std::string_view app, int64_t at);

  // Logs: each line a JSON text.
  bool addLogLine(std::string_view app, std::string_view type, std::string_view line);
  bool newestLogLines(std::string_view app, std::string_view type, int64_t count,
                      std::vector<std::string>& newestFirst);
  bool trimRequestLog(std::string_view app, int64_t kept);
  bool trimLog(std::string_view app, std::string_view type, int64_t kept);

  // Env: values are only ever written.
  bool setEnv(std::string_view app, std::string_view name, std::string_view value);
  bool unsetEnv(std::string_view app, std::string_view name);
  bool envNames(std::string_view app, std::vector<std::string>& names);
  bool envCount(std::string_view app, int64_t& count);
  // Read only to hand them to the app's own process.
  bool envValues(std::string_view app, std::map<std::string, std::string>& out);

  // Versions and their files.
  bool addVersion(std::string_view app, int64_t version, std::string_view runtime, int64_t bytes,
                  int64_t files, int64_t created);
  bool addBlob(std::string_view digest, std::string_view bytes);  // kept when already there
  bool addFile(std::string_view app, int64_t version, std::string_view path, const FileEntry& file);
  // Drops all but the newest `newest` versions, keeping live among them.
  bool pruneVersions(std::string_view app, int64_t live, int64_t newest);
  bool versionKept(std::string_view app, int64_t version, bool& kept);
  // When a kept version was made (Unix seconds).
  bool versionCreated(std::string_view app, int64_t version, bool& kept, int64_t& created);
  bool versionBytes(std::string_view app, int64_t version, int64_t& bytes);
  bool versionList(std::string_view app, std::vector<VersionRow>& newestFirst);
  bool versionFiles(std::string_view app, int64_t version, FileSet& out);
  bool fileData(std::string_view app, int64_t version, std::string_view path, std::string& data,
                bool& found);
  bool blobData(std::string_view digest, std::string& data, bool& found);
  // Best effort: an unreferenced blob only costs space until the next run.
  void dropUnusedBlobs();

  // Site data.
  bool dataBytes(std::string_view app, int64_t& bytes);
  bool addDataRow(std::string_view app, std::string_view collection, int64_t created,
                  std::string_view data, int64_t& id);
  // Up to limit rows past `after` (an id) in id order, descending when desc.
  bool dataRows(std::string_view app, std::string_view collection, int64_t after, int64_t limit,
                bool desc, std::vector<DataRow>& out);
  bool deleteDataRow(std::string_view app, std::string_view collection, int64_t id, bool& deleted);
  // The collection's rights; the defaults when it has no rules.
  bool rightsFor(std::string_view app, std::string_view collection, Rights& out);
  bool replaceRules(std::string_view app, const std::vector<std::pair<std::string, Rights>>& rules);
  bool rules(std::string_view app, std::vector<std::pair<std::string, Rights>>& out);

 private:
  Db& db_;
};

}  // namespace ozmd
