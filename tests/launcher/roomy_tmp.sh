#!/bin/sh
# Runs a command with TMPDIR on a tmpfs of its own, in a private mount
# namespace. The launcher refuses to start a setup on a disk with less room
# than a setup needs (about 6.5 GB), and the disk of a build machine may have
# less than that left: the tests that start real setups through the launcher
# would then test the machine's disk instead of the launcher. A tmpfs's size
# is a limit, not memory taken; what the tests write there is small.
#
# As root the namespace needs nothing more; otherwise a user namespace maps
# the caller to itself. Where neither is allowed, the command runs as it is,
# against the disk's own free space, and says so.
#
# usage: roomy_tmp.sh command [args...]
set -u
base=${TMPDIR:-/tmp}
dir=$(mktemp -d "$base/vell-roomy-XXXXXX") || exit 1

# Whether a namespace of this kind can mount a tmpfs at all.
can() {
  unshare "$@" -- sh -c 'mount -t tmpfs -o size=1m vell-roomy "$0"' "$dir" 2>/dev/null
}
if can --mount --propagation private; then
  ns="--mount --propagation private"
elif can --user --map-current-user --mount --propagation private; then
  ns="--user --map-current-user --mount --propagation private"
else
  rmdir "$dir"
  echo "roomy_tmp: no private mount namespace here; the test sees this disk's free space" >&2
  exec "$@"
fi

# The mount lives as long as the namespace, so it goes when the command ends.
status=0
# shellcheck disable=SC2086 # the namespace's options are words
unshare $ns -- sh -c 'mount -t tmpfs -o size=64g,mode=1777 vell-roomy "$0" || exit 1
TMPDIR=$0 exec "$@"' "$dir" "$@" || status=$?
rmdir "$dir" 2>/dev/null
exit $status
