#pragma once
// The agents this computer is signed in to (zors.json), which one a command acts on, and
// the requests every agent-client command makes through the resolved agent: the JSON
// request, the raw download and the remembered current chat of each agent.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "cli/errors.h"
#include "cli/json_write.h"
#include "net/http.h"

namespace ozcli {

inline constexpr std::string_view kZorsFile = "zors.json";

struct zorReply;
struct zorTask;
class zorStream;
// When a conversation stops waiting.
using zorDeadline = std::chrono::steady_clock::time_point;
struct zorSettingsView;  // zorbu/settings.h

// One signed-in agent. Both fields are always written. The password is never printed.
struct zorEntry {
  std::string URL;  // as zorNormURL makes it
  std::string Password;

  record toJSON() const;
};

// The registry. An entry stored as null is kept as nullopt and counts as absent.
struct zorsFile {
  std::string Default;
  std::map<std::string, std::optional<zorEntry>> Zors;
  std::map<std::string, std::string> Current;  // base URL -> chat id; left out when empty

  record toJSON() const;
  static zorsFile fromJSON(const json& v);

  // The entry of name, or null when there is none or it is stored as null.
  const zorEntry* find(const std::string& name) const;
};

// The registry; a missing or undecodable file reads as empty. Never fails.
zorsFile zorLoad();
// Writes the registry as zors.json. Callers hold StoreLock(kZorsFile) from their load.
Err zorSave(const zorsFile& f);

// The resolved agent of a command: its local name, base URL and password.
struct zorbu {
  std::string name;
  std::string url;
  std::string pw;

  // An authenticated JSON request; path (with any query) is appended to the base URL
  // as it is. A refused password (401, 403) becomes "NAME did not accept the password"
  // with the login hint, exit 3; every other failure is call()'s.
  Err do_(std::string_view method, std::string_view path, const Body& body, Into result) const;

  // An authenticated download (User-Agent zorbu-cli/0.1.0) streamed into sink. 404 is
  // "not found: PATH" (exit 4), a refused password as for do_, another status from 300
  // up "HTTP N" (exit 1).
  Err raw(std::string_view path, const Sink& sink) const;

  // Uploads one local file (zorbu/upload.h); answer is the agent's free-form object,
  // of which callers read "path" and "bytes".
  Err upload(const std::string& localPath, json& answer) const;

  // The conversation (zorbu/follow.h, zorbu/conversation.h): following a reply job,
  // recovering a reply whose job is gone, waiting for background tasks, sending a message.
  Err follow(const Args& a, const std::string& job, zorStream& printer, bool cancelAllowed,
             zorDeadline deadline, std::optional<zorReply>& reply) const;
  Err recover(const Args& a, const std::string& chat, zorStream& printer, zorDeadline deadline,
              zorReply& reply) const;
  Err waitTasks(const Args& a, const std::string& chat, std::vector<zorTask>& tasks,
                zorDeadline deadline, int& failed) const;
  Err send(const Args& a, const std::string& chat, const std::string& message,
           const std::vector<std::string>& attachments) const;

  // The chat a new message goes to, remembered as current: -s/--session, else (without
  // --new) the current chat, else a new id. A failure to remember it is ignored.
  std::string session(const Args& a) const;
  // The chat a command looks at: -s/--session, else the current chat, else "".
  std::string current(const Args& a) const;
  // Remembers chat as current, or forgets the current chat when it is empty. A failure
  // to save is ignored.
  void setCurrent(const std::string& chat) const;

  // The background tasks of chat, every status; none sent reads as an empty list.
  // Defined with the tasks commands (tasks.cc).
  Err tasks(const std::string& chat, std::vector<zorTask>& out) const;
  // The settings document (GET /api/settings), decoded and as the bytes received; a
  // failed request or a document that does not decode is the error. (settings.cc)
  Err settings(zorSettingsView& view, std::string& raw) const;
};

// The failure of a refused password.
cliErr zorPasswordErr(const zorbu& z);

// The agent a command acts on: --zor NAME, else $ZORBU_URL (with $ZORBU_PASSWORD or the
// saved password of that address), else the default. Fails with exit 3 and nothing sent.
Err zorResolve(const Args& a, zorbu& out);

// The base URL of an address as typed: blanks trimmed, "https://" added when no scheme
// is written ("http://" for localhost and 127.0.0.1), then scheme and host[:port] only.
std::string zorNormURL(std::string_view address);

// The local name of a base URL: the first label of the host ("local" for an IP address or
// localhost), "-PORT" when a port is written, lower-cased, runs of other characters than
// a-z, 0-9 and "-" as one "-", no "-" at the ends. "zorbu" without a host.
std::string zorNameFor(std::string_view baseURL);

}  // namespace ozcli
