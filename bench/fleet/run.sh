#!/usr/bin/env bash
# The fleet figures in one command: the peer-list fan-out of one account of
# 1,000 parked devices and of ten accounts of 1,000, ten thousand agents
# re-polling steadily (answers due against delivered), each plain and over
# TLS with the coordinator on two cores and on the wide set, then the
# registrations per second on both enrolment roads into accounts of 100
# and 10,000 devices. Prints every raw figure, then one summary table with
# the load average at the end of each run.
#   bench/fleet/run.sh [build dir] [repeats]     (default build/release, 1)
# Builds coord and agentsim in the build directory first (a release tree
# is configured there when it has none). The environment picks the cores:
#   COORD_CORES  the two-core coordinator (default 6,7)
#   WIDE_CORES   the wide coordinator (default: not pinned, every core)
#   SIM_CORES    the simulator (default 5)
#   BENCH_LOCK   a file held with flock(1) around each run (default none)
# and the subset: SETS ("1k 10k steady"; "17k" and "storm" run only when
# named: seventeen thousand agents, the most one coord takes under this
# machine's 20,000-descriptor limit, re-polling with registrations meanwhile,
# and coord stopped and started again under them), TLS ("plain tls"), CORES
# ("wide 2"), REGISTER=0 skips the registrations, STEADY the seconds of
# steady re-polling (60), PARK_SPREAD the seconds over which the steady
# agents open their first polls (30; 0 for the burst after a restart). On
# the shared 8-core machine, every figure:
#   BENCH_LOCK=/work/bench.lock WIDE_CORES=5-7 bench/fleet/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build/release}
repeats=${2:-1}
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOORD_BENCH=ON >/dev/null
fi
ninja -C "$dir" ${BUILD_JOBS:+-j "$BUILD_JOBS"} coord agentsim >&2

export COORD_CORES=${COORD_CORES:-6,7}
export SIM_CORES=${SIM_CORES:-5}
export WIDE_CORES=${WIDE_CORES:-}
export BENCH_LOCK=${BENCH_LOCK:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

if [ -n "${SETS:-1k 10k steady}" ]; then
  SETS=${SETS:-1k 10k steady} CORES=${CORES:-wide 2} "$root/scripts/run-agentsim-set" "$dir" "$repeats" | tee "$out/fleet"
fi
if [ "${REGISTER:-1}" != 0 ]; then
  SIM_CORES=$SIM_CORES COORD_CORES=$COORD_CORES "$root/scripts/run-register-set" "$dir" "$((repeats < 3 ? 3 : repeats))" |
    tee "$out/register"
fi

# One line per run of the fleet set: the worst of its change kinds (fan-out
# p99 and the worst change's last wake-up, coord CPU per answer), the
# steady figures, memory per parked poll and the load at its end.
echo
echo "# summary (cores: 2 = $COORD_CORES, wide = ${WIDE_CORES:-every core}; simulator on $SIM_CORES)"
if [ -s "$out/fleet" ]; then
  printf '# run\tfan-out p99 ms\tlast wake-up ms\tcoord CPU/answer ms\tsteady cores\tsteady CPU/answer ms\tdelivered / due\tpoll p99 ms\tRSS/parked poll KiB\tload at end\tregistrations/s meanwhile (account / key road)\n'
  awk -F'\t' '
    $1 ~ /^#/ { next }
    $1 ~ /^storm\// { next }
    { tag = $1; if (!(tag in seen)) { seen[tag] = 1; order[++n] = tag } split($3, v, " "); x = v[1] + 0 }
    $2 ~ /: fan-out p99$/ { if (x > p99[tag]) p99[tag] = x }
    $2 ~ /: fan-out max \(worst change\)$/ { if (x > mx[tag]) mx[tag] = x }
    $2 ~ /^(register|dial-override|suspend): coord CPU per answer$/ { if (x > cpa[tag]) cpa[tag] = x }
    $2 == "steady: coord CPU share of one core" { sc[tag] = v[1] }
    $2 == "steady: coord CPU per answer" { sa[tag] = v[1] }
    $2 == "steady: answers delivered / due" { dd[tag] = $3 }
    $2 == "steady: poll to whole answer p99" { pp[tag] = v[1] }
    $2 ~ /^RSS per parked poll/ { rss[tag] = v[1] }
    $2 == "load average at the end" { load[tag] = $3 }
    $2 == "under load, account road: registrations per second" { ra[tag] = v[1] }
    $2 == "under load, key road: registrations per second" { rk[tag] = v[1] }
    END {
      for (i = 1; i <= n; i++) {
        t = order[i]
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", t,
          (t in p99) ? p99[t] : "-", (t in mx) ? mx[t] : "-", (t in cpa) ? cpa[t] : "-",
          (t in sc) ? sc[t] : "-", (t in sa) ? sa[t] : "-", (t in dd) ? dd[t] : "-", (t in pp) ? pp[t] : "-",
          (t in rss) ? rss[t] : "-", (t in load) ? load[t] : "-",
          (t in ra) ? ra[t] " / " rk[t] : "-"
      }
    }' "$out/fleet"
  # One line per stop of the storm set: how the parked agents came back.
  if grep -q '^storm/' "$out/fleet"; then
    echo
    printf '# run\tparked at the stop\texit status\ttime to exit s\tstart-up to listener s\tall parked again after s\tparked again\tfirst answers whole and equal to fresh reads\tpeak RSS after the restart MiB\tagent errors\tby kind\n'
    awk -F'\t' '
      $1 !~ /^storm\// { next }
      $2 == "load average at the end" { next }
      {
        if (!match($2, /^storm \([a-z]+\): /)) next
        kind = substr($2, 8, RLENGTH - 10); name = substr($2, RLENGTH + 1)
        t = $1 "/" kind; if (!(t in seen)) { seen[t] = 1; order[++n] = t }
        v = $3; sub(/ +$/, "", v); f[t, name] = v
      }
      END {
        split("agents parked before the stop|coord exit status|time to exit|start-up to listener|all parked again after|agents parked again|first answers whole and equal to fresh reads|coord peak RSS after the restart|agent errors|agent errors by kind", cols, "|")
        for (i = 1; i <= n; i++) {
          t = order[i]; line = t
          for (c = 1; c <= 10; c++) { x = f[t, cols[c]]; sub(/ (s|MiB)$/, "", x); line = line "\t" (x == "" ? "-" : x) }
          print line
        }
      }' "$out/fleet"
  fi
fi
[ -s "$out/register" ] && grep -v '^# [0-9]' "$out/register" | sed -n '/^# road/,$p'
exit 0
