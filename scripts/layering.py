#!/usr/bin/env python3
"""Include arrows against the layering that CMake declares.

Every folder under internal/ with a CMakeLists.txt that calls coord_package
is one library. A source of that folder may include its own folder's headers
and those of the libraries its DEPS name, transitively (a test source also
those of TEST_DEPS). An include of any other folder's header is an arrow
against the layering. Subfolders without a CMakeLists (templates/) belong to
the folder above them.

--check also fails on
  - a link cycle among the coord_* libraries: the graph of their DEPS and of
    every target_link_libraries(coord_<a> ... coord_<b> ...) in the CMake
    files, so the linker holds the direction the includes follow;
  - a Boost header included anywhere but internal/httpd's .cpp files and
    its private headers (the HTTP platform; a header of it that brings Boost
    in, directly or through another, may be included from internal/httpd
    only) and bench/ (the Beast baseline and the agent simulator's clients);
  - a libcurl header included anywhere but internal/httpx's .cpp files and
    its private headers (the same rule; bench/ included).

  scripts/layering.py                 list the arrows, one "file -> header" a line
  scripts/layering.py --summary       the count per pair of folders
  scripts/layering.py --check         fail on any arrow, link cycle or stray Boost
                                      or libcurl include (the ctest "layering")
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INC = re.compile(r'^\s*#\s*include\s+"(internal/[^"]+)"', re.M)
PKG = re.compile(r"coord_package\(\s*(\w+)(.*?)\)", re.S)
LINK = re.compile(r"target_link_libraries\(\s*(coord_\w+)(.*?)\)", re.S)
SET = re.compile(r"\bset\(\s*(\w+)\s+([^)]*)\)")
BOOST = re.compile(r'^\s*#\s*include\s*[<"]boost/', re.M)
CURL = re.compile(r'^\s*#\s*include\s*[<"]curl/', re.M)
SKIP_DIRS = {"build", "node_modules", ".git"}


def packages():
    """folder -> (target, deps, test_deps); target -> folder."""
    folders, by_target = {}, {}
    # Lists a folder sets for its sub-folders (a parent is read before its
    # children), expanded where a package names them as ${name}.
    lists = {}
    for root, dirs, names in os.walk(os.path.join(ROOT, "internal")):
        dirs.sort()
        if "CMakeLists.txt" not in names:
            continue
        text = re.sub(r"#.*", "", open(os.path.join(root, "CMakeLists.txt")).read())
        for v in SET.finditer(text):
            lists[v.group(1)] = v.group(2).split()
        m = PKG.search(text)
        if not m:
            continue
        words = []
        for w in m.group(2).split():
            ref = re.fullmatch(r"\$\{(\w+)\}", w)
            words += lists.get(ref.group(1), []) if ref else [w]
        deps, tdeps, cur = [], [], None
        for w in words:
            if w in ("DEPS", "TEST_DEPS", "TEST_SHARDS", "LABEL"):
                cur = w
                continue
            if cur == "DEPS" and w.startswith("coord_"):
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


def walk(*tops):
    """Every file under the tops, build trees and node_modules left out."""
    for top in tops:
        for root, dirs, names in os.walk(os.path.join(ROOT, top)):
            dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
            for n in sorted(names):
                yield os.path.relpath(os.path.join(root, n), ROOT)


def link_graph():
    """coord_* target -> the coord_* targets it links: the coord_package
    DEPS and every target_link_libraries in the CMake files."""
    graph = {}
    folders, _ = packages()
    for target, deps, _ in folders.values():
        graph.setdefault(target, set()).update(deps)
    for path in walk("."):
        if not (path.endswith("CMakeLists.txt") or path.endswith(".cmake")):
            continue
        text = re.sub(r"#.*", "", open(os.path.join(ROOT, path), encoding="utf-8").read())
        for m in LINK.finditer(text):
            graph.setdefault(m.group(1), set()).update(w for w in m.group(2).split() if w.startswith("coord_"))
    return graph


def link_cycles(graph):
    """The cycles of the graph, one per strongly connected part (Tarjan),
    each as a list of targets in link order, the first one repeated last."""
    index, low, stack, on, parts = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or v in graph.get(v, ()):
                parts.append(set(part))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    cycles = []
    for part in parts:
        # The shortest cycle through the part's first target, for the message.
        start = min(part)
        parent, todo, found = {start: None}, [start], None
        while todo and found is None:
            v = todo.pop(0)
            for w in sorted(graph.get(v, ())):
                if w == start:
                    found = v
                    break
                if w in part and w not in parent:
                    parent[w] = v
                    todo.append(w)
        path = []
        while found is not None:
            path.append(found)
            found = parent[found]
        cycles.append(path[::-1] + [start])
    return cycles


def stray(header, folder, tops=("internal", "cmd", "fuzz")):
    """Sources that include a header matching the pattern where none may:
    anywhere but the folder's .cpp files and its private headers, those
    that no source outside the folder includes (whatever they include
    themselves, directly or through each other)."""
    text = {}
    for path in walk(*tops):
        if path.endswith((".cpp", ".h", ".hpp", ".inc")):
            text[path] = open(os.path.join(ROOT, path), encoding="utf-8", errors="replace").read()
    inside = lambda path: path.startswith(folder + "/")
    # The folder's headers that bring the header in, directly or through another.
    brings = {p for p, t in text.items() if inside(p) and not p.endswith(".cpp") and header.search(t)}
    grew = True
    while grew:
        grew = False
        for p, t in text.items():
            if inside(p) and not p.endswith(".cpp") and p not in brings and brings & set(INC.findall(t)):
                brings.add(p)
                grew = True
    out = []
    for path, t in text.items():
        if inside(path):
            continue
        if header.search(t) or brings & set(INC.findall(t)):
            out.append(path)
    return out


def stray_boost():
    return stray(BOOST, "internal/httpd")


def stray_curl():
    # bench/ too: nothing but httpx drives libcurl.
    return stray(CURL, "internal/httpx", ("internal", "cmd", "fuzz", "bench"))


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
        cycles = link_cycles(link_graph())
        for c in cycles:
            print("link cycle: " + " -> ".join(c))
        boost = stray_boost()
        for p in boost:
            print(f"{p}: includes a Boost header (only internal/httpd may)")
        curl = stray_curl()
        for p in curl:
            print(f"{p}: includes a libcurl header (only internal/httpx may)")
        return 1 if found or cycles or boost or curl else 0
    for p, i, _, _ in found:
        print(f"{p} -> {i}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
