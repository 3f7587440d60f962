#!/usr/bin/env bash
# vellrun and vellgate started on a display that does not exist: each names
# the display it could not open and what to do, and ends without a crash
# report.  Usage: no_display_test.sh VELLRUN VELLGATE
set -u
vellrun=$1 vellgate=$2
# A display number no X server listens on.
n=90
while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done
root=$(mktemp -d "${TMPDIR:-/tmp}/vell-nodisplay-XXXXXX")
trap 'rm -rf "$root"' EXIT
fail=0
check() {  # name, exit code, output, expected text...
  local name=$1 code=$2 out=$3
  shift 3
  if [[ $code != 1 ]]; then echo "$name: exit code $code, not 1"; fail=1; fi
  for want in "$@"; do
    if [[ $out != *"$want"* ]]; then echo "$name: no \"$want\" in:"; echo "$out"; fail=1; fi
  done
  if [[ $out == *FATAL* || $out == *"[crash]"* ]]; then echo "$name: a crash report:"; echo "$out"; fail=1; fi
}
out=$(cd "$root" && env -u WAYLAND_DISPLAY DISPLAY=:$n CORVHOST_DATA_ROOT="$root" timeout 120 "$vellrun" 2>&1)
check vellrun $? "$out" "[window] cannot open the display :$n (DISPLAY)" "set DISPLAY to a display that is running"
out=$(cd "$root" && env -u WAYLAND_DISPLAY DISPLAY=:$n HOME="$root" timeout 120 "$vellgate" 2>&1)
check vellgate $? "$out" "launcher failed to start: cannot open the display :$n (DISPLAY)" \
  "set DISPLAY to a display that is running"
exit $fail
