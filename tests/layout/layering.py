"""Checks the #include lines of one program's source tree against its module layering.

A tree is described by a small table (see the include_layers.py beside each program's tests):
- base: the source folder below the source root ("src/secc");
- modules: (pattern, module) pairs giving the module of a file by its path below base, first
  match wins; a file that matches none is a fault (a new folder must be placed in the layering);
- allowed: per module, the modules it may include besides itself (the ones below it);
- faces: per module, the headers that other modules may include (a module left out, or None: every
  header of the module);
- bare_names: whether a bare include ("plc.h") that names no file by its path stands for the one
  file of that name in the tree (for libraries that add their own folder to the include path).

Every include that resolves to a file of the tree must go to the own module or an allowed one, and
into another module only through one of its face headers; no file may reach itself through its
includes. Includes that resolve to no file of the tree (the common library, system headers) are
not checked.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".cpp", ".h", ".hpp")


def scan(base):
    """The quoted includes of each source file, by its path below base."""
    files = {}
    for folder, _, names in os.walk(base):
        for name in names:
            if name.endswith(SOURCES):
                path = os.path.relpath(os.path.join(folder, name), base)
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    files[path] = INCLUDE.findall(f.read())
    return files


def module_of(modules, path):
    for pattern, name in modules:
        if re.search(pattern, path):
            return name
    return None


def cycles(edges):
    """One fault per back edge of a depth-first walk over the file graph."""
    faults = []
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in edges.get(node, []):
            if state.get(nxt) == 1:
                faults.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 10000))
    try:
        for node in sorted(edges):
            if node not in state:
                visit(node)
    finally:
        sys.setrecursionlimit(limit)
    return faults


def check(files, modules, allowed, faces=None, bare_names=False):
    """The faults of a scanned tree (see scan), in file order, then the include cycles."""
    faces = faces or {}
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)

    def resolve(path, include):
        for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), include)),
                          os.path.normpath(include)):
            if candidate in files:
                return candidate
        if not bare_names or "/" in include:
            return None
        found = by_name.get(os.path.basename(include), [])
        return found[0] if len(found) == 1 else None

    faults = []
    edges = {}
    for path, includes in sorted(files.items()):
        here = module_of(modules, path)
        if here is None:
            faults.append(f"{path}: in no module (a new folder must be placed in the layering)")
            continue
        edges[path] = []
        for include in includes:
            target = resolve(path, include)
            if target is None:
                continue
            edges[path].append(target)
            there = module_of(modules, target)
            if there == here:
                continue
            face = faces.get(there)
            if there not in allowed[here]:
                faults.append(f"{path}: includes {target} of module {there}, above {here}")
            elif face is not None and target not in face:
                faults.append(f"{path}: includes {target}, private to module {there}")
    return faults + cycles(edges)


def main(argv, base, modules, allowed, faces=None, bare_names=False):
    """Checks <source root>/base (argv[1], default "."): prints each fault, returns 1 on any."""
    root = argv[1] if len(argv) > 1 else "."
    folder = os.path.join(root, base)
    files = scan(folder)
    faults = check(files, modules, allowed, faces, bare_names)
    for fault in faults:
        print(fault)
    if not files:
        print(f"no sources below {folder}")
        return 1
    return 1 if faults else 0
