#!/usr/bin/env python3
"""EXI codec generator: reads the V2G schema sets and writes the C++ codec
tables into src/secc/exi/generated/.

    tools/exigen/exigen.py SCHEMA_DIR OUT_DIR

SCHEMA_DIR holds V2G_CI_AppProtocol.xsd, din70121/, iso15118-2/ and
xmldsig-core-schema.xsd. Output is deterministic, so a rerun on the same
schemas gives byte-identical files.
"""
import hashlib
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xsd  # noqa: E402
from model import Model, Field  # noqa: E402
import grammar  # noqa: E402
from emit import Emitter  # noqa: E402

# Bound table. Arrays, strings and byte fields without a small enough schema
# bound get these sizes; a key is "Type.Field" (type without the prefix) or
# just "Field". Where the schema's own maximum is at most the default, the
# schema maximum is used. The values are what the station's message states
# put into or accept from a message (and at least what the golden vectors and
# real vehicles use):
BOUNDS = {
    ("AppProtocol", "array"): 20,             # supportedAppProtocolReq: 20 protocols
    # ISO 15118-2 and DIN SPEC 70121 message content:
    ("SAScheduleTuple", "array"): 3,          # ISO: 3 tuples (DIN override below)
    ("PMaxScheduleEntry", "array"): 5,        # 5 PMax entries per schedule
    ("SalesTariffEntry", "array"): 5,         # 5 tariff entries
    ("ConsumptionCost", "array"): 3,
    ("Cost", "array"): 3,
    ("ProfileEntry", "array"): 24,            # ChargingProfile of PowerDeliveryReq
    ("Service", "array"): 8,                  # ServiceList: 8 services
    ("SelectedService", "array"): 16,
    ("ParameterSet", "array"): 5,             # ServiceDetailRes: 5 parameter sets
    ("Parameter", "array"): 16,               # of 16 parameters
    ("PaymentOption", "array"): 2,            # ISO: Contract, ExternalPayment
    ("EnergyTransferMode", "array"): 6,
    ("Certificate", "array"): 4,              # SubCertificates: 4 sub-CA certificates
    ("RootCertificateID", "array"): 20,
    ("Reference", "array"): 4,                # SignedInfo references (4 signed elements at most)
    ("Transform", "array"): 2,
    # xmldsig content the V2G messages do not use beyond one instance: one of
    # each, which keeps a decoded document small enough for a thread's stack.
    ("Object", "array"): 1,
    ("KeyName", "array"): 1,
    ("KeyValue", "array"): 1,
    ("RetrievalMethod", "array"): 1,
    ("X509Data", "array"): 1,
    ("PGPData", "array"): 1,
    ("SPKIData", "array"): 1,
    ("MgmtData", "array"): 1,
    ("X509IssuerSerial", "array"): 1,
    ("X509SKI", "array"): 1,
    ("X509SubjectName", "array"): 1,
    ("X509Certificate", "array"): 1,
    ("X509CRL", "array"): 1,
    ("SPKISexp", "array"): 1,
    ("XPath", "array"): 1,
    ("SignatureProperty", "array"): 1,
    ("X509Certificate", "bytes"): 800,        # a certificate in KeyInfo
    ("Algorithm", "chars"): 80,               # xmldsig algorithm URIs
    ("URI", "chars"): 80,
    ("Type", "chars"): 80,
    # X509SerialNumber is an unbounded xs:integer: serial numbers of X.509
    # certificates take up to 20 octets, so it is a big integer of 32 bytes.
    ("X509SerialNumber", "bigint"): 32,
    ("Name", "chars"): 50,                    # parameter name
    ("stringValue", "chars"): 50,             # parameter string value
}
DIN_BOUNDS = {
    ("SAScheduleTuple", "array"): 5,          # DIN: 5 tuples of 5 PMax entries
    ("PaymentOption", "array"): 5,
    ("Certificate", "array"): 5,              # SubCertificates (unbounded in DIN)
    ("Cost", "array"): 5,
    ("ConsumptionCost", "array"): 5,
}
DEFAULTS = {"array": 4, "chars": 64, "bytes": 360}
# The messages a charging session repeats (the charge loop, and the requests
# answered "Ongoing" until the station is ready): their codecs keep every bit
# read and write inline, for speed. The rest of a schema set (session set-up,
# certificates, schedules, signatures, the other global elements and the
# fragments) is written for size: its value reads and writes are calls of one
# shared copy each. Hot are the types below the V2G_Message root through these
# Body members, but no signature and no schedule list.
HOT_MESSAGES = [
    "CurrentDemandReq", "CurrentDemandRes", "ChargingStatusReq", "ChargingStatusRes",
    "PreChargeReq", "PreChargeRes", "CableCheckReq", "CableCheckRes",
    "ChargeParameterDiscoveryReq", "ChargeParameterDiscoveryRes",
    "AuthorizationReq", "AuthorizationRes", "ContractAuthenticationReq", "ContractAuthenticationRes",
    "WeldingDetectionReq", "WeldingDetectionRes",
]
HOT_ROOT = "V2G_Message"
HOT_STOP = {"Signature", "SASchedules", "SAScheduleList"}


def hot_types(doc):
    """Indexes of the types written for speed (see HOT_MESSAGES)."""
    hot = set()
    todo = [f.complex for _, f, _ in doc or [] if f.name == HOT_ROOT and f.complex is not None]
    while todo:
        ct = todo.pop()
        if ct.index in hot:
            continue
        hot.add(ct.index)
        # The Body: one member of the substitution group of all messages.
        body = ct.union and any(f.name in HOT_MESSAGES for f in ct.fields)
        for f in ct.fields:
            if f.complex is None or f.name in HOT_STOP or (body and f.name not in HOT_MESSAGES):
                continue
            todo.append(f.complex)
    return hot
# Schema sets: prefix, files relative to the schema directory, document? fragment?
SETS = [
    ("appHand", ["V2G_CI_AppProtocol.xsd"], True, False, {}),
    ("din", ["din70121/V2G_CI_MsgDef.xsd", "din70121/V2G_CI_MsgHeader.xsd", "din70121/V2G_CI_MsgBody.xsd",
             "din70121/V2G_CI_MsgDataTypes.xsd"], True, False, DIN_BOUNDS),
    ("iso1", ["iso15118-2/V2G_CI_MsgDef.xsd", "iso15118-2/V2G_CI_MsgHeader.xsd", "iso15118-2/V2G_CI_MsgBody.xsd",
              "iso15118-2/V2G_CI_MsgDataTypes.xsd"], True, True, {}),
    ("xmldsig", ["xmldsig-core-schema.xsd"], False, True, {}),
]


def root_fields(model, decls, owner):
    """Fields of the document or fragment struct, in event-code order."""
    fake = type("Owner", (), {})()
    fake.cname = model.prefix + owner
    out, names = [], set()
    for e, relaxed in decls:
        name = e.name.local
        n = 2
        while name in names:
            name = "%s_%d" % (e.name.local, n)
            n += 1
        names.add(name)
        f = Field(name, "element")
        f.qname = e.name
        f.decl = e
        f.abstract = e.abstract
        f.occurs = "optional"
        f.complex = model.ctype_of_decl(e)
        if f.complex is None:
            f.value = model.value_of(e.type, e.inline_simple)
            model.finish_value_field(fake, f)
        out.append((e, f, relaxed))
    return out


def type_identity(e):
    return (e.type if e.type is not None else id(e.inline_complex or e.inline_simple), e.nillable)


def generate(schema_dir, out_dir):
    for prefix, files, with_doc, with_frag, extra in SETS:
        paths = [os.path.join(schema_dir, f) for f in files]
        s = xsd.load(paths)
        bounds = dict(BOUNDS)
        bounds.update(extra)
        m = Model(s, prefix, bounds, DEFAULTS)
        globals_sorted = sorted(s.elements.values(), key=lambda e: e.name.sort_key())
        for e in globals_sorted:
            m.ctype_of_decl(e)
        for e in s.local_elements:
            m.ctype_of_decl(e)
        for c in m.ctype_list:
            grammar.build(m, c)
        doc = root_fields(m, [(e, False) for e in globals_sorted], "EXIDocument") if with_doc else None
        frag = None
        if with_frag:
            byq = {}
            for e in list(s.elements.values()) + s.local_elements:
                if e.name in byq:
                    if type_identity(byq[e.name][0]) != type_identity(e):
                        byq[e.name][1] = True
                else:
                    byq[e.name] = [e, False]
            frag = root_fields(m, [(v[0], v[1]) for k, v in sorted(byq.items(), key=lambda kv: kv[0].sort_key())],
                               "EXIFragment")
        rel = sorted(os.path.relpath(f, schema_dir) for f in s.files)
        h = hashlib.sha256()
        for r in rel:
            h.update(r.encode())
            with open(os.path.join(schema_dir, r), "rb") as fh:
                h.update(fh.read())
        banner = ("// Generated by tools/exigen/exigen.py from the schema files %s\n"
                  "// (SHA-256 %s). Do not edit: rerun the generator instead." % (", ".join(rel), h.hexdigest()))
        if os.environ.get("EXIGEN_REPORT"):
            for c in m.ctype_list:
                for f in c.fields:
                    if f.occurs == "array" or f.capacity:
                        print(prefix, c.cname, f.name, f.occurs, "max", f.max, "bound", f.bound,
                              "cap", f.capacity, f.value.kind if f.value else "", f.value.maxlen if f.value else "")
        hdr, src = Emitter(m, banner, prefix + ".hpp", hot_types(doc), HOT_ROOT).run(doc, frag)
        with open(os.path.join(out_dir, prefix + ".hpp"), "w") as fh:
            fh.write(hdr)
        with open(os.path.join(out_dir, prefix + ".cpp"), "w") as fh:
            fh.write(src)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    os.makedirs(sys.argv[2], exist_ok=True)
    generate(sys.argv[1], sys.argv[2])
