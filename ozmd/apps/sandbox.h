#pragma once
// Where the processes ozmd runs for tenants are boxed in: bubblewrap, found in the
// machine's own folders and tried once per process for each kind of box. An app's
// process and an agent's shell command both take their box from here; each starts its
// process its own way (an app is supervised for long, a command is waited for).
//
// Inside a box, tenant code never runs as root nor keeps a capability: as root, ozmd
// builds the box with bubblewrap and drops to a tenant id of its own (setpriv, with the
// bounding set emptied and no new privileges) before the tenant's program starts;
// otherwise bubblewrap's user namespace maps ozmd's own, unprivileged, user. Each box
// has its own process namespace and /proc, so a tenant sees and signals only its own
// processes, and ending the box's first process ends every process in it.

#include <sys/types.h>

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

// Whose code runs in a box.
enum class Tenant { App, Command };

struct Identity {
  uid_t uid;
  gid_t gid;
};
// The ids tenant code runs as when ozmd runs as root: apart from every login user, and
// apart from each other, so that commands and apps count their processes separately.
inline constexpr Identity kAppIdentity{60900, 60900};
inline constexpr Identity kCommandIdentity{60901, 60901};

// Who a tenant's code runs as here: its id above as root, ozmd's own user otherwise.
Identity identity(Tenant tenant);

// Makes a folder the tenant's own, so that its code may write there: the folder, and the
// first time (while the folder is not the tenant's yet) everything below it, links not
// followed. Nothing to do unless ozmd runs as root.
void handOver(const std::filesystem::path& dir, Tenant tenant);

// How a kind of box is built here, or why it cannot be.
struct Box {
  std::string bwrap;    // "" when no box works here
  std::string setpriv;  // as root: what drops to the tenant's id inside the box
  std::string failure;  // why not, when bwrap is ""
  bool usable() const { return !bwrap.empty(); }
};

// The arguments that start an app's program in a box, up to the program itself: the
// machine read-only, ozmd's data (all below root's parent) and the usual private places
// hidden, the app's folder read-only but for its data folder, own process, IPC and
// host-name namespaces. dir is where the process starts.
std::vector<std::string> appBox(const Box& box, const std::filesystem::path& root,
                                const std::filesystem::path& appDir,
                                const std::filesystem::path& dir);

// The arguments for a shell command, up to "/bin/sh -c" (the command follows): a fresh
// root with the system's folders read-only, the work folder as kCommandWork, a private
// /tmp, and hidden (the data folder) nowhere. bubblewrap writes the command's exit code
// to fd 3 (as JSON) when the command ends; jobs it left in the background keep the box
// until they end.
std::vector<std::string> commandBox(const Box& box, const std::filesystem::path& work,
                                    const std::filesystem::path& hidden, const std::string& chdir);

// Each kind of box as a trial run found it here: built, and its program running as a
// user other than root with no effective capability. Tried once per process.
const Box& appBoxHere();
const Box& commandBoxHere();
// The same, tried again now.
Box tryAppBox();
Box tryCommandBox();

// What a trial's program read in /proc/self/status, judged: "" when it ran unprivileged,
// else why not.
std::string privilegeFault(std::string_view status);

}  // namespace ozmd::sandbox
