#!/usr/bin/env bash
# The console over one large account, in one command, on loopback:
#   bench/console/run.sh [--sizes 100,1000,3000] [--peers 20] [--rounds 3] [--keep]
# For each size a fresh database holding the simulator's owner account with
# that many devices (last seen just now), once quiet and once as an active
# mesh (every device reporting its links to the next --peers devices); a
# coord (the release build in build/release of this tree, built first)
# with the console on its plain listener over it; the owner signed in asks
# every page of the side bar and the account menu, and the fragments the
# devices and topology pages swap in. One line a page: status, bytes of
# the answer (uncompressed), median time of the rounds and the coord's
# peak RSS over that page's requests; then the peak over the whole size.
# COORD_CORES (default 6,7) pins the coord; CONSOLE_BUILD names another
# build tree to take coord and agentsim from, as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/bench/release-tree.sh"
dir=$(release_tree "${CONSOLE_BUILD:-}")
exec python3 "$root/bench/console/console_scale.py" --coord "$dir/cmd/coord/coord" \
  --agentsim "$dir/bench/agentsim/agentsim" --cores "${COORD_CORES:-6,7}" "$@"
