// The agent's route tables: one row per method and path shape. 404 and 405 follow from
// the tables. The open table is answered without the password: the web page's files, the
// browser's sign-in, and what comes back from elsewhere for a browser (which carries no
// SameSite=Strict cookie then, so its own check is in its handler). The password, or a
// browser session, was checked before any row of the API's table is looked at.

#include "agent/host.h"
#include "agent/work.h"
#include "http/route.h"

namespace ozmd::agent {

namespace {

Response noPath() { return errorAnswer({404, "not_found", "no such path"}); }
Response noMethod() { return errorAnswer({405, "method_not_allowed", "method not allowed"}); }

constexpr Route<Handler> kOpenRoutes[] = {
    {"GET", "/", [](Host&, const Request& r, Call&) { return pageFile(r); }},
    {"GET", "/assets/{file*}", [](Host&, const Request& r, Call&) { return pageFile(r); }},
    {"GET", "/api/web/session",
     [](Host& h, const Request& r, Call& c) { return h.webSession(r, c); }},
    {"POST", "/api/web/session",
     [](Host& h, const Request& r, Call& c) { return h.webSession(r, c); }},
    {"DELETE", "/api/web/session",
     [](Host& h, const Request& r, Call& c) { return h.webSession(r, c); }},
    // An MCP connector's OAuth sign-in coming back; its single-use state admits it.
    {"GET", "/oauth/callback", Work::oauthCallback},
};

// Handlers are plain functions (Handler in host.h); modules of their own add their rows
// here, next to the group they belong to.
constexpr Route<Handler> kRoutes[] = {
    {"GET", "/api/status", [](Host& h, const Request& r, Call& c) { return h.status(r, c); }},

    // Chats, reply jobs and approvals.
    {"POST", "/api/chat", [](Host& h, const Request& r, Call& c) { return h.chat(r, c); }},
    {"GET", "/api/jobs/{job}", [](Host& h, const Request& r, Call& c) { return h.jobState(r, c); }},
    {"POST", "/api/jobs/{job}/say", [](Host& h, const Request& r, Call& c) { return h.say(r, c); }},
    {"POST", "/api/jobs/{job}/cancel",
     [](Host& h, const Request& r, Call& c) { return h.cancel(r, c); }},
    {"POST", "/api/approve", [](Host& h, const Request& r, Call& c) { return h.approve(r, c); }},
    {"GET", "/api/sessions", [](Host& h, const Request& r, Call& c) { return h.sessions(r, c); }},
    {"DELETE", "/api/sessions/{chat}",
     [](Host& h, const Request& r, Call& c) { return h.deleteSession(r, c); }},
    {"GET", "/api/history", [](Host& h, const Request& r, Call& c) { return h.history(r, c); }},
    {"GET", "/api/running", [](Host& h, const Request& r, Call& c) { return h.running(r, c); }},
    {"GET", "/api/sessions/{chat}/running",
     [](Host& h, const Request& r, Call& c) { return h.chatRunning(r, c); }},
    {"GET", "/api/sessions/{chat}/approvals",
     [](Host& h, const Request& r, Call& c) { return h.chatApprovals(r, c); }},

    // Background tasks of a chat.
    {"GET", "/api/sessions/{chat}/tasks",
     [](Host& h, const Request& r, Call& c) { return h.tasks(r, c); }},
    {"POST", "/api/sessions/{chat}/tasks/stop",
     [](Host& h, const Request& r, Call& c) { return h.stopTasks(r, c); }},
    {"POST", "/api/sessions/{chat}/tasks/{task}/drop",
     [](Host& h, const Request& r, Call& c) { return h.dropTask(r, c); }},

    // The work folder.
    {"POST", "/api/shell", Work::shell},
    {"POST", "/api/upload", Work::upload},
    {"GET", "/files/work/{path*}", Work::file},
    {"GET", "/api/files", Work::listFiles},

    // Reminders and scheduled tasks.
    {"GET", "/api/schedules", Work::schedules},
    {"POST", "/api/schedules", Work::addSchedule},
    {"DELETE", "/api/schedules/{id}", Work::removeSchedule},

    // Settings, keys and skills.
    {"GET", "/api/settings", Work::settings},
    {"POST", "/api/settings", Work::saveSettings},
    {"POST", "/api/keys", Work::keys},
    {"GET", "/api/skills/{name}", Work::skill},
    {"POST", "/api/skills", Work::addSkill},
    {"DELETE", "/api/skills/{name}", Work::removeSkill},

    // MCP connectors.
    {"POST", "/api/mcp", Work::addConnector},
    {"DELETE", "/api/mcp/{name}", Work::removeConnector},
    {"POST", "/api/mcp/{name}/signin", Work::signIn},
};

}  // namespace

RouteList Host::routes() { return listRoutes(kRoutes); }

bool Host::isAgentPath(std::string_view path) {
  if (findRoute(kOpenRoutes, "GET", path).result != Routed::NoPath) return true;
  return path == "/api" || path.starts_with("/api/") || path.starts_with("/files/work/") ||
         path == "/files/work";
}

bool Host::isOpenRoute(const Request& req) {
  return findRoute(kOpenRoutes, req.method, req.path).result != Routed::NoPath;
}

std::optional<Response> Host::openRoute(const Request& req, const std::string& agent) {
  auto m = findRoute(kOpenRoutes, req.method, req.path);
  if (m.result == Routed::NoPath) return std::nullopt;
  if (m.result == Routed::NoMethod) return noMethod();
  Call call{std::move(m.args), agent};
  return m.route->handler(*this, req, call);
}

Response Host::route(const Request& req, const std::string& agent) {
  auto m = findRoute(kRoutes, req.method, req.path);
  if (m.result == Routed::NoPath) return noPath();
  if (m.result == Routed::NoMethod) return noMethod();
  Call call{std::move(m.args), agent};
  return m.route->handler(*this, req, call);
}

}  // namespace ozmd::agent
