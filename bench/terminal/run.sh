#!/usr/bin/env bash
# GET latency and requests/s of the terminal proxy against the daemon's own:
#   cmake --build build/release --target terminal_bench_server
#   flock /work/bench.lock bench/terminal/run.sh build/release
#
# The stand-in daemon and a console in front of it run on SERVER_CPUS
# (default 6,7), wrk on WRK_CPUS (default 0-5). One wrk load straight at the
# daemon with the request it gets through the console, then one through the
# console as the signed-in owner (device segment, slot argument, preset).
# Each line gives requests/s, wrk's p50 and p99 latency, and the CPU per
# request of the console and of the daemon (user + system time of the
# process over the run). WRK_SECONDS (default 10) sets the length of a run,
# WRK_CONNS (default "16 64") the open connections of each load, RUNS
# (default 3) the runs of each load.
set -eu
build=${1:?usage: run.sh BUILD_DIR}
bin=$build/bench/terminal/terminal_bench_server
secs=${WRK_SECONDS:-10}
server_cpus=${SERVER_CPUS:-6,7}
wrk_cpus=${WRK_CPUS:-0-5}
tmp=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# start NAME ARGS...: runs the server, waits for its "listening on" line.
start() {
  name=$1
  shift
  taskset -c "$server_cpus" "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pids="$pids $!"
  eval "${name}_pid=$!"
  for _ in $(seq 100); do
    grep -q '^listening on ' "$tmp/$name.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$tmp/$name.err" >&2
  exit 1
}
field() { awk -v k="$2" '$1 == k { sub("^" k " ", ""); print; exit }' "$tmp/$1.out"; }

start daemon daemon
daemon_addr=$(awk '/^listening on / { print $3 }' "$tmp/daemon.out")
start console console "$daemon_addr"
console_addr=$(awk '/^listening on / { print $3 }' "$tmp/console.out")
cookies=$(field console cookies)
proxied=$(field console proxied)
direct=$(field console direct)

# load NAME CONNS URL [HEADER]
load() {
  local hdr=()
  [ $# -gt 3 ] && hdr=(-H "$4")
  taskset -c "$wrk_cpus" wrk -t2 -c"$2" -d2s "${hdr[@]}" "$3" >/dev/null  # warm-up
  c0=$(ticks "$console_pid")
  d0=$(ticks "$daemon_pid")
  taskset -c "$wrk_cpus" wrk -t2 -c"$2" -d"${secs}s" --latency "${hdr[@]}" "$3" >"$tmp/wrk"
  c1=$(ticks "$console_pid")
  d1=$(ticks "$daemon_pid")
  awk -v name="$1" -v conns="$2" -v dc=$((c1 - c0)) -v dd=$((d1 - d0)) -v hz="$hz" '
    /requests in/ { reqs = $1 }
    /Requests\/sec/ { rps = $2 }
    /Non-2xx/ { bad = $NF }
    /^ +50%/ { p50 = $2 }
    /^ +99%/ { p99 = $2 }
    END {
      printf "%-8s c=%-3d %9.0f req/s  p50 %8s  p99 %8s  console %6.1f us CPU/req  daemon %6.1f us CPU/req%s\n",
        name, conns, rps, p50, p99, dc * 1e6 / hz / reqs, dd * 1e6 / hz / reqs, bad ? "  NON-2XX " bad : ""
    }
  ' "$tmp/wrk"
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); servers on cpus $server_cpus, wrk on $wrk_cpus"
for conns in ${WRK_CONNS:-16 64}; do
  for _ in $(seq "${RUNS:-3}"); do
    load direct "$conns" "http://$daemon_addr$direct"
    load proxied "$conns" "http://$console_addr$proxied" "Cookie: $cookies"
  done
done
