#!/usr/bin/env python3
"""Writes the seeds of secc_fuzz_session: the vehicle's requests of each recorded DIN session and
one ISO 15118-2 DC session made of the golden vectors, as the target's steps
(control byte, 2-byte length, EXI body).

usage: make_session_seeds.py VECTORS_DIR OUT_DIR
"""
import json
import os
import sys

ADOPT_ID = 0x40  # the station takes the session ID the request names
PACE = 0x02      # 200 ms between two requests, as a vehicle paces its polls
# The offers of a vehicle: DIN SPEC 70121 only (from a real capture), and ISO 15118-2 only (the
# same with the ISO namespace: version 2.0, SchemaID 1, priority 1).
DIN_OFFER = bytes.fromhex("8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040")
ISO_OFFER = bytes.fromhex("8000ebab9371d34b9b79d189a98989c1d191d191818999d26b9b3a232b30020000040040")
# A DIN SessionSetupReq (from a real capture), for captures that begin later in the session.
DIN_SETUP = bytes.fromhex("809a02000000000000000011d01811959401930c00")
NO_SESSION = bytes.fromhex("809a020000000000000000")


def step(control, body):
    return bytes([control, len(body) >> 8, len(body) & 0xFF]) + body


def main():
    vectors, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    sessions = {}
    with open(os.path.join(vectors, "captures-din.jsonl")) as f:
        for line in f:
            d = json.loads(line)
            if d["sender"] == "ev":
                sessions.setdefault(d["capture"], []).append(
                    (d["schema"], bytes.fromhex(d["hex"])))
    for i, (name, messages) in enumerate(sorted(sessions.items())):
        requests = [body for schema, body in messages if schema == "din"]
        if not requests[0].startswith(NO_SESSION):
            requests.insert(0, DIN_SETUP)
        requests.insert(0, DIN_OFFER)
        data = b"".join(step((ADOPT_ID if n > 1 else 0) | PACE, r)
                        for n, r in enumerate(requests[:40]))
        with open(os.path.join(out, "din-%02d" % i), "wb") as f:
            f.write(data)

    golden = {}
    with open(os.path.join(vectors, "iso1.jsonl")) as f:
        for line in f:
            d = json.loads(line)
            golden.setdefault((d["message"], d["kind"]), bytes.fromhex(d["hex"]))
    offer = ISO_OFFER
    order = ["SessionSetupReq", "ServiceDiscoveryReq", "PaymentServiceSelectionReq",
             "AuthorizationReq", "ChargeParameterDiscoveryReq", "CableCheckReq", "PreChargeReq",
             "PowerDeliveryReq", "CurrentDemandReq", "CurrentDemandReq", "PowerDeliveryReq",
             "WeldingDetectionReq", "SessionStopReq"]
    if offer is not None:
        for kind in ("minimal", "full"):
            data = step(0, offer)
            for n, message in enumerate(order):
                body = golden.get((message, kind)) or golden.get((message, "minimal"))
                if body is not None:
                    data += step(ADOPT_ID if n > 0 else 0, body)
            with open(os.path.join(out, "iso-dc-" + kind), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
