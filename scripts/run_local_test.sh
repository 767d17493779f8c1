#!/usr/bin/env bash
# scripts/run-local against a built coord: the banner names the addresses
# coord listens on, taken from the environment, overridden by flags, and
# "off" for a listener turned off; each address it names answers.
# Usage: scripts/run_local_test.sh <coord binary>
set -euo pipefail
bin=${1:?usage: scripts/run_local_test.sh <coord binary>}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tmp=$(mktemp -d)
pid=''
stop() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=''
  fi
}
trap 'stop; rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# n loopback ports nobody listens on now, held until all are known.
read -r -a port <<<"$(python3 -c '
import socket
ss = [socket.socket() for _ in range(5)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')"
lo=127.0.0.1

# The banner's value on the line that starts with label.
field() { sed -n "s/^  $1  *//p" "$tmp/out" | head -n 1; }

# run NAME WANT_API WANT_ADMIN WANT_METRICS WANT_GW ENV... -- FLAGS...:
# starts run-local with the environment and flags and checks the banner
# once it is printed.
run() {
  local name=$1 api=$2 admin=$3 metrics=$4 gw=$5
  shift 5
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  env COORD_LOCAL_DIR="$tmp/local" "${envs[@]}" "$here/run-local" "$bin" "$@" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  # Start-up under the sanitizers takes seconds; a minute is the limit.
  local i
  for i in $(seq 600); do
    grep -q '^Stop with Ctrl-C' "$tmp/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^Stop with Ctrl-C' "$tmp/out"; then
    fail "$name: no banner"
    cat "$tmp/out" "$tmp/err" >&2
    stop
    return
  fi
  local want got
  for want in "agent API (plain HTTP)|http://$api/v1/...  (e.g. POST /v1/auth/register)" \
    "admin listener (loopback only)|$admin" "Prometheus metrics|$metrics" \
    "web console (sign-in)|http://$api/ui/login" "gateway forward authentication|$gw"; do
    got=$(field "${want%%|*}")
    case $got in
      "${want#*|}"*) ;;
      *) fail "$name: ${want%%|*}: got '$got', want '${want#*|}'" ;;
    esac
  done
  [[ $admin == http* ]] && ! curl -fsS -o /dev/null "$admin" && fail "$name: $admin does not answer"
  [[ $metrics == http* ]] && ! curl -fsS -o /dev/null "$metrics" && fail "$name: $metrics does not answer"
  curl -fsS -o /dev/null "http://$api/v1/derp/regions" || fail "$name: $api does not answer"
  # coord's own log goes on to standard error.
  grep -q "listening on $api\$" "$tmp/err" || fail "$name: coord's log is not on standard error"
  stop
}

run "from the environment" "$lo:${port[0]}" "http://$lo:${port[1]}/admin/health" \
  "http://$lo:${port[2]}/metrics" "$lo:${port[3]}  (refuses every check" \
  COORD_ADDR="$lo:${port[0]}" COORD_ADMIN_ADDR="$lo:${port[1]}" COORD_METRICS_ADDR="$lo:${port[2]}" \
  COORD_GW_AUTH_ADDR="$lo:${port[3]}" --
run "flags override the environment" "$lo:${port[0]}" "http://$lo:${port[4]}/admin/health" off \
  "$lo:${port[3]}  (refuses every check" \
  COORD_ADDR="$lo:${port[0]}" COORD_ADMIN_ADDR="$lo:${port[1]}" COORD_METRICS_ADDR="$lo:${port[2]}" \
  COORD_GW_AUTH_ADDR="$lo:${port[3]}" -- --admin-addr "$lo:${port[4]}" --metrics-addr=
run "empty turns a listener off" "$lo:${port[0]}" off off off \
  COORD_ADDR="$lo:${port[0]}" COORD_ADMIN_ADDR= COORD_METRICS_ADDR= COORD_GW_AUTH_ADDR= --

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo ok
