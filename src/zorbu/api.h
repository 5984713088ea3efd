#pragma once
// The agent API as the agent client calls it: every path in one place, with the request
// bodies and the answer members the commands rely on. Paths are appended to the agent's
// base URL; ids placed into them are escaped by the caller (pathSegmentEscape).
//
// Credential: "Authorization: Bearer PASSWORD" on every request (zorbu::do_, zorbu::raw).
// Answer keys are matched without regard to letter case. The client relies on 401 and 403
// for a refused password, 404 for a job, task, schedule, approval or file that is gone,
// and 409 from kChat while a reply is still being written in that chat.

#include <string_view>

namespace ozcli::zorapi {

// GET. Answer: a free-form object; login reads "name" and "version".
inline constexpr std::string_view kStatus = "/api/status";

// POST a message; starts a reply job. 409 while a reply is being written in the chat.
inline constexpr std::string_view kChat = "/api/chat";

// GET "/api/jobs/" + job: a zorJob. POST + kSay, + kCancel.
inline constexpr std::string_view kJobsPrefix = "/api/jobs/";
inline constexpr std::string_view kSay = "/say";
inline constexpr std::string_view kCancel = "/cancel";

// POST an approval answer.
inline constexpr std::string_view kApprove = "/api/approve";

// POST a file ("name", "data"). Answer: "path", "bytes".
inline constexpr std::string_view kUpload = "/api/upload";

// GET the chat list; DELETE kSessions + "/" + chat.
inline constexpr std::string_view kSessions = "/api/sessions";
// Per-chat paths: kSessions + "/" + chat + one of these.
inline constexpr std::string_view kRunning = "/running";
inline constexpr std::string_view kTasks = "/tasks";
inline constexpr std::string_view kTasksStop = "/tasks/stop";  // POST
// + "/tasks/" + task + kDrop (POST)
inline constexpr std::string_view kDrop = "/drop";

// GET "?session=" + chat.
inline constexpr std::string_view kHistory = "/api/history";

// GET: what is running in every chat.
inline constexpr std::string_view kAllRunning = "/api/running";

// POST {"command", "cwd"}. Answer: "output", "cwd".
inline constexpr std::string_view kShell = "/api/shell";

// GET the file's bytes (a raw download, not JSON).
inline constexpr std::string_view kFilesWork = "/files/work/";

// GET, POST; DELETE kSchedules + "/" + id.
inline constexpr std::string_view kSchedules = "/api/schedules";

// GET, POST the settings document.
inline constexpr std::string_view kSettings = "/api/settings";

// POST a model or service key.
inline constexpr std::string_view kKeys = "/api/keys";

// POST a connector; DELETE kMCP + "/" + name.
inline constexpr std::string_view kMCP = "/api/mcp";

// GET, DELETE kSkills + "/" + name; POST kSkills.
inline constexpr std::string_view kSkills = "/api/skills";

}  // namespace ozcli::zorapi
