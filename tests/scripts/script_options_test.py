#!/usr/bin/env python3
"""The project's scripts and their options: --help prints the script's own
usage, an unknown option or one missing its value is refused with one line
and exit code 2 before anything is set up or built, and the options a script
knows reach the program they are meant for.

Usage: script_options_test.py SOURCE_DIR
"""
import os
import sys

# The shared part is imported from the source tree, which stays as checked out.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from script_support import Checkout, Failures, bound_the_test  # noqa: E402

SOURCE = sys.argv[1]
bound_the_test()
fails = Failures()

# (script, arguments, what the one line of refusal holds)
REFUSED = [
    ("test", ["--bogus"], "unknown option or argument: --bogus"),
    ("test", ["-R"], "-R needs a value"),
    ("test", ["-L", "kernel", "-E"], "-E needs a value"),
    ("test", ["-L", "--output-on-failure"], "-L needs a value"),
    ("test", ["--repeat"], "--repeat needs a value"),
    ("test", ["kernel"], "unknown option or argument: kernel"),
    ("test", ["--sanitize", "--tsan"], "one mode at most"),
    ("test", ["--label-targets", "-L", "kernel", "--output-on-faliure"], "unknown option or argument: --output-on-faliure"),
    ("build", ["--bogus"], "unknown option or argument: --bogus"),
    ("build", ["--target"], "--target needs a target's name"),
    ("build", ["--target", "--sanitize"], "--target needs a target's name"),
    ("build", ["-D"], "-D needs a cache entry"),
    ("build", ["mainjob"], "unknown option or argument: mainjob"),
    ("build", ["--sanitize", "--tsan"], "give one"),
    ("setup", ["--bogus"], "unknown option or argument: --bogus"),
    ("setup", ["now"], "unknown option or argument: now"),
    ("run", ["--bogus"], "unknown option: --bogus"),
    ("run", ["--play", "-x"], "unknown option: -x"),
    ("run-launcher", ["--bogus"], "unknown option or argument: --bogus"),
    ("run-launcher", ["game"], "unknown option or argument: game"),
    ("fuzz", ["--bogus"], "unknown option: --bogus"),
    ("fuzz", ["60", "-max_total_time=5"], "unknown option: -max_total_time=5"),
]

# (script, what its usage names)
HELP = [
    ("test", ["--label-targets", "-R/--tests-regex", "--output-on-failure", "--repeat MODE:N", "--sanitize"]),
    ("build", ["--target T", "-DNAME=VALUE", "VELL_BUILD_DIR"]),
    ("setup", ["VELL_DEPS", "FAILED in step"]),
    ("run", ["--play", "TESTGAME_SCENARIO", "crash.png"]),
    ("run-launcher", ["Xvfb", "--help"]),
    ("fuzz", ["SECONDS", "NAME"]),
]

real = Checkout(SOURCE)
try:
    for script, args, said in REFUSED:
        real.forget_calls()
        r = real.run(script, args)
        what = "scripts/%s %s" % (script, " ".join(args))
        fails.check(r.returncode == 2, what + ": exit code %d, not 2" % r.returncode, r.stdout + r.stderr)
        lines = (r.stdout + r.stderr).splitlines()
        fails.check(len(lines) == 1 and said in lines[0] and lines[0].startswith(script + ": "),
                    what + ": not one line that says %r" % said, r.stdout + r.stderr)
        fails.check(real.calls() == [], what + ": went on to " + "; ".join(real.calls()))
    for script, names in HELP:
        real.forget_calls()
        for flag in ("--help", "-h"):
            r = real.run(script, [flag])
            what = "scripts/%s %s" % (script, flag)
            fails.check(r.returncode == 0, what + ": exit code %d" % r.returncode, r.stdout + r.stderr)
            fails.check(("scripts/" + script) in r.stdout, what + ": the usage does not name the script", r.stdout)
            for n in names:
                fails.check(n in r.stdout, what + ": the usage does not name " + n, r.stdout)
            fails.check(not r.stdout.startswith("#") and "set -" not in r.stdout, what + ": shows the script itself",
                        r.stdout)
            fails.check(real.calls() == [], what + ": went on to " + "; ".join(real.calls()))
finally:
    real.remove()

# The options a script knows go on: scripts/test's to ctest (and, with
# --label-targets, its labels to the build's targets); scripts/build's to
# CMake; scripts/run's to the game. Set-up and build are stubs here that note
# their arguments; the build's stub answers with a tree knowing two labels.
STUB = '#!/bin/bash\nprintf "%%s\\n" "%s $*" >>"$VELL_TEST_RECORD"\n%s\n'
tree_stub = ('d=$(dirname "$0")/../build/main; mkdir -p "$d"; printf "kernel\\nrenderq\\n" >"$d/vell_labels.txt"; '
             'cd "$d" && pwd')
stubbed = Checkout(SOURCE, stubs={"setup": STUB % ("setup", "exit 0"), "build": STUB % ("build", tree_stub),
                                  "run-testgame": STUB % ("run-testgame", "exit 0")},
                   shims={"ctest": STUB % ("ctest", "exit 0")})
try:
    top = os.path.realpath(stubbed.top)
    tree = top + "/build/main"
    cases = [
        ("test", ["--tsan", "--label-targets", "-L", "kernel|renderq", "-R", "x", "-j", "3", "-j4",
                  "--output-on-failure", "--repeat", "until-fail:2", "--no-tests=ignore", "-V"],
         ["setup ",
          "build --tsan --target help",
          "build --tsan --target tests_kernel --target tests_renderq",
          "ctest --output-on-failure --no-tests=error -j %s --timeout 900 -L kernel|renderq -R x -j 3 -j4 "
          "--output-on-failure --repeat until-fail:2 --no-tests=ignore -V" % os.environ.get("VELL_JOBS", os.cpu_count())]),
        ("test", ["-LE", "window", "--label-targets", "--label-regex", "kernel|nosuch"],
         ["setup ", "build --target help", "build ",
          "ctest --output-on-failure --no-tests=error -j %s --timeout 900 -LE window --label-regex kernel|nosuch"
          % os.environ.get("VELL_JOBS", os.cpu_count())]),
        ("run", ["--play", "extracted"], ["setup ", "build --target mainjob", "run-testgame %s --play extracted" % tree]),
    ]
    for script, args, want in cases:
        stubbed.forget_calls()
        env = {} if "VELL_JOBS" in os.environ else {"VELL_JOBS": str(os.cpu_count())}
        r = stubbed.run(script, args, **env)
        what = "scripts/%s %s" % (script, " ".join(args))
        fails.check(r.returncode == 0, what + ": exit code %d" % r.returncode, r.stdout + r.stderr)
        fails.check(stubbed.calls() == want, what + ": passed on\n  " + "\n  ".join(stubbed.calls()) +
                    "\nnot\n  " + "\n  ".join(want))

    # scripts/run's last line: the crash scenario's crash report (exit code
    # 3) is its expected end, named as such with its picture when there is
    # one; any other end of it, or a crash in another scenario, is a failure.
    play = STUB % ("run-testgame", '[[ -z $SHOT ]] || { mkdir -p "$1/testgame"; : >"$1/testgame/crash.png"; }; '
                   'exit "$CODE"')
    with open(stubbed.script("run-testgame"), "w") as f:
        f.write(play)
    ends = [
        ("crash", "3", "1", 3, "run: the test game showed its crash report as expected (exit code 3); its picture: "
                               "build/main/testgame/crash.png after "),
        ("crash", "3", "", 3, "run: the test game showed its crash report as expected (exit code 3) after "),
        ("crash", "0", "", 0, "run: FAILED: the crash scenario exited with code 0, not with its crash report's 3"),
        ("crash", "1", "", 1, "run: FAILED: the crash scenario exited with code 1"),
        ("", "3", "", 3, "run: FAILED: the test game exited with code 3 after "),
        ("", "0", "", 0, "run: the test game ran in vellrun and exited with code 0 (passed) after "),
    ]
    for scenario, code, shot, want_code, want in ends:
        if os.path.exists(tree + "/testgame/crash.png"):
            os.remove(tree + "/testgame/crash.png")
        r = stubbed.run("run", [], TESTGAME_SCENARIO=scenario, CODE=code, SHOT=shot)
        last = r.stdout.splitlines()[-1] if r.stdout else ""
        fails.check(r.returncode == want_code and last.startswith(want),
                    "scripts/run, scenario %r ending with %s: exit code %d, last line %r, not %d, %r" %
                    (scenario, code, r.returncode, last, want_code, want), r.stdout + r.stderr)
finally:
    stubbed.remove()

# scripts/build's cache entries reach CMake's configure step, its targets
# the build step.
cmake = Checkout(SOURCE, shims={"cmake": '#!/bin/bash\nprintf "%s\\n" "cmake $*" >>"$VELL_TEST_RECORD"\n'})
try:
    tree = os.path.join(cmake.root, "tree")
    r = cmake.run("build", ["--tsan", "--target", "a", "-DX=1", "-D", "Y=2", "--target", "b", "-UZ"],
                  VELL_BUILD_DIR=tree, VELL_DEPS="/deps", VELL_JOBS="2")
    want = ["cmake -S %s -B %s -G Ninja -DVELL_WERROR=ON -DVELL_TSAN=ON -DVELL_DEPS_DIR=/deps -DX=1 -DY=2 -UZ"
            % (os.path.realpath(cmake.top), tree),
            "cmake --build %s -j 2 --target a --target b" % tree]
    fails.check(r.returncode == 0 and r.stdout == tree + "\n", "scripts/build with cache entries: exit code %d, "
                "standard output %r" % (r.returncode, r.stdout), r.stderr)
    fails.check(cmake.calls() == want, "scripts/build passed on\n  " + "\n  ".join(cmake.calls()) +
                "\nnot\n  " + "\n  ".join(want))
finally:
    cmake.remove()

fails.end("every script refuses what it does not know before it starts anything, prints its own usage, and "
          "passes on what it knows")
