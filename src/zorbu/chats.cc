// Agent-client commands over an agent's chats: chats, show and rm.

#include "zorbu/chats.h"

#include <string>
#include <vector>

#include "cli/format.h"
#include "cli/json_read.h"
#include "cli/output.h"
#include "cli/text.h"
#include "cli/urls.h"
#include "store/config.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/records.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// Runs the chats, show and rm commands: each resolves its agent and checks its arguments before it
// sends one request through zorbu::do_, so a usage error costs no request. The answer becomes a
// record plus a lambda that writes the text form, and both go to emit. The list commands share the
// -n count read by zorN and do their cutting here, after the full answer has arrived. Deleting
// also touches local state, the current chat stored per agent URL.
constexpr int64_t kDefaultCount = 20;

Err zorChats(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  int64_t n = 0;
  if (Err e = zorN(a, kDefaultCount, n)) return e;
  json answer;
  if (Err e = z.do_("GET", zorapi::kSessions, Body::none(), Into::value(answer))) return e;
  std::vector<zorSession> chats;
  // A missing or non-array "sessions" counts as no chats, not as an error.
  if (const json* list = jsonMember(answer, "sessions"); list && list->is_array()) {
    for (const auto& s : *list) chats.push_back(zorSession::fromJSON(s));
  }
  // Taken before the cut, so the record and the hint report the full count: with 25 chats and the
  // default 20, the hint reads "(5 more: zorbu chats -n 25)".
  size_t total = chats.size();
  // Nothing is sorted here, so the kept front is the newest only if the answer comes newest first.
  // zorN guarantees n >= 1, which makes the unsigned cast lossless.
  if (static_cast<uint64_t>(n) < total) chats.resize(static_cast<size_t>(n));
  std::string current = z.current(a);

  record sessions = record::array();
  for (const auto& s : chats) sessions.push_back(s.toJSON());
  record result =
      Fields().add("current", current).add("sessions", sessions).add("total", total).done();
  return emit(a, result, [&] {
    if (total == 0) {
      out("No chats yet. Start one with: zorbu ask \"hello\"\n");
      return;
    }
    for (const auto& s : chats) {
      std::string mark = std::string(s.ID == current ? "*" : " ") + (s.Unread ? "\u2022" : " ");
      out(fmt("%s %-14s %-9s %s\n", {mark, s.ID, zorAgo(s.Updated), zorOneLine(s.Title, 60)}));
    }
    if (chats.size() < total) {
      errOut(fmt("(%d more: zorbu chats -n %d)\n", {total - chats.size(), total}));
    }
  });
}

struct Turn {
  std::string role;
  std::string content;
  // Kept as raw JSON so the stamp reaches the record unchanged; 0 when the turn has none.
  json t;
};

Err zorShow(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string typed = a.Arg(0);
  std::string chat = zorFirst({typed, z.current(a)});
  if (chat.empty())
    return errHint("no current chat", "give a chat id from `zorbu chats`", kExitUsage);
  int64_t n = 0;
  if (Err e = zorN(a, kDefaultCount, n)) return e;
  json doc;
  std::string path = std::string(zorapi::kHistory) + "?session=" + queryEscape(chat);
  if (Err e = z.do_("GET", path, Body::none(), Into::value(doc))) return e;

  std::vector<Turn> turns;
  if (const json* list = jsonMember(doc, "turns"); list && list->is_array()) {
    for (const auto& t : *list) {
      const json* stamp = jsonMember(t, "t");
      turns.push_back({jsonString(t, "role"), jsonString(t, "content"), stamp ? *stamp : json(0)});
    }
  }
  // The last n turns that are not tool turns, with the tool turns around them.
  size_t start = 0;
  // Counts back to the first turn too many and starts just after it. For user, tool, assistant,
  // user, tool, assistant and -n 1, the user turn at index 3 is the second one counted, so start
  // is 4 and the last tool turn stays with its reply. With n or fewer such turns, start stays 0.
  int64_t said = 0;
  for (size_t i = turns.size(); i-- > 0;) {
    if (turns[i].role == "tool") continue;
    if (++said > n) {
      start = i + 1;
      break;
    }
  }
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(start));
  // The cut never empties a non-empty list, so empty means the answer held no turns. Only a typed
  // id makes that an error; an empty current chat is reported normally below.
  if (turns.empty() && !typed.empty()) {
    return errHint("no chat " + typed + " (or it is empty)", "see `zorbu chats`", kExitNotFound);
  }

  record kept = record::array();
  for (const auto& t : turns) {
    kept.push_back(Fields().add("role", t.role).add("content", t.content).add("t", t.t).done());
  }
  record result = Fields().add("session", jsonString(doc, "session")).add("turns", kept).done();
  return emit(a, result, [&] {
    if (turns.empty()) {
      out("(this chat is empty)\n");
      return;
    }
    bool first = true;
    // A reply right after tool lines follows them without a blank line; a user turn gets one
    // unless it comes first.
    bool afterTool = false;
    for (const auto& t : turns) {
      if (t.role == "tool") {
        std::string_view content = trimUnicodeSpace(t.content);
        // Only the first word is shown; without a space, find gives npos and substr takes
        // everything.
        out("\u00b7 used " + std::string(content.substr(0, content.find(' '))) + "\n");
      } else if (t.role == "user") {
        out(std::string(first ? "" : "\n") + "you: " + zorPlain(t.content) + "\n");
      } else {
        out(std::string(first || afterTool ? "" : "\n") + zorPlain(t.content) + "\n");
      }
      first = false;
      afterTool = t.role == "tool";
    }
  });
}

Err zorRm(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string chat = a.Arg(0);
  if (chat.empty()) return usageErr("give the chat id from `zorbu chats`");
  if (!a.Bool("yes", "y")) {
    return errHint("deleting a chat cannot be undone", "add --yes: zorbu rm " + chat + " --yes",
                   kExitUsage);
  }
  std::string path = std::string(zorapi::kSessions) + "/" + pathSegmentEscape(chat);
  if (Err e = z.do_("DELETE", path, Body::none(), Into::nothing())) return e;
  {
    // Reached only after a successful DELETE, so a failed one leaves the current chat alone.
    // Another chat being current for this URL is left alone too.
    zorsFile f = zorLoad();
    auto it = f.Current.find(z.url);
    if (it != f.Current.end() && it->second == chat) z.setCurrent("");
  }
  return emit(a, Fields().add("deleted", chat).done(),
              [&] { out("Deleted chat " + chat + ".\n"); });
}

// s without every occurrence of marker, found from the left without overlap.
std::string without(std::string s, std::string_view marker) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The marker must not be empty, or i would never advance. "a***b" without "**" gives "a*b".
    if (s.compare(i, marker.size(), marker) == 0) {
      i += marker.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

// On error out is left untouched. def is passed on unchecked, so callers must give 1 or more
// themselves.
Err zorN(const Args& a, int64_t def, int64_t& out) {
  std::string v = a.Str("n");
  if (v.empty()) {
    out = def;
    return std::nullopt;
  }
  auto n = parseInt64(v, PlusSign::Allowed);
  if (!n || *n < 1) return usageErr("-n needs a number, 1 or more");
  out = *n;
  return std::nullopt;
}

std::string zorPlain(std::string_view text) {
  // Markers go before links are read, so "[**x**](x)" has equal label and target and prints as
  // "x".
  std::string s = without(without(std::string(trimUnicodeSpace(text)), "**"), "__");
  std::string result;
  // A view into s, which must stay unchanged while the loop runs.
  std::string_view rest = s;
  for (;;) {
    size_t mid = rest.find("](");
    // The zero check also keeps mid - 1 below from wrapping around.
    if (mid == std::string_view::npos || mid == 0) break;
    size_t open = rest.rfind('[', mid - 1);
    size_t close = rest.find(')', mid + 2);
    if (open == std::string_view::npos || close == std::string_view::npos ||
        rest.substr(open, mid - open).find('\n') != std::string_view::npos) {
      break;
    }
    std::string_view before = rest.substr(0, open);
    // Drops the "!" of an image: "see ![cat](c.png) now" becomes "see cat (c.png) now".
    if (before.ends_with('!')) before.remove_suffix(1);
    result += before;
    std::string_view label = rest.substr(open + 1, mid - open - 1);
    std::string_view target = rest.substr(mid + 2, close - mid - 2);
    if (label.empty() || label == target) {
      result += target;
    } else {
      result += std::string(label) + " (" + std::string(target) + ")";
    }
    rest.remove_prefix(close + 1);
  }
  return result + std::string(rest);
}

// The synopsis and help are plain strings while the handlers read -n and --yes themselves, so a
// changed flag must be changed in both places.
void registerZorChats(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"chats", "[-n N]",
                   "List chats, newest first (* marks the current one).\n\n"
                   "Example:\n"
                   "  zorbu chats -n 5",
                   zorChats});
  table.push_back({"show", "[ID] [-n N]",
                   "Print a chat's messages (default: the current chat). Tool use shows as "
                   "`\u00b7 used X`.\n\n"
                   "Example:\n"
                   "  zorbu show -n 6",
                   zorShow});
  table.push_back({"rm", "ID --yes",
                   "Delete a chat and its tasks.\n\n"
                   "Example:\n"
                   "  zorbu rm 3f9a1c2b7d4e --yes",
                   zorRm});
}

}  // namespace ozcli
