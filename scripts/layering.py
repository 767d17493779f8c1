#!/usr/bin/env python3
"""Include arrows against the layering that CMake declares.

Every folder under internal/ with a CMakeLists.txt that calls coord_package
is one library. A source of that folder may include its own folder's headers
and those of the libraries its DEPS name, transitively (a test source also
those of TEST_DEPS). An include of any other folder's header is an arrow
against the layering. Subfolders without a CMakeLists (templates/) belong to
the folder above them.

  scripts/layering.py                 list the arrows, one "file -> header" a line
  scripts/layering.py --summary       the count per pair of folders
  scripts/layering.py --check         fail on any arrow (the ctest "layering")
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INC = re.compile(r'^\s*#\s*include\s+"(internal/[^"]+)"', re.M)
PKG = re.compile(r"coord_package\(\s*(\w+)(.*?)\)", re.S)


def packages():
    """folder -> (target, deps, test_deps); target -> folder."""
    folders, by_target = {}, {}
    for root, dirs, names in os.walk(os.path.join(ROOT, "internal")):
        dirs.sort()
        if "CMakeLists.txt" not in names:
            continue
        text = re.sub(r"#.*", "", open(os.path.join(root, "CMakeLists.txt")).read())
        m = PKG.search(text)
        if not m:
            continue
        words = m.group(2).split()
        deps, tdeps, cur = [], [], None
        for w in words:
            if w in ("FOLDERS", "DEPS", "TEST_DEPS", "TEST_SHARDS", "LABEL"):
                cur = w
                continue
            if cur in ("FOLDERS", "DEPS") and w.startswith("coord_"):
                deps.append(w)
            elif cur == "TEST_DEPS" and w.startswith("coord_"):
                tdeps.append(w)
        rel = os.path.relpath(root, ROOT)
        target = "coord_" + m.group(1)
        folders[rel] = (target, deps, tdeps)
        by_target[target] = rel
    return folders, by_target


def folder_of(path, folders):
    d = os.path.dirname(path)
    while d and d not in folders:
        d = os.path.dirname(d)
    return d or None


def closure(targets, folders, by_target):
    seen, todo = set(), list(targets)
    while todo:
        t = todo.pop()
        f = by_target.get(t)
        if f is None or f in seen:
            continue
        seen.add(f)
        todo.extend(folders[f][1])
    return seen


def arrows():
    folders, by_target = packages()
    allowed = {}
    for f, (target, deps, tdeps) in folders.items():
        lib = closure([target], folders, by_target)
        allowed[f] = (lib, lib | closure(tdeps, folders, by_target))
    out = []
    for root, dirs, names in os.walk(os.path.join(ROOT, "internal")):
        dirs.sort()
        for n in sorted(names):
            if not n.endswith((".cpp", ".h", ".inc")):
                continue
            path = os.path.relpath(os.path.join(root, n), ROOT)
            src = folder_of(path, folders)
            if src is None:
                continue
            is_test = n.endswith(("_test.cpp", "_test.h", "testing.h", "testutil.h"))
            ok = allowed[src][1 if is_test else 0]
            for inc in INC.findall(open(os.path.join(ROOT, path), encoding="utf-8").read()):
                dst = folder_of(inc, folders)
                if dst is not None and dst not in ok:
                    out.append((path, inc, src, dst))
    return out


def main():
    found = arrows()
    if "--summary" in sys.argv:
        pairs = {}
        for _, _, s, d in found:
            pairs[(s, d)] = pairs.get((s, d), 0) + 1
        for (s, d), n in sorted(pairs.items()):
            print(f"{n:4} {s} -> {d}")
        print(f"{len(found):4} in all")
        return 0
    if "--check" in sys.argv:
        for p, i, s_, d in found:
            print(f"{p}: includes {i}, but {s_}'s CMake DEPS do not reach {d} (an include against the layering)")
        return 1 if found else 0
    for p, i, _, _ in found:
        print(f"{p} -> {i}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
