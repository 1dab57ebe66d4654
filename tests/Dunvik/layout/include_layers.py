#!/usr/bin/env python3
"""Checks the #include lines of apps/Dunvik/src against the broker's layering.

Each file belongs to one module (by its folder): utils (log, time text, CA bundle, timing) at the
bottom, conf (config.ini) above it, io (websocket link, pipes, test injector) above that, and the
top (main and the face header dunvik.h). A module may include headers of its own and of the modules
below it only; no header may reach itself through its includes. Prints each fault and exits 1;
exits 0 when the tree keeps the layering. Usage: include_layers.py <source root>
"""
import os
import re
import sys

# Module of a file (path below apps/Dunvik/src), first match wins.
MODULES = [
    (r"^utils/", "utils"),
    (r"^conf/", "conf"),
    (r"^io/", "io"),
    (r"^[^/]+$", "top"),
]

# What each module may include besides itself.
ALLOWED = {
    "utils": set(),
    "conf": {"utils"},
    "io": {"conf", "utils"},
    "top": {"io", "conf", "utils"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    for pattern, name in MODULES:
        if re.search(pattern, path):
            return name
    return None


def main(root):
    base = os.path.join(root, "apps", "Dunvik", "src")
    files = {}
    for folder, _, names in os.walk(base):
        for name in names:
            if name.endswith((".cpp", ".h", ".hpp")):
                path = os.path.relpath(os.path.join(folder, name), base)
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    files[path] = INCLUDE.findall(f.read())

    faults = []
    edges = {}
    for path, includes in sorted(files.items()):
        here = module_of(path)
        if here is None:
            faults.append(f"{path}: in no module (a new folder must be placed in the layering)")
            continue
        edges[path] = []
        for include in includes:
            target = None
            for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), include)),
                              os.path.normpath(include)):
                if candidate in files:
                    target = candidate
                    break
            if target is None:
                continue  # the common library or a system header
            edges[path].append(target)
            there = module_of(target)
            if there != here and there not in ALLOWED[here]:
                faults.append(f"{path}: includes {target} of module {there}, above {here}")

    # Include cycles between files.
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

    for node in sorted(edges):
        if node not in state:
            visit(node)

    for fault in faults:
        print(fault)
    if not files:
        print(f"no sources below {base}")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
