// The agent's MCP connectors: mcp (ls, add, rm). The agent connects when a connector is
// added, in the background: add waits for the outcome in the settings document; a
// connector it saved but could not reach makes add fail.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cli/format.h"
#include "cli/output.h"
#include "cli/urls.h"
#include "net/url.h"
#include "platform/interrupt.h"
#include "zorbu/agents.h"
#include "zorbu/api.h"
#include "zorbu/commands.h"
#include "zorbu/settings.h"
#include "zorbu/shared.h"

namespace ozcli {

namespace {

// The connectors of a settings document the agent answered with, with token (when not
// empty) taken out of every text the agent wrote: it may quote what it was given.
std::vector<zorConnectorRow> connectorsOf(std::string_view raw, std::string_view token) {
  std::vector<zorConnectorRow> connectors = zorSettingsView::decodeOrEmpty(raw).MCP;
  for (auto& c : connectors) {
    for (std::string* text : {&c.Name, &c.URL, &c.Approve, &c.Error}) {
      *text = withoutSecret(std::move(*text), token);
    }
    if (c.ToolNames) {
      for (std::string& tool : *c.ToolNames) tool = withoutSecret(std::move(tool), token);
    }
  }
  return connectors;
}

Err showConnectors(const Args& a, const std::vector<zorConnectorRow>& connectors) {
  record rows = record::array();
  for (const auto& c : connectors) rows.push_back(c.toJSON());
  record result = record::object();
  result["mcp"] = rows;
  return emit(a, result, [&] {
    if (connectors.empty()) {
      out("No connectors. Add one: zorbu mcp add NAME https://...\n");
      return;
    }
    std::string text;
    for (const auto& c : connectors) {
      text += fmt("%-16s %-5s %s\n", {c.Name, c.Approve, c.URL});
      if (!c.Error.empty()) {
        text += "    error: " + zorOneLine(c.Error, 60) + "\n";
      } else if (c.OAuth && !c.SignedIn) {
        text += "    needs sign-in in the web page (Settings > Connectors)\n";
      } else {
        text += fmt("    %d tools\n", {c.Tools});
      }
    }
    out(text);
  });
}

Err mcpAdd(const Args& a, const zorbu& z) {
  std::string name = a.Arg(1);
  std::string url = a.Arg(2);
  if (name.empty() || url.empty()) return usageErr("use: zorbu mcp add NAME URL [--token T]");
  std::string token = a.Str("token");
  if (token == "-") {
    Err e =
        zorSecret("Token for " + name + ": ",
                  "pipe it in: echo \"$TOKEN\" | zorbu mcp add " + name + " URL --token -", token);
    if (e) return e;
  }
  json body = {{"approve", a.Bool("auto") ? "auto" : "ask"},
               {"key", token},
               {"name", name},
               {"oauth", a.Bool("oauth")},
               {"url", url}};
  // The query may carry a credential: it is shown masked, as the agent shows it.
  note(a, fmt("connecting to %s\u2026", {maskedQuery(url)}));
  std::string raw;
  if (Err e = z.do_("POST", zorapi::kMCP, Body::of(body), Into::bytes(raw))) {
    return withoutSecret(e, token);
  }
  // Longer than the agent may take: a connect is bounded by its requests' timeouts.
  constexpr auto kConnectLimit = std::chrono::minutes(3);
  const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto connecting = [&] {
    for (const auto& c : connectorsOf(raw, token)) {
      if (c.Name == name) return c.State == "connecting";
    }
    return false;
  };
  while (connecting()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return errHint("saved " + name + ", but it is still connecting",
                     "see how it went with `zorbu mcp ls`", kExitError);
    }
    if (waitInterruptible(std::chrono::milliseconds(200))) {
      return errHint("stopped waiting", "the agent goes on connecting: see `zorbu mcp ls`", 130);
    }
    if (Err e = z.do_("GET", zorapi::kSettings, Body::none(), Into::bytes(raw))) {
      return withoutSecret(e, token);
    }
  }
  std::vector<zorConnectorRow> connectors = connectorsOf(raw, token);
  for (const auto& c : connectors) {
    if (c.Name != name) continue;
    if (!c.Error.empty() && !c.OAuth) {
      return errHint("saved " + name + ", but it did not connect: " + zorOneLine(c.Error, 160),
                     "check the URL and token, then add it again (same NAME replaces it), or "
                     "`zorbu mcp rm " +
                         name + "`",
                     kExitError);
    }
    break;
  }
  return showConnectors(a, connectors);
}

Err zorMCP(const Args& a) {
  zorbu z;
  if (Err e = zorResolve(a, z)) return e;
  std::string sub = a.Pos.empty() ? "ls" : a.Pos[0];
  std::string raw;
  if (sub == "ls" || sub == "list") {
    if (Err e = z.do_("GET", zorapi::kSettings, Body::none(), Into::bytes(raw))) return e;
    return showConnectors(a, connectorsOf(raw, ""));
  }
  if (sub == "add") return mcpAdd(a, z);
  if (sub == "rm" || sub == "remove") {
    std::string name = a.Arg(1);
    if (name.empty()) return usageErr("use: zorbu mcp rm NAME");
    std::string path = std::string(zorapi::kMCP) + "/" + pathSegmentEscape(name);
    if (Err e = z.do_("DELETE", path, Body::none(), Into::bytes(raw))) return e;
    return showConnectors(a, connectorsOf(raw, ""));
  }
  return usageErr("use: zorbu mcp [ls | add NAME URL [--token T] | rm NAME]");
}

}  // namespace

void registerZorMCP(std::vector<cmd>& table, Parsers& /*no own parsers*/) {
  table.push_back({"mcp", "[ls | add NAME URL [--token T] | rm NAME]",
                   "List, add or remove MCP connectors.\n\n"
                   "add takes --token T, --auto and --oauth. --auto runs its tools without "
                   "asking; --token - reads the token from stdin.\n\n"
                   "Example:\n"
                   "  zorbu mcp add linear https://mcp.linear.app/mcp --oauth",
                   zorMCP});
}

}  // namespace ozcli
