#!/usr/bin/env python3
"""Checks the #include lines of apps/Pellmar/src against the module layering of Pellmar.

Each file belongs to one module (by its folder; the files of the top folder are the program's
top). A module may include headers of the modules below it only, and of another module only
that module's face headers. No header may reach itself through its includes. Prints each fault
and exits 1; exits 0 when the tree keeps the layering. Usage: include_layers.py <source root>

This file holds the tree's table; the checking is shared with the other programs' trees
(tests/layout/layering.py).
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "layout"))
import layering  # noqa: E402

BASE = "apps/Pellmar/src"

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


# A bare include names the one file of that name in the tree (a library adds its own folder).
if __name__ == "__main__":
    sys.exit(layering.main(sys.argv, BASE, MODULES, ALLOWED, FACES, bare_names=True))
