#!/usr/bin/env bash
# The soak in one command, on loopback, bounded in time:
#   bench/soak/run.sh --minutes N [--keep]
# A primary coord (the release build in build/release of this tree, built
# first, a RelWithDebInfo tree configured there when it has none) over a
# fresh database, and around it for N minutes:
#   - 10,000 agents (agentsim: ten accounts of 1,000 devices) re-polling
#     the peer list steadily, their first polls spread over 30 s;
#   - a registration trickle (one device every 10 s) and agent reports (one
#     a second: endpoint, link status, terminal status, disconnect episode)
#     into the first five accounts;
#   - two console users (the owner and a member) signing in every five
#     minutes, browsing every GET page of the console's route table
#     (the route sections internal/webui/assembly.cpp lists, but static
#     files, the gateway sign-on hops, the terminal proxy and edge and the
#     terminal launch page) one request every 0.5 s, and after each round
#     writing through the console (a device note and a board message, with
#     the session's CSRF pair);
#   - a probe timing a whole peer-list answer of a 1,000-device account
#     once a second (versions count from 0 in each process, so after a
#     restart it waits out its deadline until the account's next change;
#     those waits are counted apart, not timed);
#   - kill -9 of the coord at every sixth of the run (5 kills: every 10
#     minutes in an hour) and its restart at once over the same files;
#     after each restart every write answered before the kill is looked
#     for in the database, and PRAGMA integrity_check is run;
#   - beside it a standby coord over a replica, refreshed every minute (a
#     sixth of the run when shorter) with VACUUM INTO from the primary's
#     database and SIGHUP; the still accounts' answers (peer list, devices,
#     auth keys) and the relay regions asked of both must be equal, but
#     for the last-seen times (stamped outside the version), the peer
#     list's version (per process: a standby's stays 0) and its writable
#     flag; an answer of the primary that changed across the copy is not
#     compared.
# A restart's window runs from the kill until the coord answers a peer-list
# request again, and 15 s more (the agents' reconnection); failures in it
# are counted apart. At the end it prints one figure a line, among them
# "failed polls N" (polls failed outside the restart windows, goal 0),
# "lost writes N" (answered writes missing after a restart, goal 0),
# integrity_check, the coord's RSS and descriptors at each quarter (and
# before each kill; their growth between samples taken when the coord had
# been up about as long, since its memory climbs through each process's
# life), the p99 of a console page (GET /ui/devices, and of
# every page) and of the peer-list answer per quarter with the load, and
# the standby's comparison. Every process it started is stopped at the
# end, on Ctrl-C and past a hard cap of N + 20 minutes.
# Cores: coord (and the standby) on COORD_CORES (default 6,7), agentsim and
# the clients (this script's console users, probe and comparisons) on
# SIM_CORES (default 4,5): the machine's benchmark cores. BUILD_JOBS limits the build.
# SOAK_BUILD names another build tree to take coord and agentsim from, as
# they are (nothing is built there); AGENTSIM_BIN another simulator (a
# sanitized tree's agentsim is a stub that sends the caller to make bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
minutes=""
keep=()
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    --minutes=*) minutes=${1#--minutes=}; shift ;;
    --keep) keep=(--keep); shift ;;
    *) echo "usage: bench/soak/run.sh --minutes N [--keep]" >&2; exit 2 ;;
  esac
done
if ! [[ "$minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || awk -v m="$minutes" 'BEGIN { exit !(m < 1 || m > 600) }'; then
  echo "bench/soak/run.sh: --minutes takes 1 to 600" >&2
  exit 2
fi
. "$root/bench/release-tree.sh"
dir=$(release_tree "${SOAK_BUILD:-}")
commit=$(git -C "$root" rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
exec python3 "$root/bench/soak/soak.py" --minutes "$minutes" --build "$dir" --root "$root" --commit "$commit" \
  --agentsim "${AGENTSIM_BIN:-$dir/bench/agentsim/agentsim}" \
  --coord-cores "${COORD_CORES:-6,7}" --sim-cores "${SIM_CORES:-4,5}" "${keep[@]}"
