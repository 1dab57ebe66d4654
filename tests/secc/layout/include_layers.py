#!/usr/bin/env python3
"""Checks the #include lines of src/secc against the module layering of secc.

Each file belongs to one module (by its folder). A module may include headers of the modules
below it only, and of a library other than its own only that library's face headers. No header
may reach itself through its includes. Prints each fault and exits 1; exits 0 when the tree
keeps the layering. Usage: include_layers.py <source root>
"""
import os
import re
import sys

# Module of a file (path below src/secc), first match wins.
MODULES = [
    (r"^exi/", "exi"),
    (r"^frame/", "frame"),
    (r"^plc_slac/plc/", "plc"),
    (r"^plc_slac/", "plc_slac"),
    (r"^config/", "config"),
    (r"^ThreadBase\.", "thread"),
    (r"^EVSE/driver\.", "driver"),
    (r"^EVSE/dummy/", "evse_dummy"),
    (r"^EVSE/nolt/", "evse_nolt"),
    (r"^EVSE/tul/", "evse_tul"),
    (r"^EVSE/table/", "evse_table"),
    (r"^EVSE/", "evse"),
    (r"^ipv6/", "ipv6"),
    (r"^session/", "session"),
    (r"^state/", "state"),
    (r"^dinState/", "dinState"),
    (r"^[^/]+$", "core"),
]

# The modules that an adapter may use.
ADAPTER = {"evse", "plc_slac", "thread", "driver", "config", "frame"}

# What each module may include besides itself.
ALLOWED = {
    "exi": set(),
    "frame": set(),
    "config": {"exi"},
    "thread": set(),
    "driver": set(),
    "plc": set(),
    "plc_slac": {"plc", "thread", "driver", "config"},
    "evse": {"plc_slac", "thread", "driver", "config", "frame"},
    "evse_dummy": ADAPTER,
    "evse_nolt": ADAPTER,
    "evse_tul": ADAPTER,
    "evse_table": ADAPTER,
    "ipv6": {"evse", "plc_slac", "thread", "driver", "config"},
    "session": {"ipv6", "evse", "plc_slac", "plc", "thread", "driver", "config", "frame", "exi"},
    "state": {"session", "ipv6", "evse", "plc_slac", "plc", "thread", "driver", "config", "frame",
              "exi"},
    "dinState": {"state", "session", "ipv6", "evse", "plc_slac", "plc", "thread", "driver",
                 "config", "frame", "exi"},
    # The program's top: start-up, signals, the process globals and the wiring of the modules.
    "core": {"dinState", "state", "session", "ipv6", "evse", "evse_dummy", "evse_nolt", "evse_tul",
             "evse_table", "plc_slac", "plc", "thread", "driver", "config", "frame", "exi"},
}

# Headers that other modules may include, per module (None: every header of the module).
FACES = {
    "exi": None,
    "frame": None,
    "config": None,
    "thread": None,
    "driver": None,
    "plc": None,
    "plc_slac": {"plc_slac/plc_slac.h", "plc_slac/gun_arbiter.h"},
    "evse": {"EVSE/EVSE.h", "EVSE/evse_session.h", "EVSE/evse_types.h", "EVSE/board_values.h"},
    "evse_dummy": {"EVSE/dummy/dummyEVSE.h"},
    "evse_nolt": {"EVSE/nolt/NoltEVSE.h"},
    "evse_tul": {"EVSE/tul/TulEVSE.h"},
    "evse_table": {"EVSE/table/TableEvse.h"},
    "ipv6": {"ipv6/ipv6.h", "ipv6/V2GTP.h"},
    # The session and its manager; the states implement SessionState and SessionStateFactory.
    "session": {"session/session.h", "session/session_manage.h"},
    # The state base and the request cycle that the DIN states build on, the view that the
    # energy-transfer builders of both protocols work on; the factory for the top.
    "state": {"state/SeccState.h", "state/RequestCycle.h", "state/ChargeView.h", "state/StateFactory.h"},
    # The DIN states' maker, which the top hands to the state factory.
    "dinState": {"dinState/DinStateFactory.h"},
    "core": None,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(path):
    for pattern, name in MODULES:
        if re.search(pattern, path):
            return name
    return None


def main(root):
    base = os.path.join(root, "src", "secc")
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
