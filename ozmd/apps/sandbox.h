#pragma once
// Where the processes ozmd runs for tenants are boxed in: bubblewrap, found in the
// machine's own folders and tried once per process for each kind of box. An app's
// process and an agent's shell command both take their box from here; each starts its
// process its own way (an app is supervised for long, a command is waited for).

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ozmd::sandbox {

// A program from the machine's own folders, never from ozmd's PATH; "" when none.
std::string findProgram(std::initializer_list<const char*> names);

// The folder a boxed command sees as its work folder.
inline constexpr std::string_view kCommandWork = "/data/work";

// bubblewrap's arguments, up to and including "--", for an app's process: the machine
// read-only, ozmd's data (all below root's parent) and the usual private places hidden,
// the app's folder read-only but for its data folder, own process, IPC and host-name
// namespaces. dir is where the process starts.
std::vector<std::string> appBox(const std::string& bwrap, const std::filesystem::path& root,
                                const std::filesystem::path& appDir,
                                const std::filesystem::path& dir);

// bubblewrap's arguments for a shell command, up to "/bin/sh -c" (the command follows): a
// fresh root with the system's folders read-only, the work folder as kCommandWork, a
// private /tmp, and hidden (the data folder) nowhere. The process group is kept (no
// --new-session) so that the time limit reaches every process the command starts.
std::vector<std::string> commandBox(const std::string& bwrap, const std::filesystem::path& work,
                                    const std::filesystem::path& hidden, const std::string& chdir);

// The system's bubblewrap when it makes each kind of box here (a trial run), "" otherwise.
// Tried once per process.
const std::string& appBubblewrap();
const std::string& commandBubblewrap();
// The same, tried again now.
std::string tryAppBox();
std::string tryCommandBox();

}  // namespace ozmd::sandbox
