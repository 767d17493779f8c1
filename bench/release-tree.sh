# Sourced by the load scripts (soak, console): release_tree [DIR] prints the
# build tree to take coord and agentsim from. A DIR given is taken as it is;
# otherwise build/release, configured when new and brought up to date.
# Needs $root, the checkout's top.
release_tree() {
  if [ -n "${1:-}" ]; then
    realpath "$1"
    return
  fi
  local dir=$root/build/release
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCOORD_BENCH=ON >/dev/null || return
  fi
  ninja -C "$dir" ${BUILD_JOBS:+-j "$BUILD_JOBS"} coord agentsim >&2 || return
  echo "$dir"
}
