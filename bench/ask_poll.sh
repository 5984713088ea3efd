#!/usr/bin/env bash
# What waiting for a reply costs: `zorbu ask` follows a reply job that a fake agent keeps
# unfinished for SECONDS, polling it every 400 ms. Prints, per run and as medians, the
# TCP connections the agent saw (goal: 1, the client keeps its connection alive), the
# polls, and the CPU time the client used against the wall time (goal: well under 1 %),
# with the CPU of a whole ask answered at the first poll, measured in the same run, as
# the baseline.
# Usage: bench/ask_poll.sh [BUILD_DIR] [SECONDS] [RUNS]   (defaults: build, 10, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
runs=${3:-3}
ozm="$(pwd)/$build/ozm"
[ -x "$ozm" ] || { echo "no $ozm: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }

# shellcheck source=bench/lib.sh
. bench/lib.sh

python3 - "$ozm" "$work" "$seconds" "$runs" <<'PY'
import http.server, json, os, statistics, subprocess, sys, threading, time
ozm, work, seconds, runs = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
password = "bench-pw"

class Agent:
    connections = 0
    polls = 0
    done_at = 0.0  # the job ends once this time has passed

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def setup(self):
        super().setup()
        Agent.connections += 1

    def log_message(self, *args):
        pass

    def answer(self, body):
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer " + password:
            self.send_error(401)
            return
        if self.path.startswith("/api/jobs/"):
            Agent.polls += 1
            if time.time() >= Agent.done_at:
                self.answer({"done": True, "result": {"reply": "done"}})
            else:
                self.answer({"done": False, "status": "thinking", "partial": "working"})
        else:
            self.answer({"tasks": [], "job": ""})

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.answer({"job": "j1"})

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
env = dict(os.environ, OZM_CONFIG_DIR=os.path.join(work, "config"),
           ZORBU_URL=f"http://127.0.0.1:{server.server_port}", ZORBU_PASSWORD=password)

def ask(wait):
    Agent.connections = Agent.polls = 0
    Agent.done_at = time.time() + wait
    t0 = time.time()
    p = subprocess.Popen([ozm, "zor", "ask", "hi", "-s", "bench"], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall = time.time() - t0
    assert os.waitstatus_to_exitcode(status) == 0, "ask failed"
    return Agent.connections, Agent.polls, (ru.ru_utime + ru.ru_stime) * 1e3, wall

for _ in range(3):
    ask(0)  # warm-up
base = statistics.median(ask(0)[2] for _ in range(10))

rows = []
for i in range(runs):
    conns, polls, cpu, wall = ask(seconds)
    rows.append((conns, polls, cpu, wall))
    print(f"run {i + 1}: {conns} connection(s), {polls} polls, {cpu:.1f} ms CPU in {wall:.2f} s "
          f"= {cpu / 10 / wall:.3f} % of the wall time")
cpu = statistics.median(r[2] for r in rows)
wall = statistics.median(r[3] for r in rows)
polls = statistics.median(r[1] for r in rows)
print(f"median: {statistics.median(r[0] for r in rows):g} connection(s), {polls:g} polls, "
      f"{cpu:.1f} ms CPU over {wall:.2f} s = {cpu / 10 / wall:.3f} % (goal: well under 1 %)")
print(f"baseline, an ask answered at the first poll: median {base:.1f} ms CPU")
print(f"waiting beyond the baseline: {(cpu - base) / max(polls - 1, 1):.2f} ms CPU per poll")
PY
