#include "store/config.h"

#include <system_error>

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

namespace {
Err saveEncoded(std::string_view name, const std::string& content) {
  fs::path dir = configDir();
  // A failure here surfaces as the write's own error just below.
  (void)makeDirs(dir, 0700);
  fs::path target = dir / name;
  fs::path tmp = target;
  tmp += ".tmp";
  // A leftover from an interrupted run may carry other permissions; start afresh.
  std::error_code ec;
  fs::remove(tmp, ec);
  if (auto e = writeFileSynced(tmp, content, 0600)) return e;
  return renameOver(tmp, target);
}
}  // namespace

Err saveJSON(std::string_view name, const record& value) {
  return saveEncoded(name, encodeJSON(value, JsonStyle::Indent));
}

Err saveJSON(std::string_view name, const json& value) {
  return saveEncoded(name, encodeJSON(value, JsonStyle::Indent));
}

}  // namespace ozcli
