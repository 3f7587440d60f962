"""What the script tests share: a copy of the checkout's scripts in a folder
of the test's own, and commands on PATH that stand in for the programs the
scripts start (each one notes its call, then does what the test asked).
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

# The programs the scripts hand their work to: a call to one of them means the
# script went past its options.
# Every script a test started, stopped with its group if the test ends early.
STARTED = []


def stop_started():
    # The group may outlive its leader.
    for p in STARTED:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except OSError:
            pass
        p.wait()
    STARTED.clear()


WORKERS = ["cmake", "ctest", "ninja", "apt-get", "dpkg-query", "sudo", "npm", "node", "xvfb-run", "stress-ng"]


def bound_the_test(seconds=240):
    """A test that hangs (a lock never released) fails instead of sitting out
    ctest's limit."""
    def hung(*_):
        print("FAILED: the test hung", flush=True)
        stop_started()
        os._exit(1)
    signal.signal(signal.SIGALRM, hung)
    signal.alarm(seconds)


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


class Checkout:
    """SOURCE's scripts copied into a fresh folder (the scripts find the
    checkout through their own path), with the named scripts replaced by
    stubs, and a folder of stand-in programs first on PATH."""

    def __init__(self, source, stubs=None, shims=None):
        self.root = tempfile.mkdtemp(prefix="vell-scripts-", dir=os.environ.get("TMPDIR"))
        self.top = os.path.join(self.root, "top")
        self.bin = os.path.join(self.root, "bin")
        self.record = os.path.join(self.root, "calls.txt")
        shutil.copytree(os.path.join(source, "scripts"), os.path.join(self.top, "scripts"))
        os.makedirs(self.bin)
        for name in WORKERS:
            write_exe(os.path.join(self.bin, name),
                      '#!/bin/bash\nprintf "%s\\n" "$(basename "$0") $*" >>"$VELL_TEST_RECORD"\nexit 97\n')
        for name, text in (shims or {}).items():
            write_exe(os.path.join(self.bin, name), text)
        for name, text in (stubs or {}).items():
            write_exe(os.path.join(self.top, "scripts", name), text)

    def env(self, **more):
        e = dict(os.environ)
        e.pop("VELL_BUILD_LOCKED", None)
        e.pop("VELL_BUILD_DIR", None)
        e["PATH"] = self.bin + os.pathsep + e.get("PATH", "/usr/bin:/bin")
        e["VELL_TEST_RECORD"] = self.record
        e.update(more)
        return e

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def forget_calls(self):
        if os.path.exists(self.record):
            os.remove(self.record)

    def script(self, name):
        return os.path.join(self.top, "scripts", name)

    def run(self, name, args, **env):
        return subprocess.run(["bash", self.script(name)] + list(args), env=self.env(**env), capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120)

    def start(self, name, args, **env):
        """The script in a session of its own, its standard output and error
        read line by line."""
        p = subprocess.Popen(["bash", self.script(name)] + list(args), env=self.env(**env), text=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             start_new_session=True)
        STARTED.append(p)
        return p

    def remove(self):
        # What a failed check left running (a build waiting on its fifo).
        stop_started()
        shutil.rmtree(self.root, ignore_errors=True)


def read_until(stream, want, seen, bad=None):
    """Reads lines until one holds `want`; every line read goes to `seen`. A
    line holding `bad` first, or the stream's end, fails the test."""
    for line in iter(stream.readline, ""):
        seen.append(line.rstrip("\n"))
        if want in line:
            return line
        if bad and bad in line:
            raise AssertionError("%r came before %r:\n%s" % (bad, want, "\n".join(seen)))
    raise AssertionError("the stream ended without a line holding %r:\n%s" % (want, "\n".join(seen)))


def release(fifo):
    """Lets a stand-in that waits on `fifo` go on."""
    with open(fifo, "w") as f:
        f.write("go\n")


class Failures:
    def __init__(self):
        self.count = 0

    def check(self, ok, what, detail=""):
        if not ok:
            self.count += 1
            print("FAILED: " + what + ("\n" + detail if detail else ""), flush=True)
        return ok

    def end(self, summary):
        if self.count:
            sys.exit(1)
        print("passed: " + summary)
