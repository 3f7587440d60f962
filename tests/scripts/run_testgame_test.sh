#!/usr/bin/env bash
# The main job's play step, run for real on a built tree: a display that is
# named but does not exist is reported and the game runs under Xvfb instead;
# the runtime's log goes to a file, whose tail a failed run shows.
#   run_testgame_test.sh SOURCE_DIR BUILD_DIR
set -u
top=$1
build=$2
fail() {
  echo "FAILED: $1"
  [[ -n ${2:-} ]] && tail -n 40 <<<"$2"
  exit 1
}
# A display number with no server behind it.
n=97
while [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]]; do n=$((n + 1)); done

out=$(env -u WAYLAND_DISPLAY DISPLAY=":$n" bash "$top/scripts/run-testgame" "$build" 2>&1)
code=$?
[[ $code == 0 ]] || fail "the game on a missing display ended with code $code" "$out"
grep -q "the display :$n could not be opened: running the game under Xvfb" <<<"$out" ||
  fail "no word that the display :$n could not be opened" "$out"
grep -q "FATAL" <<<"$out" && fail "a fatal report reached the terminal" "$out"
grep -q "the screenshot of the game's last frame was saved to $build/testgame/window.png" <<<"$out" ||
  fail "no screenshot under Xvfb" "$out"
grep -q "the runtime's log is $build/testgame/game.log" <<<"$out" || fail "the log's place is not named" "$out"
[[ $(wc -l <"$build/testgame/game.log") -gt 20 ]] || fail "the log file holds too little" "$(cat "$build/testgame/game.log")"
# A run that (re)builds the test game first prints the setup's protocol lines
# ("phase ...", "done"); those are the setup's answers, not the runtime's log.
said=$(grep -v -e '^phase ' -e '^done$' -e '^run-testgame: setting up ' <<<"$out")
[[ $(wc -l <<<"$said") -lt 20 ]] || fail "the runtime's log reached the terminal" "$out"

# The crash scenario ends as it should: its crash report's window comes up,
# is saved as a picture and closed; the game's picture of the run before
# stays.
rm -f -- "$build/testgame/crash.png"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY TESTGAME_SCENARIO=crash bash "$top/scripts/run-testgame" "$build" 2>&1)
code=$?
[[ $code == 3 ]] || fail "the crash scenario ended with code $code, not 3" "$out"
grep -q "the game crashed as its scenario wants (exit code 3); the last lines of its log ($build/testgame/game.log):" <<<"$out" ||
  fail "the crash does not show its log's tail as expected" "$out"
grep -q "\*\*\* exception" <<<"$out" || fail "the tail lacks the crash report" "$out"
grep -q "the picture of the crash report's window was saved to $build/testgame/crash.png" <<<"$out" ||
  fail "no picture of the crash report's window" "$out"
# The picture is the dialog's (a box of its own size), not the screen's.
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$build/testgame/crash.png")
[[ $size =~ ^([0-9]+),([0-9]+)$ && ${BASH_REMATCH[1]} -lt 1920 && ${BASH_REMATCH[2]} -gt 50 ]] ||
  fail "the crash report's picture is $size, not a dialog's" "$out"
[[ -f $build/testgame/window.png ]] || fail "the crash run removed the game's picture of the run before" "$out"
echo "passed: a missing display falls back to Xvfb, the log goes to its file, a failure shows its tail, the" \
  "crash scenario's report is saved as a picture"
