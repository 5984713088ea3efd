#pragma once
// Sending a local file to the agent's data folder (zorbu::upload): what ask attaches and
// put stores. One file at a time, measured before it is read.
//
// Failures, before anything is sent: a path that cannot be examined has the system's
// text, hint "check the file path", exit 4; a folder "PATH is a folder: send one file at
// a time (zip the folder first)", exit 2 without hint; a file over kUploadLimit "PATH is
// over 10 MB", hint "files up to 10 MB can be uploaded", exit 1. The request's failures
// are zorbu::do_'s.

#include <cstdint>

#include "zorbu/agents.h"

namespace ozcli {

inline constexpr uintmax_t kUploadLimit = 10u << 20;

}  // namespace ozcli
