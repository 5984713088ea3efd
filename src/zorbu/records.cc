/*
 * Turns the agent's JSON answers into plain structs and the structs back into records for output.
 * Nesting is handled by each type calling the same pair of methods one level down: a job decodes
 * its reply, a reply its steps, approvals and tasks, and a task its own approvals. Decoding
 * reports no errors, so a caller cannot tell a missing string from an empty one. The one exception
 * kept on purpose is the step list of a reply, whose absence survives the round trip.
 */
#include "zorbu/records.h"

#include "cli/json_read.h"

namespace ozcli {

namespace {

// Members of a record read as the agent sent them: a list element that is not an object
// reads as an empty record, like a null one.
template <class T>
std::vector<T> listOf(const json& v, std::string_view key) {
  std::vector<T> out;
  const json* m = jsonMember(v, key);
  // A missing member and one that is not an array both give an empty list. A caller that must tell
  // them from [] has to look for itself, as zorReply::fromJSON does for steps.
  if (!m || !m->is_array()) return out;
  out.reserve(m->size());
  // One entry per element, whatever its type, so count and positions stay as sent.
  for (const auto& e : *m) out.push_back(T::fromJSON(e));
  return out;
}

template <class T>
record listJSON(const std::vector<T>& list) {
  record out = record::array();
  for (const auto& e : list) out.push_back(e.toJSON());
  return out;
}

// Times are passed through as received, so only exact whole numbers are kept.
int64_t intOf(const json& v, std::string_view key) {
  const json* m = jsonMember(v, key);
  // Zero stands for both a missing member and a number that is not whole: 1.5 reads as 0.
  return m ? exactInt64(*m).value_or(0) : 0;
}

}  // namespace

record zorStep::toJSON() const {
  return Fields().add("tool", Tool).omitEmpty("input", Input).omitEmpty("output", Output).done();
}

zorStep zorStep::fromJSON(const json& v) {
  // Filled by position, so the order must follow the declaration in the header. Since the fields
  // are all strings, a swapped pair would still compile.
  return {jsonString(v, "tool"), jsonString(v, "input"), jsonString(v, "output")};
}

record zorApproval::toJSON() const {
  return Fields()
      .add("id", ID)
      .add("server", Server)
      .add("tool", Tool)
      .omitEmpty("detail", Detail)
      .done();
}

zorApproval zorApproval::fromJSON(const json& v) {
  return {jsonString(v, "id"), jsonString(v, "server"), jsonString(v, "tool"),
          jsonString(v, "detail")};
}

record zorTask::toJSON() const {
  return Fields()
      .add("id", ID)
      .add("brief", Brief)
      .add("status", Status)
      .omitEmpty("progress", Progress)
      .omitEmpty("result", Result)
      .omitEmpty("job", Job)
      .omitEmpty("created", Created)
      .omitEmpty("updated", Updated)
      .omitEmpty("approvals", listJSON(Approvals))
      .done();
}

zorTask zorTask::fromJSON(const json& v) {
  zorTask t;
  t.ID = jsonString(v, "id");
  t.Brief = jsonString(v, "brief");
  t.Status = jsonString(v, "status");
  t.Progress = jsonString(v, "progress");
  t.Result = jsonString(v, "result");
  t.Job = jsonString(v, "job");
  t.Created = intOf(v, "created");
  t.Updated = intOf(v, "updated");
  t.Approvals = listOf<zorApproval>(v, "approvals");
  return t;
}

record zorReply::toJSON() const {
  return Fields()
      .add("session", Session)
      .add("reply", Reply)
      .omitEmpty("provider", Provider)
      .add("steps", Steps ? listJSON(*Steps) : record(nullptr))
      .omitEmpty("approvals", listJSON(Approvals))
      .omitEmpty("error", Error)
      .omitEmpty("stopped", Stopped)
      .omitEmpty("tasks", listJSON(Tasks))
      .done();
}

zorReply zorReply::fromJSON(const json& v) {
  zorReply r;
  r.Session = jsonString(v, "session");
  r.Reply = jsonString(v, "reply");
  r.Provider = jsonString(v, "provider");
  // Steps is set only for an array. For null or another type it stays unset, and toJSON writes
  // null again.
  if (const json* steps = jsonMember(v, "steps"); steps && steps->is_array()) {
    r.Steps = listOf<zorStep>(v, "steps");
  }
  r.Approvals = listOf<zorApproval>(v, "approvals");
  r.Error = jsonString(v, "error");
  r.Stopped = jsonBool(v, "stopped");
  r.Tasks = listOf<zorTask>(v, "tasks");
  return r;
}

record zorJob::toJSON() const {
  return Fields()
      .add("done", Done)
      .add("status", Status)
      .add("partial", Partial)
      .add("result", Result ? Result->toJSON() : record(nullptr))
      .done();
}

zorJob zorJob::fromJSON(const json& v) {
  zorJob j;
  j.Done = jsonBool(v, "done");
  j.Status = jsonString(v, "status");
  j.Partial = jsonString(v, "partial");
  // Without this test a null result would decode to an empty reply, and the job would seem to have
  // an answer.
  if (const json* r = jsonMember(v, "result"); r && r->is_object()) {
    j.Result = zorReply::fromJSON(*r);
  }
  return j;
}

record zorSession::toJSON() const {
  return Fields()
      .add("id", ID)
      .add("title", Title)
      .add("updated", Updated)
      .omitEmpty("unread", Unread)
      .done();
}

zorSession zorSession::fromJSON(const json& v) {
  return {jsonString(v, "id"), jsonString(v, "title"), intOf(v, "updated"), jsonBool(v, "unread")};
}

}  // namespace ozcli
