#!/usr/bin/env bash
# Runs the HTTP platform benchmarks against a release build:
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOORD_BENCH=ON
#   cmake --build build/rel --target httpd_park_bench httpd_bench_server coord
#   bench/httpd/run.sh build/rel
#
# First the memory of parked requests (plain, TLS, TLS with a client
# certificate; PARK_SIZES, default "1000 10000"), then one wrk load per
# server on loopback: our layer, bare Beast and, when the coord binary is
# built, coord's GET /admin/health and GET /v1/derp/regions. Each load line
# gives requests/s, the server's CPU per request (user + system time of
# the whole process over the run), wrk's p99 latency and the server's
# futex calls per request (counted in a second, shorter run under strace,
# which slows the server: compare those counts with each other only). WRK_SECONDS (default 10)
# sets the length of a run, PARK=0 or LOAD=0 skips a part.
set -eu
build=${1:?usage: run.sh BUILD_DIR}
bin=$build/bench/httpd
secs=${WRK_SECONDS:-10}
tmp=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

if [ "${PARK:-1}" != 0 ]; then
  for n in ${PARK_SIZES:-1000 10000}; do
    for m in plain tls tls_client_cert; do
      "$bin/httpd_park_bench" --benchmark_filter="park/$m/$n/" 2>&1 | grep '^park/' || true
    done
  done
fi
[ "${LOAD:-1}" = 0 ] && exit 0

# CPU seconds (user + system) the process has used so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

wait_port() {
  i=0
  while ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && return 1
    sleep 0.1
  done
}

futex_count() {  # pid url -> futex calls per request of a short run under strace
  timeout 5 strace -f -c -e trace=futex -o "$tmp/strace" -p "$1" 2>/dev/null &
  tracer=$!
  sleep 1  # attaching to every thread takes a moment
  wrk -t2 -c64 -d2s "$2" >"$tmp/wrk2"
  wait "$tracer" || true
  # strace -c: "% time seconds usecs/call calls [errors] syscall"
  calls=$(awk '$NF == "futex" { print $4 }' "$tmp/strace")
  reqs=$(awk '/requests in/ { print $1 }' "$tmp/wrk2")
  awk -v c="${calls:-0}" -v r="${reqs:-0}" 'BEGIN { printf "%.2f", (r > 0 ? c / r : 0) }'
}

load() {  # name pid url
  wrk -t2 -c64 -d2s "$3" >/dev/null  # warm-up
  before=$(ticks "$2")
  wrk -t2 -c64 -d"${secs}s" --latency "$3" >"$tmp/wrk"
  after=$(ticks "$2")
  futex=$(futex_count "$2" "$3")
  awk -v name="$1" -v dt=$((after - before)) -v hz="$hz" -v futex="$futex" '
    /requests in/ { reqs = $1 }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    END { printf "%-22s %10.0f req/s  %7.1f us CPU/req  p99 %8s  %5s futex/req\n", name, rps, dt * 1e6 / hz / reqs, p99, futex }
  ' "$tmp/wrk" | tee -a "$tmp/lines"
}

base=$((18000 + $$ % 1000))
for mode in httpd beast; do
  port=$base
  base=$((base + 1))
  "$bin/httpd_bench_server" "$mode" "$port" 2 4 >/dev/null &
  pid=$!
  pids="$pids $pid"
  wait_port "$port"
  load "$mode /hello" "$pid" "http://127.0.0.1:$port/hello"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done

coord=$build/cmd/coord/coord
if [ -x "$coord" ]; then
  port=$base
  admin=$((base + 1))
  COORD_LOCAL_DIR=$tmp/coord COORD_ADDR=127.0.0.1:$port \
    "$(dirname "$0")/../../scripts/run-local" "$coord" --admin-addr "127.0.0.1:$admin" --gw-auth-addr "" \
    --metrics-addr "" >"$tmp/coord.log" 2>&1 &
  pid=$!
  pids="$pids $pid"
  if wait_port "$port" && wait_port "$admin"; then
    load "coord /admin/health" "$pid" "http://127.0.0.1:$admin/admin/health"
    load "coord /v1/derp/regions" "$pid" "http://127.0.0.1:$port/v1/derp/regions"
  else
    echo "coord did not start:" >&2
    tail -n 5 "$tmp/coord.log" >&2
  fi
  kill "$pid"
  wait "$pid" 2>/dev/null || true
fi

# CPU per request of each load against bare Beast's.
awk '
  { name = $1 " " $2; cpu[name] = $5; order[NR] = name }
  END {
    b = cpu["beast /hello"]
    if (b == "") exit
    for (i = 1; i <= NR; i++) if (order[i] != "beast /hello") printf "%-22s %.1fx bare Beast CPU per request\n", order[i], cpu[order[i]] / b
  }
' "$tmp/lines"
