#pragma once
// The records in which a Zorbu reports replies, tool calls, approvals, background tasks,
// reply jobs and chats. Decoding matches keys without regard to letter case and ignores
// members the record lacks; a member of the wrong type reads as empty. Encoding writes
// the fields in declaration order and leaves out those marked omitted-when-empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_write.h"

namespace ozcli {

struct zorStep {
  std::string Tool;
  std::string Input;   // omitted when empty
  std::string Output;  // omitted when empty

  record toJSON() const;
  static zorStep fromJSON(const json& v);
};

struct zorApproval {
  std::string ID;
  std::string Server;
  std::string Tool;
  std::string Detail;  // omitted when empty

  record toJSON() const;
  static zorApproval fromJSON(const json& v);
};

struct zorTask {
  std::string ID;
  std::string Brief;
  std::string Status;  // "queued", "running", "done", "failed", or another ending
  std::string Progress;
  std::string Result;
  std::string Job;
  int64_t Created = 0;  // passed through as received
  int64_t Updated = 0;
  std::vector<zorApproval> Approvals;

  // Still queued or running; every other status has ended.
  bool open() const { return Status == "queued" || Status == "running"; }

  record toJSON() const;
  static zorTask fromJSON(const json& v);
};

struct zorReply {
  std::string Session;
  std::string Reply;
  std::string Provider;  // omitted when empty
  // Written as null when the agent sent none and as [] when it sent an empty list.
  std::optional<std::vector<zorStep>> Steps;
  std::vector<zorApproval> Approvals;  // omitted when empty
  std::string Error;                   // omitted when empty
  bool Stopped = false;                // omitted when false
  std::vector<zorTask> Tasks;          // omitted when empty

  record toJSON() const;
  static zorReply fromJSON(const json& v);
};

struct zorJob {
  bool Done = false;
  std::string Status;
  std::string Partial;  // the whole reply so far, not an increment
  std::optional<zorReply> Result;

  record toJSON() const;
  static zorJob fromJSON(const json& v);
};

struct zorSession {
  std::string ID;
  std::string Title;
  int64_t Updated = 0;  // seconds since the Unix epoch
  bool Unread = false;  // omitted when false

  record toJSON() const;
  static zorSession fromJSON(const json& v);
};

}  // namespace ozcli
