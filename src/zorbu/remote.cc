// Agent-client commands that reach into the agent's work folder: sh, put and get.

#include "zorbu/remote.h"

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/input.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/urls.h"
#include "platform/fs.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/shared.h"
#include "zorbu/upload.h"

namespace ozcli {

namespace {

// Limits a script read from stdin; a command given as arguments is not measured against it.
constexpr size_t kScriptMax = 4000;
// Ends in a slash, so a path relative to the work folder can be appended directly.
constexpr std::string_view kWorkFolder = "/data/work/";

// Refers to the same bytes without copying them. zorShellOut depends on this when it subtracts
// pointers.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The remote path as an address below the work folder's URL, each segment escaped.
std::string filesPath(std::string_view remote) {
  std::string path(zorapi::kFilesWork);
  for (size_t start = 0;;) {
    size_t slash = remote.find('/', start);
    // At the last segment slash is npos and the length becomes huge; substr cuts it to what is
    // left. Escaping piece by piece keeps the slashes between folders as they are.
    path += pathSegmentEscape(remote.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    path += '/';
    start = slash + 1;
  }
  return path;
}

Err zorSh(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string command;
  // The words are joined as they are, with no quoting added, so the remote shell splits and
  // expands the line again.
  for (const auto& p : a.Pos) command += (command.empty() ? "" : " ") + p;
  if (command.empty() && zorStdinData()) {
    if (Err e = readStdin(kScriptMax, command)) return e;
  }
  if (trimUnicodeSpace(command).empty()) return usageErr("give a command, e.g. zorbu sh ls -la");

  json answer;
  json body = {{"command", command}, {"cwd", a.Str("cwd")}};
  if (Err e = z.do_("POST", zorapi::kShell, Body::of(body), Into::value(answer))) return e;
  std::string raw = jsonString(answer, "output");
  std::string shown;
  int code = 0;
  zorShellOut(raw, shown, code);
  // Compared after the exit marker is cut off, so the placeholder is recognised for a failed
  // command too.
  if (shown == "(no output)") shown.clear();

  if (a.JSON) {
    record result = Fields()
                        .add("cwd", jsonString(answer, "cwd"))
                        .add("exit", code)
                        .add("output", shown)
                        .done();
    if (Err e = emit(a, result, [] {})) return e;
    if (code != 0) exitFn(code);  // the remote status, with no error object after the result
    return std::nullopt;
  }
  if (!shown.empty()) {
    // Leaves exactly one newline at the end: "a\n\n" is printed as "a\n".
    size_t end = shown.find_last_not_of('\n');
    if (Err e = outContent(shown.substr(0, end == std::string::npos ? 0 : end + 1) + "\n"))
      return e;
  }
  if (code == 0) return std::nullopt;
  std::string hint = raw.find("timed out") != std::string::npos
                         ? "commands get 20 s: start long work in the background (nohup CMD > "
                           "log.txt 2>&1 &), then read log.txt"
                         : "the output above says why";
  return errHint(fmt("the command exited with %d", {code}), hint, code);
}

Err zorPut(const Args& a) {
  std::string local = a.Arg(0);
  if (local.empty()) return usageErr("give a file: zorbu put notes.md [docs/notes.md]");
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string base = std::filesystem::path(local).filename().string();
  std::string target;
  if (std::string remote = a.Arg(1); !remote.empty()) {
    // A folder as target keeps the local file's name: with notes.md, "docs/" becomes
    // "docs/notes.md" and "." becomes "./notes.md".
    if (remote.ends_with('/') || remote == ".") {
      remote += (remote.ends_with('/') ? "" : "/") + base;
    }
    // Checked before the upload, so a bad target costs no transfer. target stays empty when no
    // REMOTE was given.
    if (!zorRemote(remote, target)) {
      return errHint("REMOTE must be inside /data/work",
                     "e.g. zorbu put " + local + " docs/" + base, kExitUsage);
    }
  }

  note(a, fmt("uploading %s\u2026", {local}));
  json answer;
  if (Err e = z.upload(local, answer)) return e;
  std::string landed = plainValue(jsonMemberOrNull(answer, "path"));
  // Brings the agent's answer to the form target has, relative to the work folder:
  // "work/uploads/notes.md" becomes "uploads/notes.md". The comparison below needs both in that
  // form.
  if (landed.starts_with("work/")) landed.erase(0, 5);

  if (!target.empty() && target != landed) {
    json moved;
    json body = {{"command", zorMoveCommand(landed, target)}};
    if (Err e = z.do_("POST", zorapi::kShell, Body::of(body), Into::value(moved))) return e;
    std::string output = jsonString(moved, "output");
    // The move command echoes "ok" only after mkdir and mv have both succeeded, so any other
    // output is treated as the reason it failed.
    if (trimUnicodeSpace(output) != "ok") {
      return errHint("uploaded to " + std::string(kWorkFolder) + landed +
                         " but could not move it: " + zorOneLine(output, 200),
                     "move it with zorbu sh mv", kExitError);
    }
    landed = target;
  }

  const json& bytes = jsonMemberOrNull(answer, "bytes");
  json result = {{"bytes", bytes},
                 {"path", std::string(kWorkFolder) + landed},
                 {"url", z.url + std::string(zorapi::kFilesWork) + landed}};
  return emit(a, result, [&] {
    out(fmt("Uploaded %s to /data/work/%s (%v bytes)\n", {base, landed, bytes}));
  });
}

// Free space on the disk a download goes to, looked at each mebibyte. The margin kept
// free is 64 MiB, or a twentieth of a smaller disk.
class DiskRoom {
 public:
  explicit DiskRoom(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Whether the next piece of a download now `written` bytes long may be written; left
  // is the free space seen when not.
  bool enough(uint64_t written, uint64_t& left) {
    constexpr uint64_t kStep = 1 << 20, kMargin = 64ull << 20;
    // next_ starts at 0, so the first call looks at the disk; later ones do so only after another
    // mebibyte.
    if (written < next_) return true;
    next_ = written + kStep;
    std::error_code ec;
    std::filesystem::space_info s = std::filesystem::space(dir_, ec);
    if (ec) return true;  // cannot tell: the write itself reports a full disk
    // The twentieth applies below 1280 MiB: a 200 MiB disk keeps 10 MiB free, larger ones the full
    // 64 MiB.
    uint64_t margin = std::min<uint64_t>(kMargin, s.capacity / 20);
    // One step is added to the margin because that much more may be written before the next look.
    if (s.available >= margin + kStep) return true;
    left = s.available;
    // Lets zorGet tell this stop from other errors once the transfer has returned.
    stopped_ = true;
    return false;
  }
  bool stopped() const { return stopped_; }

 private:
  std::filesystem::path dir_;
  uint64_t next_ = 0;
  bool stopped_ = false;
};

Err zorGet(const Args& a) {
  std::string remote;
  if (!zorRemote(a.Arg(0), remote)) {
    return usageErr("give a file inside /data/work, e.g. zorbu get docs/notes.md");
  }
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string local = a.Arg(1);
  // For "docs/notes.md" this gives "notes.md". Without a slash, npos + 1 wraps to 0 and the whole
  // name is kept.
  if (local.empty()) local = remote.substr(remote.rfind('/') + 1);
  bool toStdout = local == "-";
  if (!toStdout && !a.Bool("force")) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing. A status that cannot be read also differs from not_found and is refused.
    if (std::filesystem::symlink_status(local, ec).type() !=
        std::filesystem::file_type::not_found) {
      return errHint(local + " already exists",
                     "add --force to replace it, or give another LOCAL name", kExitError);
    }
  }

  // The file is made only once the agent has answered with the file, and each piece
  // is written as it arrives: nothing of the size of the file is held in memory.
  std::ofstream file;
  uint64_t bytes = 0;
  // Reads errno at the time of the call, which is why errno is cleared before each file operation:
  // an older error would otherwise be reported.
  auto writeErr = [&] { return plainErr("cannot write " + local + ": " + errnoText(errno)); };
  // An answer may not end (or be larger than the disk): the download stops while a
  // margin of the disk is still free, so that nothing else on it fails for want of space.
  DiskRoom room(std::filesystem::absolute(local).parent_path());
  Sink sink;
  sink.start = [&]() -> Err {
    if (toStdout) return std::nullopt;
    errno = 0;
    file.open(std::filesystem::path(local), std::ios::binary | std::ios::trunc);
    if (!file) return writeErr();
    return std::nullopt;
  };
  ContentOut toOut;
  sink.write = [&](std::string_view piece) -> Err {
    bytes += piece.size();
    // Returns before the disk check, as room looks at a folder that stdout does not write to.
    if (toStdout) return toOut.write(piece);
    if (uint64_t left = 0; !room.enough(bytes, left)) {
      return errHint(
          fmt("stopped downloading %s: the disk is nearly full (%d MB left)", {remote, left >> 20}),
          "the partial " + local +
              " was removed; free some space, or download elsewhere (zorbu get "
              "REMOTE PATH, or - for stdout)",
          kExitError);
    }
    errno = 0;
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!file) return writeErr();
    return std::nullopt;
  };
  if (Err e = z.raw(filesPath(remote), sink)) {
    if (room.stopped()) {
      // Closed first, because Windows does not remove a file that is still open.
      file.close();
      std::error_code ec;
      std::filesystem::remove(local, ec);
    }
    return e;
  }
  if (toStdout) return toOut.finish();
  errno = 0;
  // Closing flushes what the stream still buffers, so a write error may show up only here; it must
  // be checked before the file is reported as saved.
  file.close();
  if (!file) return writeErr();

  record result = Fields()
                      .add("bytes", bytes)
                      .add("path", local)
                      .add("remote", std::string(kWorkFolder) + remote)
                      .done();
  return emit(a, result, [&] { out(fmt("Saved %s (%d bytes)\n", {local, bytes})); });
}

}  // namespace

// Takes flags only up to the first other word; from there on the words belong to the remote
// command. "--json ls --cwd x" sets json and runs "ls --cwd x".
Err zorShArgs(const std::vector<std::string>& argv, Args& out) {
  out = Args{};
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "--") {
      // What follows "--" is passed on untouched, even a trailing --json, because the break skips
      // the trimming below.
      out.Pos.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (w == "--json" || w == "-q" || w == "--quiet") {
      // Stored without the dashes: "-q" goes under "q" and "--quiet" under "quiet".
      out.Flags[w.substr(w.find_first_not_of('-'))].push_back("true");
      continue;
    }
    if ((w == "--cwd" || w == "--zor") && i + 1 < argv.size()) {
      out.Flags[w.substr(2)].push_back(argv[++i]);
      continue;
    }
    if (w.starts_with("--cwd=") || w.starts_with("--zor=")) {
      // The fixed positions work because both names have three letters: "--cwd=/tmp" splits into
      // "cwd" and "/tmp". A longer flag name would need its own lengths.
      out.Flags[w.substr(2, 3)].push_back(w.substr(6));
      continue;
    }
    out.Pos.assign(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    // Trailing --json words are taken back from the command, but its first word is kept.
    while (out.Pos.size() > 1 && out.Pos.back() == "--json") {
      out.Pos.pop_back();
      out.Flags["json"].push_back("true");
    }
    break;
  }
  out.JSON = out.Bool("json");
  return std::nullopt;
}

// Splits the agent's text into output and status. "hi\n[exit: exit status 2]" gives "hi" and 2;
// text without a marker is shown whole with 0; a marker with other wording stays in shown and
// gives 1.
void zorShellOut(std::string_view raw, std::string& shown, int& code) {
  static const re2::RE2 kMarker(R"(\n?\[exit: (?:exit status (\d+)|([^\]]*))\]\s*$)");
  re2::StringPiece m[2];  // the whole match and the status digits
  shown = std::string(raw);
  code = 0;
  // The pattern is tied to the end of the text, so a similar line in the middle of the output is
  // not taken for the status.
  if (!kMarker.Match(piece(raw), 0, raw.size(), re2::RE2::UNANCHORED, m, 2)) return;
  if (m[1].empty()) {  // a marker without an exit status: kept, and the run failed
    code = 1;
    return;
  }
  // m[0] points into raw, so the difference is the marker's index, and it holds for shown as well
  // because shown is still a full copy.
  shown.resize(static_cast<size_t>(m[0].data() - raw.data()));
  auto n = parseInt64(std::string_view(m[1].data(), m[1].size()));
  code = n && *n <= INT32_MAX ? static_cast<int>(*n) : 0;
}

// Reduces a typed path to one relative to the work folder, without "." or ".." parts:
// "/data/work/docs/../notes.md" becomes "notes.md". out is left empty when the result is false.
bool zorRemote(std::string_view typed, std::string& out) {
  out.clear();
  std::string_view p = trimUnicodeSpace(typed);
  for (std::string_view prefix : {"/files/work/", "/data/work/", "work/", "files/work/"}) {
    if (p.starts_with(prefix)) {
      p.remove_prefix(prefix.size());
      // Only one prefix is removed, so "work/work/a" means "work/a".
      break;
    }
  }
  // A slash still in front after the prefix is gone means an absolute path elsewhere, such as
  // "/etc/hosts".
  if (p.starts_with('/')) return false;
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    if (part == "..") {
      // At the top there is nothing to take off, so ".." is dropped and "../a" reads as "a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  // A path that names only the folder itself, such as "." or "work/", is refused because no file
  // is left.
  return !out.empty();
}

// Within single quotes a POSIX shell takes each character literally except the quote itself. That
// one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'.
std::string zorQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string zorMoveCommand(std::string_view landed, std::string_view target) {
  // A path that starts with "-" would be read as options by mkdir and mv; "./" in front
  // names the same file (the paths are relative to the work folder).
  auto arg = [](std::string_view p) {
    return zorQuote(p.starts_with('-') ? "./" + std::string(p) : std::string(p));
  };
  size_t slash = target.rfind('/');
  // A target without a slash lies in the work folder itself; mkdir -p on "." succeeds and changes
  // nothing.
  std::string_view dir = slash == std::string_view::npos ? "." : target.substr(0, slash);
  // Joined with && so that a failed step prevents the final "ok", which zorPut waits for. -f keeps
  // mv from asking before it replaces a file.
  return "mkdir -p " + arg(dir) + " && mv -f " + arg(landed) + " " + arg(target) + " && echo ok";
}

void registerZorRemote(std::vector<cmd>& table, Parsers& parsers) {
  table.push_back({"sh", "COMMAND... [--cwd DIR]",
                   "Run a shell command in the Zorbu's OZM instance (in /data/work, 20 s max).\n\n"
                   "Exits with the command's exit code. With no COMMAND, the script is read from "
                   "stdin.\n"
                   "Put zorbu flags (--json, --cwd) before the command; a trailing --json works "
                   "too.\n\n"
                   "Example:\n"
                   "  zorbu sh ls -la\n"
                   "  zorbu sh 'du -sh /data/*'",
                   zorSh});
  table.push_back({"put", "LOCAL [REMOTE]",
                   "Upload a file into /data/work (default: /data/work/uploads/, up to 10 MB).\n\n"
                   "Example:\n"
                   "  zorbu put notes.md docs/notes.md",
                   zorPut});
  table.push_back({"get", "REMOTE [LOCAL|-] [--force]",
                   "Download a file from /data/work (- writes to stdout).\n\n"
                   "Example:\n"
                   "  zorbu get docs/notes.md\n"
                   "  zorbu get report.csv - | head",
                   zorGet});
  // Only sh has its own parser, because its arguments may contain flags meant for the remote
  // command.
  parsers.emplace(std::string(kZorbu) + " sh", zorShArgs);
}

}  // namespace ozcli
