#!/usr/bin/env python3
"""Checks the #include lines of src/secc against the module layering of secc.

Each file belongs to one module (by its folder). A module may include headers of the modules
below it only, and of a library other than its own only that library's face headers. No header
may reach itself through its includes. Prints each fault and exits 1; exits 0 when the tree
keeps the layering. Usage: include_layers.py <source root>

This file holds the tree's table; the checking is shared with the other programs' trees
(tests/layout/layering.py).
"""
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of caches
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "layout"))
import layering  # noqa: E402

BASE = "src/secc"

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


# A bare include names the one file of that name in the tree (a library adds its own folder).
if __name__ == "__main__":
    sys.exit(layering.main(sys.argv, BASE, MODULES, ALLOWED, FACES, bare_names=True))
