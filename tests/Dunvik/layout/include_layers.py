#!/usr/bin/env python3
"""Checks the #include lines of apps/Dunvik/src against the broker's layering.

Each file belongs to one module (by its folder): utils (log, time text, CA bundle, timing) at the
bottom, conf (config.ini) above it, io (websocket link, pipes, test injector) above that, and the
top (main and the face header dunvik.h). A module may include headers of its own and of the modules
below it only; no header may reach itself through its includes. Prints each fault and exits 1;
exits 0 when the tree keeps the layering. Usage: include_layers.py <source root>

This file holds the tree's table; the checking is shared with the other programs' trees
(tests/layout/layering.py).
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "layout"))
import layering  # noqa: E402

BASE = "apps/Dunvik/src"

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


if __name__ == "__main__":
    sys.exit(layering.main(sys.argv, BASE, MODULES, ALLOWED))
