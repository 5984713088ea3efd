// ozmd: a small local hosting service that speaks the API of the deploy tool.
//
//   ozmd [--listen HOST:PORT] --data DIR [limits]   serve (port 0 picks a free one)
//   ozmd mint --data DIR APP [--json]              an owner token and a one-time agent link

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef __GLIBC__  // known once a C library header is in
#include <malloc.h>
#endif

#include "agent/work.h"
#include "apps/runner.h"
#include "cli/json_write.h"
#include "cli/text.h"
#include "cli/timefmt.h"
#include "http/outbound.h"
#include "http/proxy.h"
#include "http/server.h"
#include "net/url.h"
#include "sites/service.h"

namespace {

// Runs ozmd from its command line: arguments are sorted into words and flags, then main prints
// help or the version, mints credentials in a data folder, or serves. Serving checks the flags
// first, then binds the port, because the service's own address needs the port really taken. The
// service, the app runner and the proxy are built on top in that order and taken down in reverse.
// One thread waits for the stop signal and starts the shutdown while the calling thread runs the
// server. Minting depends on an earlier serve having recorded its address in the same folder,
// unless one is passed.
constexpr const char* kUsage =
    "usage: ozmd [--listen HOST:PORT] --data DIR [--changes-per-hour N]\n"
    "            [--max-app-bytes N] [--max-files-static N] [--max-files-dynamic N]\n"
    "            [--app-idle SECONDS] [--app-start-timeout SECONDS] [--app-memory-mb N]\n"
    "            [--app-processes N] [--app-open-files N] [--no-sandbox]\n"
    "            [--llm-base-url URL --llm-model MODEL] [--llm-timeout SECONDS]\n"
    "            [--agent-disk-mb N] [--public-outbound-only]\n"
    "            [--test-clock-file FILE]\n"
    "       ozmd mint --data DIR APP [--json] [--base URL]\n"
    "\n"
    "Serves the hosting API on HOST:PORT (default 127.0.0.1:8780; port 0 picks a free one)\n"
    "and each app at http://NAME.localhost:PORT/; on a loopback address, at [::1]:PORT too.\n"
    "Everything is kept in DIR/ozmd.db.\n"
    "--changes-per-hour N refuses more than N changes per app per hour (429); 0, the\n"
    "default, switches that limit off. mint prints a new owner token and an agent link\n"
    "(works once, for 10 minutes) for APP. Stop the service with Ctrl-C or SIGTERM.\n"
    "\n"
    "Node and Python apps run as processes of the machine's node and python3, started at\n"
    "deploy (and at rollback, promote or env changes, the new process answering before\n"
    "the old one stops) and on the first request after they stopped. Each gets PORT and\n"
    "DATABASE_PATH (DIR/apps/NAME/data/app.db, kept across versions), its env values and\n"
    "nothing of ozmd's environment; its output goes to its runtime log. A process is its\n"
    "own process group, stopped as a whole on delete and when ozmd stops.\n"
    "--app-idle stops an app after SECONDS without requests (default 300; 0: never).\n"
    "--app-start-timeout: how long a new process may take to listen (default 30).\n"
    "Limits per app: --app-memory-mb (writable memory, default 256), --app-processes\n"
    "(default 128 more than the user runs), --app-open-files (default 1024).\n"
    "Apps and agent shell commands (/api/shell: in the agent's work folder, 20 s at most)\n"
    "run only in a box made with bubblewrap: never as root (as root, ozmd drops apps to\n"
    "uid 60900 and commands to uid 60901), with no capabilities, in process namespaces of\n"
    "their own. Where no box works they do not run (503, and a line at start says why),\n"
    "unless --no-sandbox is given: it accepts running them without a sandbox, as ozmd's\n"
    "own user. At a terminal, this help ends with how both run here.\n"
    "--agent-disk-mb: how much an agent's work folder may hold (default 1024); ozmd's own\n"
    "writes there (uploads, the model's write_file) that would pass it are refused (507).\n"
    "\n"
    "--llm-base-url and --llm-model name an OpenAI-compatible model server (URL ends before\n"
    "/chat/completions) that thinks for every Zorbu whose brain is on (`ozm brain on`) and\n"
    "that has no model key of its own; its key, if it needs one, is read from\n"
    "$OZMD_LLM_API_KEY. Without them such Zorbus answer with the built-in brain.\n"
    "--llm-timeout: how long any model server may stay silent (default 120).\n"
    "Model and MCP requests never go to ozmd's own port or an app's on this machine;\n"
    "--public-outbound-only refuses loopback, private and link-local addresses as well\n"
    "(for a shared ozmd: by default a model server on this machine is fine).\n"
    "--test-clock-file FILE is for tests only: the service's clock runs ahead of the\n"
    "system's by the whole seconds written in FILE (read each time; missing: 0), so that\n"
    "reminders and schedules can be made due without waiting for them.\n";

// What parse makes of the command line: plain words in order, and flags by name without the
// leading dashes. A flag given twice keeps its last value.
struct Options {
  std::vector<std::string> pos;
  std::map<std::string, std::string> flags;
};

// "--flag value" and "--flag=value"; --json and --help take no value.
std::optional<Options> parse(int argc, char** argv, std::string& error) {
  // Walks the arguments once, left to right. Flag names are not checked against a list here;
  // callers look up the ones they know. Returns nullopt with error set only when a flag that needs
  // a value is the last argument.
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "--" and single-dash words such as "-h" count as plain words, so serve answers the
    // latter with "unknown command -h".
    if (!arg.starts_with("--") || arg == "--") {
      o.pos.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2), value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (name == "json" || name == "help" || name == "version" || name == "no-sandbox" ||
               name == "public-outbound-only") {
      value = "true";
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, and moves i past it so that the loop does
      // not read it again as a word or flag.
      value = argv[++i];
    } else {
      error = "--" + name + " needs a value";
      return std::nullopt;
    }
    o.flags[name] = value;
  }
  return o;
}

// Reads a flag as a whole number of zero or more. An absent flag gives fallback and leaves error
// alone; nullopt always means error was set. Callers can therefore read several flags in a row and
// test them together: with two bad ones, the message names the later.
std::optional<int64_t> number(const Options& o, const std::string& name, int64_t fallback,
                              std::string& error) {
  auto it = o.flags.find(name);
  if (it == o.flags.end()) return fallback;
  auto n = ozcli::parseInt64(it->second);
  if (!n || *n < 0) {
    error = "--" + name + " takes a whole number";
    return std::nullopt;
  }
  return n;
}

// For mistakes in the command line: the reason and then the whole help go to stderr, and the exit
// status is 2, apart from fail's 1.
int usage(const std::string& error) {
  std::fprintf(stderr, "ozmd: %s\n%s", error.c_str(), kUsage);
  return 2;
}

// For failures while running, where the help would not serve: one line on stderr and exit status
// 1.
int fail(const std::string& error) {
  std::fprintf(stderr, "ozmd: %s\n", error.c_str());
  return 1;
}

// Opens the data folder's service directly, with a default Config, and neither binds a port nor
// starts a runner. An error from the service ends it before anything is printed to stdout.
int mint(const Options& o) {
  auto data = o.flags.find("data");
  // The word "mint" is itself pos[0], so a valid call has exactly two words and the app is pos[1].
  if (data == o.flags.end() || o.pos.size() != 2) return usage("mint needs --data DIR and APP");
  std::string error;
  auto service = ozmd::Service::open(data->second, ozmd::Config{}, error);
  if (!service) return fail(error);
  // The link needs an address a client can reach. --base wins; otherwise it is the one serve
  // stored with rememberBase, which is empty if no serve has done so in this folder.
  std::string base = o.flags.contains("base") ? o.flags.at("base") : service->recordedBase();
  if (base.empty()) return fail("start ozmd with this data folder first, or pass --base URL");
  ozmd::Minted minted;
  if (auto e = service->mint(o.pos[1], base, minted)) return fail(e->message);
  if (o.flags.contains("json")) {
    ozcli::json out = {{"app_id", o.pos[1]},
                       {"owner_token", minted.ownerToken},
                       {"agent_link", minted.agentLink},
                       {"link_expires_at", ozcli::rfc3339UTC(minted.expires)}};
    std::cout << ozcli::encodeJSON(out, ozcli::JsonStyle::Indent) << "\n";
  } else {
    // Printed once, for the owner: neither is stored anywhere but as a digest.
    std::cout << "Owner token for " << o.pos[1] << " (shown once): " << minted.ownerToken
              << "\nAgent link (works once, until " << ozcli::rfc3339UTC(minted.expires)
              << "): " << minted.agentLink << "\n";
  }
  return 0;
}

// Validates all numeric flags before touching the port or the data folder, so a usage error leaves
// nothing behind. From the bind on, errors go through fail instead of usage.
int serve(const Options& o) {
  if (!o.pos.empty()) return usage("unknown command " + o.pos[0]);
  auto data = o.flags.find("data");
  if (data == o.flags.end()) return usage("--data DIR is needed");
  std::string listen = o.flags.contains("listen") ? o.flags.at("listen") : "127.0.0.1:8780";
  ozcli::HostPort split = ozcli::splitHostPort(listen);
  auto port = split.port ? ozcli::parseInt64(*split.port) : std::nullopt;
  // Port 0 passes on purpose: bind then picks a free one, and server->port() tells which.
  if (!port || *port < 0 || *port > 65535) return usage("--listen takes HOST:PORT");
  std::string host(split.host);
  // Brackets are only the written form of an IPv6 host: "[::1]" becomes "::1" for bind. They are
  // put back below when the URL is built.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return usage("--listen takes HOST:PORT");

  std::string error;
  ozmd::Config cfg;
  auto bytes = number(o, "max-app-bytes", cfg.limits.bytesPerApp, error);
  auto filesStatic = number(o, "max-files-static", cfg.limits.filesStatic, error);
  auto filesDynamic = number(o, "max-files-dynamic", cfg.limits.filesDynamic, error);
  auto changes = number(o, "changes-per-hour", 0, error);
  if (!bytes || !filesStatic || !filesDynamic || !changes) return usage(error);
  cfg.limits = {*bytes, *filesStatic, *filesDynamic};
  cfg.changesPerHour = *changes;
  if (auto clock = o.flags.find("test-clock-file"); clock != o.flags.end()) {
    // Called for each reading of the clock, so a changed file takes effect at once. With 90 in the
    // file, the time is 90 seconds ahead; a missing file or text that is no number adds 0.
    cfg.now = [file = std::filesystem::path(clock->second)] {
      using namespace std::chrono;
      int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      std::ifstream in(file);
      std::string text;
      std::getline(in, text);
      return now + ozcli::parseInt64(ozcli::trim(text)).value_or(0);
    };
  }
  ozmd::RunnerConfig run;
  auto idle = number(o, "app-idle", run.idle.count(), error);
  auto startTimeout = number(o, "app-start-timeout", run.startTimeout.count(), error);
  // The flag counts megabytes and the config bytes: shifting right by 20 turns the default into
  // the flag's unit, and shifting left by 20 below turns the result back, 256 becoming 268435456.
  auto memory = number(o, "app-memory-mb", run.memoryBytes >> 20, error);
  auto procs = number(o, "app-processes", run.processes, error);
  auto openFiles = number(o, "app-open-files", run.openFiles, error);
  if (!idle || !startTimeout || !memory || !procs || !openFiles) return usage(error);
  // --app-idle is absent from this check because 0 is a valid value for it: never stop an idle
  // app.
  if (*startTimeout < 1 || *memory < 16 || *procs < 1 || *openFiles < 16) {
    return usage(
        "--app-start-timeout, --app-memory-mb (16 or more), --app-processes and "
        "--app-open-files (16 or more) take a larger number");
  }
  run.root = std::filesystem::path(data->second) / "apps";
  run.idle = std::chrono::seconds(*idle);
  run.startTimeout = std::chrono::seconds(*startTimeout);
  run.memoryBytes = *memory << 20;
  run.processes = *procs;
  run.openFiles = *openFiles;
  run.sandbox = !o.flags.contains("no-sandbox");
  // Apps and agent shell commands share the one switch, so the two notes printed at start speak of
  // the same setting.
  cfg.sandbox = run.sandbox;
  auto diskMB = number(o, "agent-disk-mb", cfg.agentDiskBytes >> 20, error);
  // The upper bound keeps the shift below within int64_t: 2^40 megabytes shifted by 20 is 2^60
  // bytes.
  if (!diskMB || *diskMB < 1 || *diskMB > (int64_t{1} << 40)) {
    return usage("--agent-disk-mb takes a number of megabytes from 1");
  }
  cfg.agentDiskBytes = *diskMB << 20;
  auto llmTimeout = number(o, "llm-timeout", cfg.llmTimeout.count(), error);
  if (!llmTimeout || *llmTimeout < 1) return usage("--llm-timeout takes a number of seconds");
  cfg.llmTimeout = std::chrono::seconds(*llmTimeout);
  // True when exactly one of the two is given; both or neither is fine.
  if (o.flags.contains("llm-base-url") != o.flags.contains("llm-model")) {
    return usage("--llm-base-url and --llm-model go together");
  }
  if (o.flags.contains("llm-base-url")) {
    cfg.llmBaseURL = o.flags.at("llm-base-url");
    cfg.llmModel = o.flags.at("llm-model");
    if (!cfg.llmBaseURL.starts_with("http://") && !cfg.llmBaseURL.starts_with("https://")) {
      return usage("--llm-base-url takes an http:// or https:// address");
    }
    if (const char* key = std::getenv("OZMD_LLM_API_KEY")) cfg.llmKey = key;
  }

  // Signals are taken by one thread only, so that a stop is an orderly one; the mask is
  // set before any other thread exists and is inherited by all of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE, which the writer can
  // handle, instead of ending the whole process.
  signal(SIGPIPE, SIG_IGN);

  // Bound before the service is opened, since cfg.port and cfg.base must hold the real port when
  // --listen asked for 0. Requests are not answered until run is called further down.
  auto server = ozmd::HttpServer::bind(host, static_cast<int>(*port), error);
  if (!server) return fail(error);
  // A wildcard address is good for listening but not for a URL, so it becomes the loopback of its
  // family. Other hosts with a colon are IPv6 and get brackets: "fe80::1" becomes "[fe80::1]".
  std::string urlHost = host == "0.0.0.0"                     ? "127.0.0.1"
                        : host == "::"                        ? "[::1]"
                        : host.find(':') != std::string::npos ? "[" + host + "]"
                                                              : host;
  cfg.port = server->port();
  cfg.base = "http://" + urlHost + ":" + std::to_string(cfg.port);
  auto service = ozmd::Service::open(data->second, cfg, error);
  if (!service) return fail(error);
  if (!service->rememberBase()) return fail("cannot write to the database in " + data->second);

  ozmd::Service& svc = *service;
  // Declared after service, so it is destroyed first: both callbacks hold a reference to the
  // service and must not outlive it.
  ozmd::Runner runner(
      run,
      [&svc](const std::string& app, ozmd::RunSpec& spec, std::string& why) {
        return svc.runSpec(app, spec, why);
      },
      [&svc](const std::string& app, std::vector<ozmd::AppLogLine> lines) {
        svc.appendLogs(app, std::move(lines));
      });
  service->setRunner(&runner);
  // Agents' requests may not reach ozmd itself or its apps. A request under way when the
  // runner goes asks the holder, which by then answers that no app has the port.
  struct PortOwner {
    std::mutex mu;
    ozmd::Runner* runner = nullptr;
  };
  // Shared ownership, because the outbound rules keep a copy of the callback that can live longer
  // than this function's locals.
  auto owner = std::make_shared<PortOwner>();
  owner->runner = &runner;
  ozmd::setOutboundRules({cfg.port,
                          [owner](int appPort) {
                            // Held through the ownsPort call, so clearing the pointer at shutdown
                            // waits for a check under way and the runner cannot vanish in the
                            // middle of it.
                            std::lock_guard lock(owner->mu);
                            return owner->runner && owner->runner->ownsPort(appPort);
                          },
                          o.flags.contains("public-outbound-only")});
  ozmd::Proxy proxy(*service);

  std::printf("ozmd listening on %s (apps at http://NAME.localhost:%d/, data in %s)\n%s\n",
              cfg.base.c_str(), cfg.port, data->second.c_str(),
              ozmd::Runner::sandboxNote(run.sandbox).c_str());
  std::printf("Agent shell commands run %s.\n",
              ozmd::agent::Work::sandboxNote(run.sandbox).c_str());
  // Into a pipe or file stdout is buffered in full, and whoever started ozmd with port 0 needs
  // this line now to learn the port.
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    // Returns once SIGINT or SIGTERM is pending. This works because both are blocked in every
    // thread, so neither takes its default action of ending the process.
    sigwait(&stopSignals, &sig);
    server->stop();
    proxy.endTunnels();
    // Requests still under way to apps end with them, so that stopping takes no longer
    // than the apps' grace period.
    runner.stopAll();
  });
  // Blocks this thread until the waiter calls stop, or the server ends by itself.
  bool ok = server->run(*service, &proxy);
  // If the waiter has already had its signal, this one just stays pending, as SIGTERM is blocked,
  // and does not cut the shutdown short.
  kill(getpid(), SIGTERM);  // ends the waiter when run stopped on its own
  waiter.join();
  // Repeats the waiter's two steps now that run has returned and the waiter is joined, to catch
  // what a request still finishing meanwhile may have opened or started.
  proxy.endTunnels();
  runner.stopAll();  // every app's process group, before the service goes
  {
    std::lock_guard lock(owner->mu);
    // From here the outbound rules' callback answers false for each port instead of reaching a
    // runner about to be destroyed.
    owner->runner = nullptr;
  }
  // The service outlives the runner, so it must let go of the pointer before this function
  // returns.
  service->setRunner(nullptr);
  std::printf("ozmd stopped\n");
  return ok ? 0 : fail("the server stopped with an error");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Each worker thread would otherwise get an allocator arena of its own, and each keeps
  // what a large request freed: two are shared by all, and stay small.
  mallopt(M_ARENA_MAX, 2);
  // A deploy's bodies and copies (up to the request limit) come from the heap and go
  // back to it, instead of being mapped and unmapped each time: each unmapping stops
  // every thread's processor a moment (and each new mapping is faulted in page by page),
  // which pages served meanwhile felt. The server hands memory back itself after a large
  // request once its resident size is high (see returnFreeMemory).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  std::string error;
  auto o = parse(argc, argv, error);
  if (!o) return usage(error);
  if (o->flags.contains("help") || (!o->pos.empty() && o->pos[0] == "help")) {
    std::fputs(kUsage, stdout);
    // Which isolation is in force here, found out by trying it: for the person asking,
    // not for the man page written from this help on whatever machine builds it.
    if (isatty(STDOUT_FILENO) == 1) {
      std::printf("\nHere: %s\n",
                  ozmd::Runner::sandboxNote(!o->flags.contains("no-sandbox")).c_str());
      std::printf("Agent shell commands run %s.\n",
                  ozmd::agent::Work::sandboxNote(!o->flags.contains("no-sandbox")).c_str());
    }
    return 0;
  }
  if (o->flags.contains("version") || (!o->pos.empty() && o->pos[0] == "version")) {
    std::puts("ozmd 0.1.0");
    return 0;
  }
  if (!o->pos.empty() && o->pos[0] == "mint") return mint(*o);
  return serve(*o);
}
