#pragma once
// Reminders and scheduled tasks (remind.cc): the record an agent reports them in, and
// the times read from --at and shown in listings, in the computer's local zone.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/errors.h"
#include "cli/json_write.h"

namespace ozcli {

struct zorSchedule {
  std::string ID;
  std::string Message;
  int64_t At = 0;       // Unix seconds of the next run
  std::string Cron;     // omitted when empty
  std::string TZ;       // omitted when empty
  std::string Session;  // omitted when empty
  std::string Text;     // the agent's own description; omitted when empty

  record toJSON() const;
  static zorSchedule fromJSON(const json& v);
};

// The Unix time of an --at value: an RFC 3339 time with seconds and zone; a local
// "YYYY-MM-DD HH:MM" ("T" for the blank, ":SS" optional); or a local time of day
// ("8:00", "3:04pm", "3pm", any case) today, or tomorrow when that is not after now. A
// local time that a clock change skips is read with the offset before the change; one
// it repeats is the earlier of the two. Fails with "%q: use ..." quoting the text.
Err zorParseAt(std::string_view text, int64_t now, int64_t& out);

// When a schedule runs, in local time: "Thu 1 Oct 08:00", and for a repeating one
// "next Thu 1 Oct 08:00, repeats (CRON TZ)".
std::string zorWhen(const zorSchedule& s);

}  // namespace ozcli
