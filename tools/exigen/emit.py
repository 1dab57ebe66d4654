"""Writes the C++ data types, initialisers, grammar tables and entry points."""
import re
from model import bits_for
import emit_dec
import emit_enc

VK = {"bool": "Bool", "uint": "Unsigned", "nbit": "NBit", "int": "Integer",
      "string": "String", "hex": "Hex", "b64": "Base64", "enum": "Enum", "bigint": "BigInteger"}
CT = {"int8_t": "I8", "int16_t": "I16", "int32_t": "I32", "int64_t": "I64",
      "uint8_t": "U8", "uint16_t": "U16", "uint32_t": "U32", "uint64_t": "U64",
      "int": "Int"}
EV = {"AT": "At", "SE": "Se", "SEANY": "SeAny", "EE": "Ee", "CH": "Ch", "CHMIX": "ChMixed"}


def ident(s):
    return re.sub(r"[^A-Za-z0-9_]", "_", s)


def value_ctype(f):
    v = f.value
    if v.kind == "string":
        return "struct { exi_string_character_t characters[%s]; uint16_t charactersLen; }" % f.size_const
    if v.kind in ("hex", "b64"):
        return "struct { uint8_t bytes[%s]; uint16_t bytesLen; }" % f.size_const
    if v.kind == "bigint":
        # Magnitude big-endian without leading zero bytes (0 has no bytes).
        return "struct { uint8_t bytes[%s]; uint16_t bytesLen; uint8_t negative; }" % f.size_const
    if v.kind == "enum":
        return v.enum_name
    return v.ctype


def field_comment(f):
    v = f.value
    if f.complex is not None:
        what = f.complex.cname
    elif v.kind in ("string", "hex", "b64"):
        what = "%s, %s, at most %d %s" % (v.xsd_name, {"string": "string", "hex": "hexBinary", "b64": "base64Binary"}[v.kind],
                                          f.max_chars, "characters (UTF-8 bytes)" if v.kind == "string" else "bytes")
    elif v.kind == "bigint":
        what = "%s, integer of at most %d bytes" % (v.xsd_name, f.capacity)
    elif v.kind in ("nbit", "uint", "int"):
        what = "%s, %d..%d" % (v.xsd_name, v.min, v.max)
    else:
        what = v.xsd_name
    occ = {"one": "", "optional": ", optional", "array": ", up to %d" % f.bound}[f.occurs]
    kind = {"element": "", "attribute": "attribute ", "content": "content, "}[f.kind]
    return "%s%s%s%s" % (kind, what, occ, ", abstract head of a substitution group" if f.abstract else "")


class Emitter:
    def __init__(self, model, banner, header_name, hot=frozenset(), hot_root=None):
        self.m = model
        self.hot = hot
        self.hot_root = hot_root
        self.p = model.prefix
        self.banner = banner
        self.header_name = header_name
        self.h = []
        self.c = []

    def size_consts(self, owner, f):
        out = []
        if f.value is not None and f.value.kind in ("string", "hex", "b64", "bigint"):
            suffix = "CHARACTERS_SIZE" if f.value.kind == "string" else "BYTES_SIZE"
            f.size_const = "%s_%s_%s" % (owner, ident(f.name), suffix)
            out.append("constexpr uint16_t %s = %d;" % (f.size_const, f.capacity))
        if f.occurs == "array":
            f.array_const = "%s_%s_ARRAY_SIZE" % (owner, ident(f.name))
            out.append("constexpr uint16_t %s = %d;" % (f.array_const, f.bound))
        return out

    def member_lines(self, f):
        t = "struct " + f.complex.cname if f.complex is not None else value_ctype(f)
        n = ident(f.name)
        lines = ["    /* %s: %s */" % (f.name, field_comment(f))]
        if f.occurs == "array":
            lines.append("    struct { %s array[%s]; uint16_t arrayLen; } %s;" % (t, f.array_const, n))
        else:
            lines.append("    %s %s;" % (t, n))
        return lines

    def struct(self, cname, fields, union, comment):
        consts = []
        for f in fields:
            consts += self.size_consts(cname, f)
        self.h += consts
        self.h.append("/* %s */" % comment)
        self.h.append("struct %s {" % cname)
        if union:
            self.h.append("    union {")
            for f in fields:
                self.h += ["    " + l for l in self.member_lines(f)]
            self.h.append("    };")
        else:
            for f in fields:
                self.h += self.member_lines(f)
        for f in fields:
            if f.occurs == "optional":
                self.h.append("    uint8_t %s_isUsed;" % ident(f.name))
        self.h.append("};")
        self.h.append("")

    def field_desc(self, owner, f, qid, type_index, flags):
        n = ident(f.name)
        occ = {"one": 0, "optional": 1, "array": 2}[f.occurs]
        kind = {"element": 0, "attribute": 1, "content": 2}[f.kind]
        if f.occurs == "array":
            off = "offsetof(%s, %s.array)" % (owner, n)
            used = "offsetof(%s, %s.arrayLen)" % (owner, n)
            slot = "%s.array[0]" % n
            stride = "sizeof(static_cast<%s*>(nullptr)->%s.array[0])" % (owner, n)
        else:
            off = "offsetof(%s, %s)" % (owner, n)
            used = "offsetof(%s, %s_isUsed)" % (owner, n) if f.occurs == "optional" else "0"
            slot = n
            stride = "0"
        lenoff, cap, maxc = "0", "0", "0"
        if f.value is not None and f.value.kind in ("string", "hex", "b64", "bigint"):
            member = "charactersLen" if f.value.kind == "string" else "bytesLen"
            lenoff = "offsetof(%s, %s.%s) - offsetof(%s, %s)" % (owner, slot, member, owner, slot)
            cap = f.size_const
            if f.value.kind == "string":
                maxc = str(f.max_chars)
        bound = f.array_const if f.occurs == "array" else "1"
        return "    {\"%s\", %d, %d, %d, %d, %d, %d, %s, %s, %s, %s, %s, %s, %s}," % (
            f.name, qid, kind, occ, 1 if f.complex is not None else 0, flags, type_index, bound,
            off, used, stride, lenoff, cap, maxc)

    def run(self, doc_globals, frag_elems):
        m = self.m
        p = self.p
        guard = "EXI_GENERATED_%s_HPP" % p.upper()
        # Register every value type before the value table is written.
        for ct in m.ctype_list:
            for f in ct.fields:
                if f.value is not None:
                    m.value_id(f.value)
        for lst in (doc_globals, frag_elems):
            for e, f, relaxed in lst or []:
                if f.value is not None:
                    m.value_id(f.value)
        self.h += [self.banner, "#ifndef " + guard, "#define " + guard, "",
                   "#include <cstddef>", "#include <cstdint>", "", "#include \"exi_bitstream.hpp\"",
                   "#include \"exi_types.hpp\"", ""]
        # Enumerations.
        done = set()
        for v in m.values:
            if v.kind == "enum" and v.enum_name not in done:
                done.add(v.enum_name)
                self.h.append("enum %s : int {" % v.enum_name)
                for i, e in enumerate(v.enums):
                    self.h.append("    %s_%s = %d," % (v.enum_name, ident(e), i))
                self.h.append("};")
                self.h.append("")
        for c in m.ctype_list:
            self.struct(c.cname, c.fields, c.union, "complex type %s" % (c.xsd.name.local if c.xsd.name else c.cname))
        if doc_globals is not None:
            self.struct(p + "EXIDocument", [e[1] for e in doc_globals], True, "an EXI document: exactly one global element is used")
        if frag_elems is not None:
            self.struct(p + "EXIFragment", [e[1] for e in frag_elems], True, "an EXI fragment: exactly one element is used")
        # Initialisers and entry points.
        self.h.append("/* Initialisers: clear every presence flag and count. */")
        for c in m.ctype_list:
            self.h.append("void init_%s(struct %s* v);" % (c.cname, c.cname))
        if doc_globals is not None:
            self.h.append("void init_%sEXIDocument(struct %sEXIDocument* v);" % (p, p))
            self.h.append("")
            self.h.append("/* Return 0 or a negative EXI_ERROR_ code; the stream position ends after the last byte.")
            self.h.append("   Decoding needs no init_ first: it sets every flag and count of what it reaches. */")
            self.h.append("int decode_%sExiDocument(exi_bitstream_t* stream, struct %sEXIDocument* doc);" % (p, p))
            self.h.append("int encode_%sExiDocument(exi_bitstream_t* stream, const struct %sEXIDocument* doc);" % (p, p))
        if frag_elems is not None:
            self.h.append("void init_%sEXIFragment(struct %sEXIFragment* v);" % (p, p))
            self.h.append("int decode_%sExiFragment(exi_bitstream_t* stream, struct %sEXIFragment* frag);" % (p, p))
            self.h.append("int encode_%sExiFragment(exi_bitstream_t* stream, const struct %sEXIFragment* frag);" % (p, p))
        self.h.append("")
        self.h.append("namespace exi { struct SchemaDesc; }")
        self.h.append("/* Grammar tables of this schema set, for the generic writers (XML, tests). */")
        self.h.append("extern const exi::SchemaDesc %sSchema;" % p)
        self.h += ["", "#endif", ""]

        c = self.c
        c += [self.banner, "#include \"%s\"" % self.header_name, "", "#include <cstring>", "",
              "#include \"exi_decode.hpp\"", "#include \"exi_encode.hpp\"", "#include \"exi_grammar.hpp\"", "#include \"exi_walk.hpp\"", "",
              "// Generated grammar tables: constant data only, so the codec can run on",
              "// several threads at once.",
              "#if defined(__clang__)",
              "#pragma clang diagnostic ignored \"-Winvalid-offsetof\"",
              "#elif defined(__GNUC__)",
              "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"",
              "#endif", "", "namespace {", ""]
        for i, v in enumerate(m.values):
            if v.kind == "enum":
                c.append("const char* const kEnum%d[] = {%s};" % (i, ", ".join('"%s"' % e for e in v.enums)))
        c.append("")
        c.append("const exi::ValueDesc kValues[] = {")
        for i, v in enumerate(m.values):
            mn = v.min if v.min is not None else 0
            mx = v.max if v.max is not None else 0
            smax = min(mx, (1 << 63) - 1)
            c.append("    {exi::ValueKind::%s, exi::CType::%s, %d, INT64_C(%d), INT64_C(%d), UINT64_C(%d), %s, %d},  // %s" % (
                VK[v.kind], CT.get(v.ctype, "Int"), v.nbits, mn if mn > -(1 << 63) else 0, smax, max(mx, 0),
                "kEnum%d" % i if v.kind == "enum" else "nullptr", len(v.enums), v.xsd_name))
            if mn == -(1 << 63):
                c[-1] = c[-1].replace("INT64_C(0), INT64_C(%d)" % smax, "INT64_MIN, INT64_C(%d)" % smax, 1)
        c.append("};")
        c.append("")
        c.append("const exi::FieldDesc kFields[] = {")
        nfield = 0
        for ct in m.ctype_list:
            ct.first_field = nfield
            nfield += len(ct.fields)
            for f in ct.fields:
                qid = m.qname_id(f.qname) if f.qname is not None else 0xFFFF
                ti = f.complex.index if f.complex is not None else m.value_id(f.value)
                c.append(self.field_desc(ct.cname, f, qid, ti, 1 if f.abstract else 0))
        for name, lst in (("EXIDocument", doc_globals), ("EXIFragment", frag_elems)):
            if lst is None:
                continue
            setattr(self, "first_" + name, nfield)
            nfield += len(lst)
            for e, f, relaxed in lst:
                qid = m.qname_id(f.qname)
                ti = f.complex.index if f.complex is not None else m.value_id(f.value)
                flags = (1 if f.abstract else 0) | (2 if relaxed else 0)
                c.append(self.field_desc(p + name, f, qid, ti, flags))
        c.append("};")
        c.append("")
        c.append("const exi::Production kProds[] = {")
        nprod = 0
        for ct in m.ctype_list:
            for st in ct.states:
                st.first_prod = nprod
                for ev, fi, nxt in st.prods:
                    f = ct.fields[fi] if fi >= 0 else None
                    occ = {"one": 0, "optional": 1, "array": 2}[f.occurs] if f is not None else 0
                    used = "offsetof(%s, %s_isUsed)" % (ct.cname, ident(f.name)) if f is not None and f.occurs == "optional" else "0"
                    c.append("    {exi::Event::%s, %d, %d, %d, %s}," % (EV[ev], max(fi, 0), nxt if nxt >= 0 else 0xFFFF, occ, used))
                    nprod += 1
        if nprod == 0:
            c.append("    {exi::Event::Ee, 0, 0, 0, 0},")
        c.append("};")
        c.append("")
        c.append("const exi::StateDesc kStates[] = {")
        nstate = 0
        for ct in m.ctype_list:
            ct.first_state = nstate
            for st in ct.states:
                has_ee = any(ev == "EE" for ev, _, _ in st.prods)
                n_at = sum(1 for ev, _, _ in st.prods if ev == "AT")
                second = (0 if has_ee else 1) + (2 if st.first else 0) + ((1 + n_at) if st.start else 0) + 2
                c.append("    {%d, %d, %d, %d, %d, %d}," % (st.first_prod, len(st.prods), bits_for(len(st.prods) + 1),
                                                       second, bits_for(second), 0 if has_ee else 1))
                nstate += 1
        c.append("};")
        c.append("")
        c.append("const exi::ComplexDesc kTypes[] = {")
        contiguous = []
        for ct in m.ctype_list:
            opt = [f for f in ct.fields if f.occurs == "optional"]
            flags_at = "offsetof(%s, %s_isUsed)" % (ct.cname, ident(opt[0].name)) if opt else "0"
            c.append("    {\"%s\", %d, %d, %d, %d, sizeof(%s), %s, %d, %d, %d, %d}," % (
                ct.cname, ct.first_field, len(ct.fields), ct.first_state, len(ct.states), ct.cname, flags_at, len(opt),
                sum(1 for f in ct.fields if f.occurs == "array"), sum(1 for f in ct.fields if f.occurs == "one"),
                sum(1 for f in ct.fields if f.abstract)))
            if len(opt) > 1:
                contiguous.append((ct.cname, opt))
        c.append("};")
        c.append("")
        for name, lst in (("EXIDocument", doc_globals), ("EXIFragment", frag_elems)):
            if lst is not None and len(lst) > 1:
                contiguous.append((p + name, [f for _, f, _ in lst]))
        c.append("// The presence flags of a struct are consecutive bytes in field order: the")
        c.append("// decoder clears them with one memset.")
        for cname, opt in contiguous:
            c.append("static_assert(offsetof(%s, %s_isUsed) - offsetof(%s, %s_isUsed) == %d, \"flags of %s\");" % (
                cname, ident(opt[-1].name), cname, ident(opt[0].name), len(opt) - 1, cname))
        c.append("")
        c.append("}  // namespace")
        c.append("")
        nd = len(doc_globals) if doc_globals is not None else 0
        nf = len(frag_elems) if frag_elems is not None else 0
        c.append("const exi::SchemaDesc %sSchema = {" % p)
        c.append("    \"%s\", kFields, kProds, kStates, kTypes, kValues," % p)
        c.append("    %s, %d, %d," % ("kFields + %d" % self.first_EXIDocument if nd else "nullptr", nd, bits_for(nd + 1)))
        c.append("    %s, %d, %d," % ("kFields + %d" % self.first_EXIFragment if nf else "nullptr", nf, bits_for(nf + 2)))
        c.append("    %d," % len(m.qnames))
        c.append("};")
        c.append("")
        for ct in m.ctype_list:
            c.append("void init_%s(struct %s* v) { std::memset(v, 0, sizeof *v); }" % (ct.cname, ct.cname))
        if doc_globals is not None:
            c.append("void init_%sEXIDocument(struct %sEXIDocument* v) { std::memset(v, 0, sizeof *v); }" % (p, p))
        if frag_elems is not None:
            c.append("void init_%sEXIFragment(struct %sEXIFragment* v) { std::memset(v, 0, sizeof *v); }" % (p, p))
        c.append("")
        c += emit_enc.emit(m, doc_globals, frag_elems, self.hot, self.hot_root)
        c.append("")
        c += emit_dec.emit(m, emit_enc.used_types(m, doc_globals, frag_elems), doc_globals, frag_elems, self.hot, self.hot_root)
        return "\n".join(self.h), "\n".join(c) + "\n"

