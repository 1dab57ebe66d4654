#!/usr/bin/env python3
"""Checks the #include lines of apps/Pellmar/src against the module layering of Pellmar.

Each file belongs to one module (by its folder; the files of the top folder are the program's
top). A module may include headers of the modules below it only, and of another module only
that module's face headers. No header may reach itself through its includes. Prints each fault
and exits 1; exits 0 when the tree keeps the layering. Usage: include_layers.py <source root>
"""
import os
import re
import sys

# Module of a file (path below apps/Pellmar/src), first match wins.
MODULES = [
    (r"^lib/", "lib"),
    (r"^conf/", "conf"),
    (r"^dbus/", "dbus"),
    (r"^pwrcom/", "pwrcom"),
    (r"^ocpp/", "ocpp"),
    (r"^bluetooth/", "bluetooth"),
    (r"^firmwareUpdate/", "firmwareUpdate"),
    (r"^hmi/", "hmi"),
    (r"^modbusTcp/", "modbusTcp"),
    (r"^[^/]+$", "core"),
]

# What each module may include besides itself.
ALLOWED = {
    "lib": set(),
    "conf": {"lib"},
    "dbus": {"conf", "lib"},
    # The power-board link hands what concerns the OCPP link to a sink the OCPP link implements.
    "pwrcom": {"dbus", "conf", "lib"},
    "ocpp": {"pwrcom", "dbus", "conf", "lib"},
    "bluetooth": {"ocpp", "pwrcom", "dbus", "conf", "lib"},
    "firmwareUpdate": {"ocpp", "pwrcom", "dbus", "conf", "lib"},
    "hmi": {"pwrcom", "dbus", "conf", "lib"},
    "modbusTcp": {"pwrcom", "conf", "lib"},
    # The program's top: start-up, the main loop, the card task and the wiring of the modules.
    "core": {"modbusTcp", "hmi", "firmwareUpdate", "bluetooth", "ocpp", "pwrcom", "dbus", "conf",
             "lib"},
}

# Headers that other modules may include, per module (None: every header of the module).
FACES = {
    "lib": None,
    "conf": None,
    "dbus": None,
    "pwrcom": None,
    "ocpp": None,
    "bluetooth": None,
    "firmwareUpdate": {"firmwareUpdate/firmwareUpdate.h"},
    "hmi": None,
    # The service; the port layer and the register maps are its own.
    "modbusTcp": {"modbusTcp/modbus.h"},
    "core": None,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    for pattern, name in MODULES:
        if re.search(pattern, path):
            return name
    return None


def main(root):
    base = os.path.join(root, "apps", "Pellmar", "src")
    files = {}
    for folder, _, names in os.walk(base):
        for name in names:
            if name.endswith((".cpp", ".h", ".hpp")):
                path = os.path.relpath(os.path.join(folder, name), base)
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    files[path] = INCLUDE.findall(f.read())
    by_name = {}
    for path in files:
        by_name.setdefault(os.path.basename(path), []).append(path)

    def resolve(path, include):
        for candidate in (os.path.normpath(os.path.join(os.path.dirname(path), include)),
                          os.path.normpath(include)):
            if candidate in files:
                return candidate
        # Bare names of a library that adds its own folder (plc.h, exi_codec.hpp).
        found = by_name.get(os.path.basename(include), [])
        return found[0] if len(found) == 1 and "/" not in include else None

    faults = []
    edges = {}
    for path, includes in sorted(files.items()):
        here = module_of(path)
        edges[path] = []
        for include in includes:
            target = resolve(path, include)
            if target is None:
                continue
            edges[path].append(target)
            there = module_of(target)
            if there == here:
                continue
            if there not in ALLOWED[here]:
                faults.append(f"{path}: includes {target} of module {there}, above {here}")
            elif FACES[there] is not None and target not in FACES[there]:
                faults.append(f"{path}: includes {target}, private to module {there}")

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

    sys.setrecursionlimit(10000)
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
