#!/bin/sh
# Stands in for a benchmark or load tool in a sanitized build tree, where it
# is linked only to prove it builds. Measure from the release tree.
echo "$(basename "$0"): not built for running in this tree; use \`make bench\` (the release tree)" >&2
exit 1
