#include "store/config.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "cli/output.h"
#include "cli/timefmt.h"
#include "platform/fs.h"

namespace ozcli {
namespace fs = std::filesystem;

fs::path configDir() {
  if (auto d = getEnv("OZM_CONFIG_DIR"); d && !d->empty()) return fs::path(*d);
  if (auto base = userConfigBase()) return *base / "ozm";
  return tempDir() / "ozm-config";
}

Err loadJSON(std::string_view name, json& result) {
  fs::path p = configDir() / name;
  std::string data;
  if (auto e = readFile(p, data)) return e;
  json parsed = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return plainErr(p.string() + ": invalid JSON");
  result = std::move(parsed);
  return std::nullopt;
}

// ---- locks ---------------------------------------------------------------------------

namespace {
struct HeldLock {
  FileLock lock;
  int depth = 0;
};

// The locks this thread holds, by lock file path. Per thread, since each thread's flock
// excludes the others.
std::map<std::string, HeldLock>& heldLocks() {
  thread_local std::map<std::string, HeldLock> held;
  return held;
}
}  // namespace

StoreLock::StoreLock(std::string_view name) {
  fs::path dir = configDir();
  (void)makeDirs(dir, 0700);  // a failure shows as the lock file's own
  fs::path path = dir / (std::string(name) + ".lock");
  std::string key = path.string();
  auto [it, fresh] = heldLocks().try_emplace(key);
  if (fresh && it->second.lock.acquire(path, 0600)) {
    heldLocks().erase(it);
    return;
  }
  ++it->second.depth;
  key_ = std::move(key);
}

StoreLock::~StoreLock() {
  if (key_.empty()) return;
  auto it = heldLocks().find(key_);
  if (it != heldLocks().end() && --it->second.depth == 0) heldLocks().erase(it);
}

// ---- damaged files -------------------------------------------------------------------

StoreState storeState(std::string_view name, std::string* why, StoreShape shape) {
  fs::path p = configDir() / name;
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found) return StoreState::Missing;
  auto damaged = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return StoreState::Damaged;
  };
  std::string data;
  if (auto e = readFile(p, data)) return damaged(e->msg);
  json doc = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return damaged("invalid JSON");
  if (!doc.is_object() && !doc.is_null()) return damaged("not a JSON object");
  if (shape != nullptr && doc.is_object()) {
    if (std::string reason = shape(doc); !reason.empty()) return damaged(std::move(reason));
  }
  return StoreState::Sound;
}

namespace {
// "20261215T163402Z" for now.
std::string compactStampUTC() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string stamp = rfc3339UTC(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  return stamp;
}

// Moves a damaged NAME to a dated name next to it, so that the save about to replace it
// does not take what it held (tokens a person may still recover) with it.
Err keepDamaged(const fs::path& dir, std::string_view name, const std::string& why) {
  fs::path target = dir / name;
  std::string base = std::string(name) + ".damaged-" + compactStampUTC();
  std::string kept = base;
  std::error_code ec;
  for (int n = 2; fs::symlink_status(dir / kept, ec).type() != fs::file_type::not_found; ++n) {
    kept = base + "-" + std::to_string(n);
  }
  if (auto e = renameOver(target, dir / kept)) {
    e->msg = "cannot keep the damaged " + std::string(name) + " aside: " + e->msg;
    return e;
  }
  errOut("warning: " + std::string(name) + " could not be read (" + why + "); kept it as " +
         (dir / kept).string() + "\n");
  return std::nullopt;
}

// NAME.tmp.PID.RANDOM: writers never share a temporary file, even without the lock.
fs::path tempName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  // The C++ library's randomness, not OpenSSL's: that generator would link in all of
  // OpenSSL's algorithms, for four bytes.
  unsigned n = 0;
  try {
    n = std::random_device{}();
  } catch (const std::exception&) {
    // No randomness: the counter still keeps this process's writers apart.
    n = counter.fetch_add(1);
  }
  unsigned char bytes[4];
  for (auto& b : bytes) {
    b = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp.%lu.%02x%02x%02x%02x", processId(), bytes[0], bytes[1],
                bytes[2], bytes[3]);
  fs::path tmp = target;
  tmp += suffix;
  return tmp;
}

// Temporary files of runs that ended between write and rename. Only called under the
// lock: then no other writer has one in flight.
void removeLeftovers(const fs::path& dir, std::string_view name) {
  std::string exact = std::string(name) + ".tmp";
  std::string prefix = exact + ".";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string f = it->path().filename().string();
    if (f == exact || f.rfind(prefix, 0) == 0) stale.push_back(it->path());
  }
  for (const auto& p : stale) fs::remove(p, ec);
}

Err saveEncoded(std::string_view name, const std::string& content, StoreShape shape) {
  StoreLock lock(name);
  fs::path dir = configDir();
  // A failure here surfaces as the write's own error just below.
  (void)makeDirs(dir, 0700);
  if (lock.held()) removeLeftovers(dir, name);
  std::string why;
  if (storeState(name, &why, shape) == StoreState::Damaged) {
    if (auto e = keepDamaged(dir, name, why)) return e;
  }
  fs::path target = dir / name;
  fs::path tmp = tempName(target);
  std::error_code ec;
  fs::remove(tmp, ec);  // a leftover may carry other permissions; start afresh
  Err e = writeFileSynced(tmp, content, 0600);
  if (!e) e = renameOver(tmp, target);
  if (e) fs::remove(tmp, ec);
  return e;
}
}  // namespace

Err saveJSON(std::string_view name, const record& value, StoreShape shape) {
  return saveEncoded(name, encodeJSON(value, JsonStyle::Indent), shape);
}

Err saveJSON(std::string_view name, const json& value, StoreShape shape) {
  return saveEncoded(name, encodeJSON(value, JsonStyle::Indent), shape);
}

// ---- merging -------------------------------------------------------------------------

void applyChange(json& current, const json& before, const json& after) {
  if (before == after) return;
  if (!current.is_object() || !after.is_object() || !(before.is_object() || before.is_null())) {
    current = after;
    return;
  }
  static const json kNone = json::object();
  if (before.is_object()) {
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (after.contains(it.key())) continue;
      auto now = current.find(it.key());
      if (now != current.end() && *now == it.value()) current.erase(now);
    }
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    const json* was = nullptr;
    if (before.is_object()) {
      if (auto b = before.find(it.key()); b != before.end()) was = &*b;
    }
    if (was && *was == it.value()) continue;
    auto now = current.find(it.key());
    if (now == current.end()) {
      current[it.key()] = it.value();
    } else {
      // Added here and by another run too: merged as if it had been empty before.
      applyChange(*now, was ? *was : it.value().is_object() ? kNone : json(), it.value());
    }
  }
}

}  // namespace ozcli
