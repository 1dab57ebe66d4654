"""Builds the codec model of one schema set: C data types, fields and the
schema-informed EXI grammars (W3C EXI 1.0 section 8.5, strict = false)."""
import math
from xsd import XS, QName, UNBOUNDED, BUILTINS, ComplexType

CTYPES = {
    "byte": "int8_t", "short": "int16_t", "int": "int32_t", "long": "int64_t",
    "integer": "int64_t", "unsignedByte": "uint8_t", "unsignedShort": "uint16_t",
    "unsignedInt": "uint32_t", "unsignedLong": "uint64_t",
    "nonNegativeInteger": "uint64_t", "positiveInteger": "uint64_t",
}
CRANGE = {
    "int8_t": (-128, 127), "int16_t": (-(1 << 15), (1 << 15) - 1),
    "int32_t": (-(1 << 31), (1 << 31) - 1), "int64_t": (-(1 << 63), (1 << 63) - 1),
    "uint8_t": (0, 255), "uint16_t": (0, 65535), "uint32_t": (0, (1 << 32) - 1),
    "uint64_t": (0, (1 << 64) - 1),
}


def bits_for(n):
    """Bits of an n-bit unsigned integer that distinguishes n values."""
    return 0 if n <= 1 else int(math.ceil(math.log2(n)))


class Value:
    """EXI datatype representation of a simple type."""
    def __init__(self):
        self.kind = None        # bool, uint, nbit, int, string, hex, b64, enum
        self.ctype = None
        self.min = None
        self.max = None
        self.nbits = 0
        self.enums = []
        self.enum_name = None   # C enum type name
        self.maxlen = None
        self.minlen = None
        self.xsd_name = None

    def key(self):
        return (self.kind, self.ctype, self.min, self.max, self.nbits, tuple(self.enums), self.enum_name)


class Field:
    def __init__(self, name, kind):
        self.name = name        # C member name
        self.kind = kind        # element | attribute | content
        self.qname = None
        self.decl = None        # ElementDecl
        self.complex = None     # CType of the element
        self.value = None       # Value of simple elements/attributes/content
        self.min = 1
        self.max = 1
        self.occurs = "one"     # one | optional | array
        self.bound = 1
        self.capacity = 0       # characters or bytes
        self.abstract = False   # abstract substitution-group head: never in a stream


class CType:
    def __init__(self, cname, xsd):
        self.cname = cname
        self.xsd = xsd          # ComplexType
        self.fields = []
        self.states = []        # list of State
        self.union = False
        self.index = None


class State:
    def __init__(self):
        self.prods = []         # (event, field index or -1, next state index or -1)
        self.start = False
        self.first = False


class Model:
    def __init__(self, schema, prefix, bounds, defaults):
        self.s = schema
        self.prefix = prefix
        self.bounds = bounds
        self.defaults = defaults
        self.ctypes = {}        # id(ComplexType) -> CType
        self.ctype_list = []
        self.values = []
        self.value_index = {}
        self.qnames = {}
        self.subst = {}         # head QName -> [member ElementDecl]
        self.cnames = set()
        for e in schema.elements.values():
            if e.subst_head is not None:
                self.subst.setdefault(e.subst_head, []).append(e)

    # ---- simple types -------------------------------------------------
    def simple_decl(self, qn):
        if qn.uri == XS:
            return None
        return self.s.simple_types.get(qn)

    def value_of(self, type_qn=None, inline=None):
        chain = []
        st = inline if inline is not None else self.simple_decl(type_qn)
        builtin = type_qn.local if (inline is None and type_qn.uri == XS) else None
        while st is not None:
            chain.append(st)
            if st.inline_base is not None:
                st = st.inline_base
                continue
            if st.base.uri == XS:
                builtin = st.base.local
                break
            st = self.s.simple_types[st.base]
        if builtin is None:
            raise ValueError("no builtin base for %s" % (type_qn,))
        v = Value()
        v.xsd_name = chain[0].name.local if chain and chain[0].name else builtin
        names = []
        b = builtin
        while b is not None:
            names.append(b)
            b = BUILTINS[b][0]
        facets = {}
        for st in reversed(chain):
            facets.update(st.facets)
        enums = next((st.enums for st in chain if st.enums), [])
        lo, hi = None, None
        for n in names:
            blo, bhi = BUILTINS[n][1], BUILTINS[n][2]
            if lo is None and blo is not None:
                lo = blo
            if hi is None and bhi is not None:
                hi = bhi
        if "minInclusive" in facets:
            lo = int(facets["minInclusive"]) if lo is None else max(lo, int(facets["minInclusive"]))
        if "maxInclusive" in facets:
            hi = int(facets["maxInclusive"]) if hi is None else min(hi, int(facets["maxInclusive"]))
        if "minExclusive" in facets:
            lo = int(facets["minExclusive"]) + 1
        if "maxExclusive" in facets:
            hi = int(facets["maxExclusive"]) - 1
        if "length" in facets:
            v.maxlen = v.minlen = int(facets["length"])
        if "maxLength" in facets:
            v.maxlen = int(facets["maxLength"])
        if "minLength" in facets:
            v.minlen = int(facets["minLength"])
        if enums:
            v.kind = "enum"
            v.enums = list(enums)
            v.nbits = bits_for(len(enums))
            v.enum_name = self.prefix + (chain[0].name.local if chain[0].name else "AnonEnum")
        elif "boolean" in names:
            v.kind = "bool"
            v.ctype = "int"
        elif "hexBinary" in names:
            v.kind = "hex"
        elif "base64Binary" in names:
            v.kind = "b64"
        elif "integer" in names:
            v.ctype = next(CTYPES[n] for n in names if n in CTYPES)
            v.min, v.max = lo, hi
            if lo is not None and hi is not None and hi - lo < 4096:
                v.kind = "nbit"
                v.nbits = bits_for(hi - lo + 1)
            elif lo is not None and lo >= 0:
                v.kind = "uint"
            else:
                v.kind = "int"
            clo, chi = CRANGE[v.ctype]
            v.min = clo if v.min is None else max(v.min, clo)
            v.max = chi if v.max is None else min(v.max, chi)
        elif "decimal" in names:
            raise ValueError("decimal is not supported")
        else:
            v.kind = "string"
        return v

    def value_id(self, v):
        k = v.key()
        if k not in self.value_index:
            self.value_index[k] = len(self.values)
            self.values.append(v)
        return self.value_index[k]

    def qname_id(self, qn):
        if qn not in self.qnames:
            self.qnames[qn] = len(self.qnames)
        return self.qnames[qn]

    # ---- complex types ------------------------------------------------
    def unique_cname(self, base):
        name = base
        n = 2
        while name in self.cnames:
            name = "%s%d" % (base, n)
            n += 1
        self.cnames.add(name)
        return name

    def ctype_of_decl(self, e):
        if e.inline_complex is not None:
            return self.ctype_for(e.inline_complex, "AnonType_" + e.name.local)
        if e.inline_simple is not None or e.type.uri == XS or e.type in self.s.simple_types:
            return None
        return self.ctype_for(self.s.complex_types[e.type], e.type.local)

    def ctype_for(self, ct, name):
        if id(ct) in self.ctypes:
            return self.ctypes[id(ct)]
        c = CType(self.unique_cname(self.prefix + name), ct)
        self.ctypes[id(ct)] = c
        self.build_fields(c)
        c.index = len(self.ctype_list)
        self.ctype_list.append(c)
        return c

    def effective(self, ct):
        """Attributes and particle of a type including what it extends."""
        attrs, parts, simple, mixed = [], [], ct.simple_content, ct.mixed
        if ct.base is not None and ct.base.uri != XS and ct.base in self.s.complex_types:
            ba, bp, bs, bm = self.effective(self.s.complex_types[ct.base])
            attrs += ba
            if bp is not None:
                parts.append(bp)
            if bs is not None and simple is None:
                simple = bs
        attrs += ct.attributes
        if ct.particle is not None:
            parts.append(ct.particle)
        if simple is not None and simple in self.s.complex_types:
            ba, bp, bs, bm = self.effective(self.s.complex_types[simple])
            attrs = ba + attrs
            simple = bs
        if len(parts) == 0:
            part = None
        elif len(parts) == 1:
            part = parts[0]
        else:
            from xsd import Particle
            part = Particle("sequence")
            part.children = parts
        return attrs, part, simple, mixed

    def alternatives(self, e):
        """Element and its substitution group members, abstract ones included."""
        out = [e]
        for m in self.subst.get(e.name, []):
            out += self.alternatives(m)
        return out

    def bound_for(self, cname, fname, what, schema_max):
        key = "%s.%s" % (cname[len(self.prefix):], fname)
        for k in (key, fname):
            if (k, what) in self.bounds:
                return self.bounds[(k, what)]
        if schema_max is not None and schema_max != UNBOUNDED and schema_max <= self.defaults[what]:
            return schema_max
        return self.defaults[what]

    def build_fields(self, c):
        attrs, part, simple, mixed = self.effective(c.xsd)
        c.attrs = sorted(attrs, key=lambda a: a.name.sort_key())
        c.particle, c.mixed = part, mixed
        byname = {}
        for a in c.attrs:
            f = Field(a.name.local, "attribute")
            f.qname = a.name
            f.value = self.value_of(a.type, a.inline_type)
            f.min = 1 if a.required else 0
            self.finish_value_field(c, f)
            f.occurs = "one" if a.required else "optional"
            byname[f.name] = f
            c.fields.append(f)
        if simple is not None:
            f = Field("CONTENT", "content")
            f.value = self.value_of(simple)
            f.qname = None
            self.finish_value_field(c, f)
            c.fields.append(f)
        self.simple_content = simple
        occ = {}

        def mul(a, b):
            if a == UNBOUNDED or b == UNBOUNDED:
                return UNBOUNDED if (a != 0 and b != 0) else 0
            return a * b

        def walk(p, mn, mx):
            if p.kind == "element":
                alts = self.alternatives(p.element)
                for e in alts:
                    emn = mn * p.min if len(alts) == 1 else 0
                    emx = mul(mx, p.max)
                    key = e.name
                    if key in occ:
                        o = occ[key]
                        o[1] = 0  # named twice: each occurrence is optional
                        o[2] = UNBOUNDED if UNBOUNDED in (o[2], emx) else o[2] + emx
                    else:
                        occ[key] = [e, emn, emx]
                        order.append(key)
            elif p.kind in ("sequence", "choice"):
                for ch in p.children:
                    cmn = mn * p.min if p.kind == "sequence" or len(p.children) == 1 else 0
                    walk(ch, cmn, mul(mx, p.max))
        order = []
        if part is not None:
            walk(part, 1, 1)
        for key in order:
            e, mn, mx = occ[key]
            name = e.name.local
            if name in byname:
                name = name + "_" + "elem"
            f = Field(name, "element")
            f.qname = e.name
            f.decl = e
            f.abstract = e.abstract
            f.min, f.max = mn, mx
            f.complex = self.ctype_of_decl(e)
            if f.complex is None:
                f.value = self.value_of(e.type, e.inline_simple)
            if mx == 1:
                f.occurs = "optional" if mn == 0 else "one"
            else:
                f.occurs = "array"
                f.bound = self.bound_for(c.cname, f.name, "array", mx)
            if f.value is not None:
                self.big_integer(c, f)
                self.finish_value_field(c, f)
            byname[f.name] = f
            c.fields.append(f)
        # A type whose whole content is one substitution group (BodyType) keeps
        # its alternatives in a union: only one of them is ever used.
        core = part
        while core is not None and core.kind in ("sequence", "choice") and len(core.children) == 1 and core.max == 1:
            core = core.children[0]
        c.union = (core is not None and core.kind == "element" and core.max == 1
                   and len(self.alternatives(core.element)) > 1 and not c.attrs)

    def big_integer(self, c, f):
        """Unbounded integers listed in the bound table as big integers."""
        key = "%s.%s" % (c.cname[len(self.prefix):], f.name)
        for k in (key, f.name):
            if (k, "bigint") in self.bounds and f.value.kind == "int":
                v = Value()
                v.kind = "bigint"
                v.xsd_name = f.value.xsd_name
                v.maxlen = self.bounds[(k, "bigint")]
                f.value = v
                return

    def finish_value_field(self, c, f):
        v = f.value
        if v.kind == "bigint":
            f.capacity = v.maxlen
            return
        if v.kind not in ("string", "hex", "b64"):
            return
        what = "chars" if v.kind == "string" else "bytes"
        key = "%s.%s" % (c.cname[len(self.prefix):], f.name)
        listed = (key, what) in self.bounds or (f.name, what) in self.bounds
        # The schema's maxLength wins unless the bound table names the field.
        n = v.maxlen if (v.maxlen is not None and not listed) else self.bound_for(c.cname, f.name, what, v.maxlen)
        f.max_chars = n
        # Strings are held as UTF-8: up to 4 bytes per character.
        f.capacity = 4 * n if v.kind == "string" else n
