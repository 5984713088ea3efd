// `ozm upgrade`: replaces this program with the published build for the same system,
// and only with a build whose SHA-256 matches the published checksum list.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/build_info.h"
#include "cli/encoding.h"
#include "cli/format.h"
#include "cli/output.h"
#include "cli/text.h"
#include "net/http.h"
#include "net/url.h"
#include "ozm/commands.h"
#include "platform/fs.h"
#include "platform/self.h"

namespace ozcli {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSumsBytes = 65536;
constexpr size_t kMaxBuildBytes = 64u << 20;

// Where this build itself looks for its successors; hints point there even when
// OZM_CLI_BASE redirects the download.
std::string buildBase() { return std::string(withoutTrailingSlashes(downloadBaseAddress())); }

std::string downloadBase() {
  if (auto v = getEnv("OZM_CLI_BASE"); v && !v->empty()) {
    return std::string(withoutTrailingSlashes(*v));
  }
  return buildBase();
}

std::string buildFileName() {
  return "ozm-" + std::string(buildOS()) + "-" + std::string(buildArch()) +
         std::string(exeSuffix());
}

// Over plain HTTP anyone on the way could serve a build together with a list that
// vouches for it, so the digest would prove nothing. Only the machine itself (a local
// mirror, tests) is trusted without TLS.
bool trustedTransport(std::string_view base) {
  std::string l = asciiLower(base);
  if (!l.starts_with("http://")) return true;  // https; the client refuses other schemes itself
  std::string_view host = splitHostPort(urlAuthority(l)).host;
  bool ipv4 = host.find_first_not_of("0123456789.") == std::string_view::npos;
  return host == "localhost" || host == "[::1]" || (ipv4 && host.starts_with("127."));
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isASCIISpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isASCIISpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The digest listed for name, in lower case; the last matching line wins.
std::optional<std::string> listedDigest(std::string_view sums, std::string_view name) {
  std::optional<std::string> found;
  while (!sums.empty()) {
    size_t end = sums.find('\n');
    std::string_view line = sums.substr(0, end);
    sums = end == std::string_view::npos ? std::string_view() : sums.substr(end + 1);
    auto fields = fieldsOf(line);
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    if (file.starts_with("*")) file.remove_prefix(1);
    if (file == name) found = asciiLower(fields[0]);
  }
  return found;
}

// A plain GET without our User-Agent or any credential: the download server learns
// nothing about the user's apps.
Err download(const std::string& address, size_t limit, std::string& body) {
  Answer ans;
  // A redirect may not lead where the base itself could not point.
  Err refused;
  auto check = [&refused](std::string_view next) -> Err {
    if (trustedTransport(next)) return std::nullopt;
    refused = errHint(
        "refusing to download ozm over plain HTTP from " + redactedAddress(next) + " (a redirect)",
        "use an https:// address in OZM_CLI_BASE whose server does not send you to "
        "plain HTTP",
        kExitError);
    return refused;
  };
  if (auto e = fetch("GET", address, {}, Body::none(), limit, ans, check)) {
    if (refused) return refused;
    return errHint(e->msg, "check your connection", kExitError);
  }
  if (ans.status != 200) {
    return errHint(fmt("HTTP %d for %s", {ans.status, redactedAddress(address)}),
                   "no build for " + std::string(buildOS()) + "/" + std::string(buildArch()) +
                       " yet? see " + buildBase(),
                   kExitError);
  }
  // A body cut at the limit is kept as it is: its digest cannot match.
  body = std::move(ans.body);
  return std::nullopt;
}

void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Puts the verified build in place of the program; the program stays at path.old.
Err replaceProgram(const fs::path& path, const std::string& build) {
  fs::path fresh = path.string() + ".new";
  fs::path old = path.string() + ".old";

  removeQuietly(fresh);  // a stale file from an interrupted run would keep its mode
  Err e = writeFileSynced(fresh, build, 0755);
  if (!e) e = makeExecutable(fresh);
  if (e) {
    removeQuietly(fresh);
    return errHint("cannot write next to " + path.string() + ": " + e->msg,
                   "run with permission to write there (or reinstall: curl -fsSLO " + buildBase() +
                       "/install.sh && sh install.sh)",
                   kExitError);
  }

  removeQuietly(old);
  bool moved = !renameOver(path, old);
  if (Err r = renameOver(fresh, path)) {
    removeQuietly(fresh);
    // Leave a working program at its path rather than only a ".old" file.
    if (moved) (void)renameOver(old, path);
    return r;
  }
  return std::nullopt;
}

Err ozmUpgrade(const Args& a) {
  std::string base = downloadBase();
  std::string name = buildFileName();
  if (!trustedTransport(base)) {
    return errHint("refusing to download ozm over plain HTTP from " + redactedAddress(base),
                   "use an https:// address in OZM_CLI_BASE", kExitError);
  }

  std::string sums;
  if (auto e = download(base + "/SHA256SUMS", kMaxSumsBytes, sums)) return e;
  std::optional<std::string> want = listedDigest(sums, name);
  if (!want) {
    return errHint("no checksum for " + name + " in SHA256SUMS", "no build for this system yet",
                   kExitNotFound);
  }

  fs::path path;
  if (auto e = selfPath(path)) return e;
  std::string current;
  if (!readFile(path, current) && sha256Hex(current) == *want) {
    return emit(a, json{{"ok", true}, {"updated", false}, {"path", path.string()}},
                [] { out("Already up to date.\n"); });
  }
  if (a.Bool("dry-run")) {
    return emit(
        a, json{{"ok", true}, {"updated", false}, {"available", true}, {"path", path.string()}},
        [] { out("A new version is available: run `ozm upgrade`.\n"); });
  }

  std::string url = base + "/" + name;
  note(a, fmt("Downloading %s...", {redactedAddress(url)}));
  std::string build;
  if (auto e = download(url, kMaxBuildBytes, build)) return e;
  std::string got = sha256Hex(build);
  if (got != *want) {
    return errHint("checksum mismatch: got " + got + ", want " + *want,
                   "nothing was replaced; try again later", kExitError);
  }

  if (auto e = replaceProgram(path, build)) return e;
  return emit(a, json{{"ok", true}, {"updated", true}, {"path", path.string()}, {"sha256", *want}},
              [&] { out("Upgraded " + path.string() + ". Run `ozm version` to check.\n"); });
}

}  // namespace

void registerOzmUpgrade(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"upgrade", "[--dry-run]",
                   "Download the latest ozm for this system from " + serviceDomain() +
                       ", check its SHA-256, and replace this binary.\n"
                       "Example:\n"
                       "  ozm upgrade",
                   ozmUpgrade});
}

}  // namespace ozcli
