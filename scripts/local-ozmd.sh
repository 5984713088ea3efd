# Shared by the scripts that run a real ozmd on loopback (sourced, not run): the demo, the
# browser tests and the benches.

# start_ozmd OZMD DIR: runs OZMD on a free loopback port with its data in DIR/data and its
# output in DIR/ozmd.log; sets $pid and $port, or exits with the log when it does not start.
start_ozmd() {
  "$1" --listen 127.0.0.1:0 --data "$2/data" >"$2/ozmd.log" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 500); do
    port=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$2/ozmd.log")
    [ -n "$port" ] && break
    sleep 0.02
  done
  [ -n "$port" ] || { echo "ozmd did not start:" >&2; cat "$2/ozmd.log" >&2; exit 1; }
}
