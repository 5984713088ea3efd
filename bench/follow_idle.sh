#!/usr/bin/env bash
# CPU used by `ozm logs -f` while the log it follows does not change: between polls
# (every 2 s) it should sleep, not spin. Follows a static app deployed to a local ozmd
# for SECONDS, several times, and prints the median CPU ticks and time, the time per
# poll, and the ratio against one whole `ozm logs` run (start, one fetch, exit)
# measured in the same run.
# Usage: bench/follow_idle.sh [BUILD_DIR] [SECONDS] [RUNS]   (defaults: build, 10, 3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
runs=${3:-3}
ozm="$(pwd)/$build/ozm"
ozmd="$(pwd)/$build/ozmd"
for p in "$ozm" "$ozmd"; do
  [ -x "$p" ] || { echo "no $p: build first (cmake -S . -B $build -G Ninja && ninja -C $build)" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
. bench/lib.sh

start_ozmd "$ozmd" "$work"

export OZM_API="http://127.0.0.1:$port" OZM_CONFIG_DIR="$work/config" OZM_NO_BROWSER=1
mkdir -p "$work/app"
(cd "$work/app" && "$ozm" init -q >/dev/null && "$ozm" deploy -q >/dev/null 2>&1)

python3 - "$ozm" "$work/app" "$seconds" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
ozm, app, seconds, runs = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
tck = os.sysconf("SC_CLK_TCK")
poll = 2.0  # the follower's fixed interval

def ticks(pid):  # user + system time in clock ticks
    stat = open(f"/proc/{pid}/stat").read()
    f = stat[stat.rindex(")") + 2:].split()
    return int(f[11]) + int(f[12])

def cpu_ns(pid):  # time on a CPU, in nanoseconds (finer than ticks)
    return int(open(f"/proc/{pid}/schedstat").read().split()[0])

def one_shot():
    p = subprocess.Popen([ozm, "logs"], cwd=app, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return (ru.ru_utime + ru.ru_stime) * 1e3

for _ in range(3):
    one_shot()  # warm-up
single = statistics.median(one_shot() for _ in range(20))

idle_ticks, idle_ms = [], []
for _ in range(runs):
    out = open(os.path.join(app, "..", "follow.out"), "w+")
    p = subprocess.Popen([ozm, "logs", "-f"], cwd=app, stdout=out, stderr=subprocess.STDOUT)
    deadline = time.time() + 30
    while os.path.getsize(out.name) == 0 and time.time() < deadline:
        time.sleep(0.05)  # the first window printed: from here on nothing changes
    time.sleep(0.5)
    t0, n0 = ticks(p.pid), cpu_ns(p.pid)
    time.sleep(seconds)
    t1, n1 = ticks(p.pid), cpu_ns(p.pid)
    p.terminate()
    p.wait()
    out.close()
    idle_ticks.append(t1 - t0)
    idle_ms.append((n1 - n0) / 1e6)

polls = seconds / poll
ms = statistics.median(idle_ms)
print(f"ozm logs -f, unchanged log, {seconds:g} s: median {statistics.median(idle_ticks):g} ticks "
      f"(of {tck}/s), {ms:.2f} ms CPU over ~{polls:g} polls = {ms / polls:.2f} ms per poll")
print(f"ozm logs, one whole run: median {single:.2f} ms CPU")
print(f"ratio (one poll / one whole run): {ms / polls / single:.2f}")
PY
