#!/usr/bin/env python3
"""Checks that the product's calls and includes run the way docs/architecture.md says.

The layer table between the "layers: begin" and "layers: end" marks of
docs/architecture.md names each layer, the files that belong to it (globs
below the source tree; the longest matching glob decides) and the layers it
may call. A unit is a source file and its header (a.cpp with a.h). From the
sources (quoted includes) and the objects of the build tree (the symbols each
object uses and defines) this script builds the graph of units and fails when

  - a product file belongs to no layer;
  - a unit uses a symbol defined in a layer its own layer may not call;
  - a circle of units (through includes or calls) joins two layers;
  - a layer marked "no circle" has a circle among its own units;
  - an object defines a weak symbol of its own (a stand-in that another
    definition replaces at link time) instead of an inline or template one.

Usage: layers_check.py SOURCE_DIR BUILD_DIR [--all-circles]
  --all-circles also lists the circles that stay inside one layer.
"""
import fnmatch
import json
import os
import re
import shlex
import subprocess
import sys

PRODUCT_DIRS = ("runtime", "launcher")
SOURCE_EXT = (".cpp", ".c", ".h", ".inc")


def read_table(doc):
    text = open(doc, encoding="utf-8").read()
    m = re.search(r"<!-- layers: begin -->(.*?)<!-- layers: end -->", text, re.S)
    if not m:
        sys.exit(f"{doc}: no layer table between the layers: begin/end marks")
    layers = []
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[1] or cells[0] in ("layer", "") or set(cells[0]) <= set("-: "):
            continue
        name = cells[0].strip("* ")
        globs = re.findall(r"`([^`]+)`", cells[1])
        calls = [c.strip() for c in re.sub(r"`", "", cells[2]).split(",") if c.strip() and c.strip() != "nothing"]
        no_circle = "no circle" in (cells[3] if len(cells) > 3 else "")
        layers.append({"name": name, "globs": globs, "calls": calls, "no_circle": no_circle})
    names = {l["name"] for l in layers}
    for l in layers:
        for c in l["calls"]:
            if c not in names:
                sys.exit(f"{doc}: layer {l['name']!r} may call {c!r}, which is no layer of the table")
    return layers


def product_files(src):
    out = []
    for d in PRODUCT_DIRS:
        for root, dirs, files in os.walk(os.path.join(src, d)):
            dirs[:] = [x for x in dirs if not x.startswith(".")]
            for f in files:
                if f.endswith(SOURCE_EXT):
                    out.append(os.path.relpath(os.path.join(root, f), src))
    return sorted(out)


def unit_of(path):
    d, b = os.path.split(path)
    return d + "/" + b.split(".")[0]


def layer_of(path, layers):
    best, best_len = None, -1
    for l in layers:
        for g in l["globs"]:
            if fnmatch.fnmatchcase(path, g) and len(g) > best_len:
                best, best_len = l["name"], len(g)
    return best


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def include_edges(src, files):
    fileset = set(files)
    edges = {}
    for f in files:
        text = open(os.path.join(src, f), encoding="utf-8", errors="replace").read()
        roots = [os.path.dirname(f), "runtime", "", "launcher/src"]
        for inc in INCLUDE.findall(text):
            for r in roots:
                cand = os.path.normpath(os.path.join(r, inc))
                if cand in fileset:
                    if unit_of(cand) != unit_of(f):
                        edges.setdefault((unit_of(f), unit_of(cand)), f"{f} includes {inc}")
                    break
    return edges


def objects(src, build):
    cc = json.load(open(os.path.join(build, "compile_commands.json")))
    out = {}
    for e in cc:
        f = os.path.relpath(os.path.join(e["directory"], e["file"]), src)
        if not f.startswith(tuple(d + "/" for d in PRODUCT_DIRS)):
            continue
        args = e.get("arguments") or shlex.split(e["command"])
        if "-o" not in args:
            continue
        o = os.path.join(e["directory"], args[args.index("-o") + 1])
        # Sanitizer variants of a component are the same code again.
        if re.search(r"\.(asan|fuzz)\.dir/", o) or not os.path.exists(o):
            continue
        out[o] = f
    return out


def symbol_edges(objs):
    """Edges from the objects, and the explicit weak definitions found."""
    defs, uses, weak = {}, {}, []
    for o, f in objs.items():
        table = subprocess.run(["objdump", "-t", o], capture_output=True, text=True, check=True).stdout
        used = set()
        for line in table.splitlines():
            # value flags section size name, the flags in seven fixed columns
            m = re.match(r"^[0-9a-f]+ (.{7}) (\S+)\s+[0-9a-f]+\s+(.*)$", line)
            if not m:
                continue
            flags, section, name = m.group(1), m.group(2), m.group(3).split()[-1]
            if section == "*UND*":
                used.add(name)
                continue
            if flags[0] in "gu" and flags[1] != "w":
                defs.setdefault(name, set()).add(f)
            elif flags[1] == "w":
                # Inline functions, templates and thread-local wrappers sit in
                # sections of their own (COMDAT groups); a weak definition in a
                # plain section is a stand-in.
                if section in (".text", ".data", ".bss", ".rodata", ".tbss", ".tdata", ".data.rel.ro"):
                    weak.append(f"{f}: {name}")
        uses[f] = used
    names = {}
    for f, used in uses.items():
        for s in sorted(used):
            for g in defs.get(s, ()):
                if unit_of(g) != unit_of(f):
                    names.setdefault((unit_of(f), unit_of(g), f), []).append(demangle(s))
    edges = {}
    for (a, b, f), ss in sorted(names.items()):
        text = f"{f} uses " + "; ".join(ss[:6]) + (f" and {len(ss) - 6} more" if len(ss) > 6 else "")
        edges[(a, b)] = edges[(a, b)] + "\n        " + text if (a, b) in edges else text
    return edges, weak


_demangled = {}


def demangle(s):
    if s not in _demangled:
        try:
            _demangled[s] = subprocess.run(["c++filt", s], capture_output=True, text=True).stdout.strip() or s
        except OSError:
            _demangled[s] = s
    return _demangled[s]


def circles(nodes, edges):
    """Strongly connected components with more than one unit (Tarjan, iterative)."""
    succ = {n: [] for n in nodes}
    for a, b in edges:
        succ.setdefault(a, []).append(b)
        succ.setdefault(b, [])
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = 0
    for start in sorted(succ):
        if start in index:
            continue
        work = [(start, iter(succ[start]))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(succ[w])))
                    break
                if w in on:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        w = stack.pop()
                        on.discard(w)
                        comp.append(w)
                        if w == v:
                            break
                    if len(comp) > 1:
                        out.append(sorted(comp))
    return out


def path_in(comp, edges, why):
    """One circle through the first unit of a component, for the message."""
    inside = set(comp)
    start = comp[0]
    prev = {start: None}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for (a, b) in edges:
            if a == v and b in inside and b not in prev:
                prev[b] = v
                queue.append(b)
    for (a, b) in edges:
        if b == start and a in prev:
            chain = [a]
            while prev[chain[-1]] is not None:
                chain.append(prev[chain[-1]])
            chain.reverse()
            chain.append(start)
            return [why[(chain[i], chain[i + 1])] for i in range(len(chain) - 1)]
    return []


def main():
    src, build = sys.argv[1], sys.argv[2]
    layers = read_table(os.path.join(src, "docs", "architecture.md"))
    by_name = {l["name"]: l for l in layers}
    files = product_files(src)
    problems = []
    unit_layer = {}
    for f in files:
        l = layer_of(f, layers)
        if l is None:
            problems.append(f"{f} belongs to no layer of docs/architecture.md")
            continue
        u = unit_of(f)
        if unit_layer.setdefault(u, l) != l:
            problems.append(f"{u}: its files lie in two layers ({unit_layer[u]}, {l})")
    inc = include_edges(src, files)
    calls, weak = symbol_edges(objects(src, build))
    for w in weak:
        problems.append(f"weak definition (a stand-in replaced at link time): {w}")
    for (a, b), why in sorted(calls.items()):
        la, lb = unit_layer.get(a), unit_layer.get(b)
        if la and lb and la != lb and lb not in by_name[la]["calls"]:
            problems.append(f"{la} may not call {lb}: {why}")
    why = dict(inc)
    why.update(calls)
    all_circles = "--all-circles" in sys.argv[3:]
    for comp in circles(unit_layer.keys(), why.keys()):
        ls = sorted({unit_layer[u] for u in comp})
        if all_circles and len(ls) == 1 and not by_name[ls[0]]["no_circle"]:
            print(f"layers: (allowed) a circle of {len(comp)} units inside {ls[0]}:\n      "
                  + "\n      ".join(path_in(comp, why.keys(), why)))
        if len(ls) > 1 or by_name[ls[0]]["no_circle"]:
            if len(ls) > 1:
                # The edges inside the circle that run up the layers close it.
                inside = set(comp)
                steps = sorted(w for (a, b), w in why.items() if a in inside and b in inside
                               and unit_layer[a] != unit_layer[b] and unit_layer[b] not in by_name[unit_layer[a]]["calls"])
                what = "joins the layers " + ", ".join(ls) + "; the edges up the layers in it"
            else:
                steps = path_in(comp, why.keys(), why)
                what = f"lies inside {ls[0]}, which has no circle; one circle"
            problems.append(f"a circle of {len(comp)} units {what}:\n      " + "\n      ".join(steps))
    for p in problems:
        print("layers:", p)
    print(f"layers: {len(files)} files, {len(unit_layer)} units, {len(calls)} call and {len(inc)} include edges: "
          + ("fine" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
