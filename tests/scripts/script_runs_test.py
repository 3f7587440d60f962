#!/usr/bin/env python3
"""Two runs of a script at once, a failing step, a stopped run; each with
the programs the scripts start replaced by stand-ins the test drives:

- two scripts/build of one tree: the second says it waits, starts nothing
  until the first ends (or is killed), then builds; a build started from
  within a build does not wait for itself;
- two scripts/setup of one fresh dependency folder: the same;
- a fetch that fails in scripts/setup names its step;
- scripts/test stopped with SIGTERM or Ctrl-C while ctest runs stops ctest
  with its tests and leaves nothing in the temporary folder.

Usage: script_runs_test.py SOURCE_DIR
"""
import os
import re
import signal
import sys

# The shared part is imported from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_support import Checkout, Failures, bound_the_test, read_until, release  # noqa: E402

SOURCE = sys.argv[1]
bound_the_test()
fails = Failures()


def finish(proc):
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out, err


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# ------------------------------------------------------------ scripts/build
# CMake's stand-in: configuring does nothing; building says so, builds the
# tree again from within when asked to (SHIM_NESTED), then waits until the
# test writes to its fifo (SHIM_HOLD).
CMAKE = r'''#!/bin/bash
if [[ $1 == --build ]]; then
  echo "cmake-shim: building ${SHIM_TAG:-}" >&2
  if [[ -n ${SHIM_NESTED:-} ]]; then
    SHIM_NESTED= SHIM_HOLD= bash "$SHIM_TOP/scripts/build" --target inner >/dev/null \
      && echo "cmake-shim: the nested build ended" >&2
  fi
  [[ -z ${SHIM_HOLD:-} ]] || read -r _ <"$SHIM_HOLD"
fi
exit 0
'''
co = Checkout(SOURCE, shims={"cmake": CMAKE})
try:
    tree = os.path.join(co.root, "tree")
    for how in ("ends", "is killed"):
        holds = [os.path.join(co.root, "hold-%s-%d" % (how[0], i)) for i in (1, 2)]
        for h in holds:
            os.mkfifo(h)
        env = dict(VELL_BUILD_DIR=tree, SHIM_TOP=co.top)
        seen1, seen2 = [], []
        first = co.start("build", ["--target", "mainjob"], SHIM_HOLD=holds[0], SHIM_TAG="first", SHIM_NESTED="1", **env)
        read_until(first.stderr, "cmake-shim: building first", seen1)
        read_until(first.stderr, "cmake-shim: the nested build ended", seen1, bad="waiting for it to end")
        second = co.start("build", ["--target", "mainjob"], SHIM_HOLD=holds[1], SHIM_TAG="second", **env)
        line = read_until(second.stderr, "waiting for it to end", seen2, bad="cmake-shim: building second")
        fails.check("another build of %s is running (pid %d)" % (tree, first.pid) in line,
                    "the waiting build does not name the tree and the holder: " + line)
        fails.check(not any("configuring" in s for s in seen2), "the second build went on while the first ran",
                    "\n".join(seen2))
        if how == "ends":
            release(holds[0])
            code, out, err = finish(first)
            fails.check(code == 0 and out == tree + "\n", "the first build ended with %d" % code, err)
        else:
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
            first.stdout.close()
            first.stderr.close()
        read_until(second.stderr, "the other build of %s ended: going on" % tree, seen2)
        read_until(second.stderr, "cmake-shim: building second", seen2)
        release(holds[1])
        code, out, err = finish(second)
        fails.check(code == 0 and out == tree + "\n", "the second build, after the first %s, ended with %d" %
                    (how, code), "\n".join(seen2) + err)
finally:
    co.remove()

# ------------------------------------------------------------ scripts/setup
# dpkg-query finds every package installed; apt-get's index update (the
# first step that needs the network) waits on the fifo SHIM_HOLD and fails as
# without a network, or passes with SHIM_UPDATE=ok; fetching a source
# package fails.
DPKG = '#!/bin/bash\nprintf installed\n'
APT = r'''#!/bin/bash
printf "%s\n" "apt-get $*" >>"$VELL_TEST_RECORD"
for a in "$@"; do
  case "$a" in
    update)
      [[ -z ${SHIM_HOLD:-} ]] || read -r _ <"$SHIM_HOLD"
      [[ ${SHIM_UPDATE:-} == ok ]] && exit 0
      echo "E: could not reach the archive" >&2; exit 100 ;;
    source) echo "E: Failed to fetch" >&2; exit 100 ;;
  esac
done
exit 100
'''
co = Checkout(SOURCE, shims={"dpkg-query": DPKG, "apt-get": APT})
try:
    deps = os.path.join(co.root, "deps")
    holds = [os.path.join(co.root, "setup-hold-%d" % i) for i in (1, 2)]
    for h in holds:
        os.mkfifo(h)
    seen1, seen2 = [], []
    first = co.start("setup", [], VELL_DEPS=deps, SHIM_HOLD=holds[0])
    read_until(first.stdout, "setup: reading the source indexes", seen1)
    second = co.start("setup", [], VELL_DEPS=deps, SHIM_HOLD=holds[1])
    line = read_until(second.stdout, "waiting for it to end", seen2, bad="setup: reading the source indexes")
    fails.check("another set-up of %s is running (pid %d)" % (deps, first.pid) in line,
                "the waiting set-up does not name the folder and the holder: " + line)
    fails.check(len(seen2) == 1, "the second set-up went on while the first ran", "\n".join(seen2))
    release(holds[0])
    code, out, err = finish(first)
    fails.check(code != 0 and "setup: FAILED in step: reading the source indexes" in err,
                "the first set-up's failing update: exit code %d" % code, out + err)
    read_until(second.stdout, "the other set-up of %s ended: going on" % deps, seen2)
    read_until(second.stdout, "setup: reading the source indexes", seen2)
    release(holds[1])
    code, out, err = finish(second)
    fails.check(code != 0 and "FAILED in step: reading the source indexes" in err,
                "the second set-up went on to the same step: exit code %d" % code, out + err)

    # A fetch that fails inside the script's functions names its step, once:
    # the first source package, and (with those fetched) the first package
    # that only single files are taken from.
    with open(co.script("setup")) as f:
        text = f.read()
    ver = dict(re.findall(r"^([A-Z0-9]+)_VERSION=(\S+)$", text, re.M))
    src = os.path.join(deps, "src")
    cases = [
        ([], "fetching source package libsdl3 " + ver["SDL3"]),
        (["libsdl3-" + ver["SDL3"], "imgui-" + ver["IMGUI"], "vulkan-memory-allocator-" + ver["VMA"]],
         "fetching src/shader/smaa.h src/AreaTex.h src/SearchTex.h from source package vkbasalt " + ver["VKBASALT"]),
    ]
    for done, step in cases:
        for d in done:
            open(os.path.join(src, ".done-" + d), "w").close()
        r = co.run("setup", [], VELL_DEPS=deps, SHIM_UPDATE="ok")
        failed = [s for s in r.stderr.splitlines() if "FAILED" in s]
        fails.check(r.returncode != 0 and failed == ["setup: FAILED in step: " + step],
                    "a failing fetch: exit code %d, not one line naming the step %r" % (r.returncode, step),
                    r.stdout + r.stderr)
finally:
    co.remove()

# ------------------------------------------------------------- scripts/test
# Set-up and build are stubs; ctest's stand-in leaves a file in its TMPDIR,
# starts a test that runs until it is stopped, and says so.
STUB_SETUP = '#!/bin/bash\nexit 0\n'
STUB_BUILD = '#!/bin/bash\nd=$(dirname "$0")/../build/main; mkdir -p "$d"; cd "$d" && pwd\n'
CTEST = r'''#!/bin/bash
echo "a test's file" >"$TMPDIR/left-by-a-test"
sleep 100000 &
echo "$!" >"$SHIM_PIDS"
echo "ctest-shim: running"
wait
'''
for sig, to_group, code in ((signal.SIGTERM, False, 143), (signal.SIGINT, True, 130), (signal.SIGHUP, False, 129)):
    co = Checkout(SOURCE, stubs={"setup": STUB_SETUP, "build": STUB_BUILD}, shims={"ctest": CTEST})
    try:
        tmp = os.path.join(co.root, "tmp")
        os.mkdir(tmp)
        pids = os.path.join(co.root, "pids")
        seen = []
        run = co.start("test", ["-L", "tiny"], TMPDIR=tmp, SHIM_PIDS=pids)
        read_until(run.stdout, "ctest-shim: running", seen)
        # Ctrl-C reaches the terminal's whole foreground group; a TERM from
        # elsewhere reaches the script alone.
        if to_group:
            os.killpg(run.pid, sig)
        else:
            run.send_signal(sig)
        got, out, err = finish(run)
        name = signal.Signals(sig).name
        fails.check(got == code, "scripts/test stopped by %s: exit code %d, not %d" % (name, got, code),
                    "\n".join(seen) + out + err)
        fails.check(("test: stopped by %s" % name) in out, "scripts/test does not say it was stopped by " + name,
                    "\n".join(seen) + out + err)
        left = sorted(os.listdir(tmp))
        fails.check(left == [], "scripts/test stopped by %s left %s in its TMPDIR" % (name, left))
        with open(pids) as f:
            test_pid = int(f.read())
        fails.check(not alive(test_pid), "scripts/test stopped by %s left its test running" % name)
        if alive(test_pid):
            os.kill(test_pid, signal.SIGKILL)
    finally:
        co.remove()

fails.end("a second build or set-up waits for the first and then goes on, a failing fetch names its step, a "
          "stopped test run leaves nothing behind")
