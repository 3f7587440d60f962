#!/usr/bin/env python3
"""The layer check on small source trees compiled here: each planted fault is
reported, and the tree without it passes.

Usage: layers_check_test.py CHECKER CLANG
"""
import json
import os
import subprocess
import sys
import tempfile

CHECKER, CLANG = sys.argv[1], sys.argv[2]

TABLE = """# Architecture
<!-- layers: begin -->
| layer | files | may call | rule |
|---|---|---|---|
| top | `runtime/top/*` | low | |
| deep | `runtime/top/deep/*` | low | |
| low | `runtime/low/*` | nothing | no circle |
| launcher | `launcher/*` | nothing | |
<!-- layers: end -->
"""

# The clean tree: top calls low; low reaches top through a hook top sets.
CLEAN = {
    "runtime/low/low.h": "#pragma once\nextern void (*low_done_hook)(int);\nint low_work(int);\n",
    "runtime/low/low.cpp": '#include "low/low.h"\nvoid (*low_done_hook)(int) = nullptr;\n'
                           "int low_work(int x) { if (low_done_hook) low_done_hook(x); return x + 1; }\n",
    "runtime/low/low_b.h": "#pragma once\nint low_b(int);\n",
    "runtime/low/low_b.cpp": '#include "low/low_b.h"\nint low_b(int x) { return x * 2; }\n',
    "runtime/top/top.h": "#pragma once\nint top_run(int);\n",
    "runtime/top/top.cpp": '#include "top/top.h"\n#include "low/low.h"\n#include "low/low_b.h"\n'
                           "static int g_seen;\nstatic void done(int x) { g_seen = x; }\n"
                           "static const bool g_set = (low_done_hook = done, true);\n"
                           "int top_run(int x) { return low_work(x) + low_b(x) + g_seen; }\n",
    "launcher/src/gate.cpp": "int gate_main() { return 0; }\n",
}

# Each fault: files changed against the clean tree, and a text the report must hold.
FAULTS = [
    ("a call up the layers",
     {"runtime/low/low.cpp": '#include "low/low.h"\n#include "top/top.h"\nvoid (*low_done_hook)(int) = nullptr;\n'
                             "int low_work(int x) { return x > 9 ? top_run(x - 9) : x + 1; }\n"},
     "low may not call top: runtime/low/low.cpp uses top_run(int)"),
    ("an include circle across layers",
     {"runtime/low/low.h": '#pragma once\n#include "top/top.h"\nextern void (*low_done_hook)(int);\nint low_work(int);\n'},
     "a circle of 2 units joins the layers low, top"),
    ("a circle inside a layer without circles",
     {"runtime/low/low_b.cpp": '#include "low/low_b.h"\n#include "low/low.h"\nint low_b(int x) { return low_work(x) * 2; }\n',
      "runtime/low/low.cpp": '#include "low/low.h"\n#include "low/low_b.h"\nvoid (*low_done_hook)(int) = nullptr;\n'
                             "int low_work(int x) { return x > 9 ? low_b(x - 9) : x + 1; }\n"},
     "lies inside low, which has no circle"),
    ("a weak stand-in",
     {"runtime/low/low_b.cpp": '#include "low/low_b.h"\n__attribute__((weak)) int low_b(int x) { return x * 2; }\n'},
     "weak definition (a stand-in replaced at link time): runtime/low/low_b.cpp: _Z5low_bi"),
    # A folder inside another layer's folder is a layer of its own: the
    # longest pattern that matches decides.
    ("a call up from a folder inside another layer's folder",
     {"runtime/top/deep/deep.cpp": '#include "top/top.h"\nint deep_run(int x) { return top_run(x) * 3; }\n'},
     "deep may not call top: runtime/top/deep/deep.cpp uses top_run(int)"),
    ("a file of no layer",
     {"runtime/other.cpp": "int other() { return 1; }\n"},
     "runtime/other.cpp belongs to no layer"),
]


def build(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    os.makedirs(os.path.join(root, "docs"), exist_ok=True)
    with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
        f.write(TABLE)
    out = os.path.join(root, "build")
    os.makedirs(out, exist_ok=True)
    commands = []
    for path in files:
        if not path.endswith(".cpp"):
            continue
        obj = os.path.join("obj", path + ".o")
        os.makedirs(os.path.join(out, os.path.dirname(obj)), exist_ok=True)
        args = [CLANG, "-std=c++20", "-I" + os.path.join(root, "runtime"), "-c", os.path.join(root, path), "-o", obj]
        subprocess.run(args, cwd=out, check=True)
        commands.append({"directory": out, "file": os.path.join(root, path), "arguments": args})
    with open(os.path.join(out, "compile_commands.json"), "w") as f:
        json.dump(commands, f)
    return out


def check(files):
    with tempfile.TemporaryDirectory() as root:
        out = build(root, files)
        r = subprocess.run([sys.executable, CHECKER, root, out], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


def main():
    failed = 0
    code, text = check(CLEAN)
    if code != 0:
        print("FAIL: the clean tree is refused:\n" + text)
        failed += 1
    for name, change, expect in FAULTS:
        files = dict(CLEAN)
        files.update(change)
        code, text = check(files)
        if code == 0 or expect not in text:
            print(f"FAIL: {name}: exit {code}, expected {expect!r} in:\n{text}")
            failed += 1
        else:
            print(f"ok: {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
