"""Writes the per-type decoders: one C++ function per complex type that reads
the event code of each grammar state with its constant width and switches on
it to the member's read, so decoding interprets no table.

They do what the walk of the tables (exi_decoder.cpp) does, in the same
order: clear the type's presence flags and counts on entry, set a flag or
count before the member's value is read, refuse undeclared content, and at
the type's end clear the mandatory members that the stream did not reach.

Types outside the hot set (exigen.py, HOT_MESSAGES) and the root elements
other than V2G_Message are written for size: EXI_COLD functions whose
event codes and value reads are calls of the runtime's shared copies (exi::outline).
"""
from model import bits_for
from emit_enc import ident, i64, value_limits

MAX_DEPTH = 24  # the walk's limit of nesting (the root element is 1)


def fn_name(ct):
    return "dec_" + ct.cname


def wants_qname(ct):
    """Types with simple content of strings take the element's qname (the string table's key)."""
    return any(f.kind == "content" and f.value.kind == "string" for f in ct.fields)


def value_call(f, expr, element, qname, hot=True):
    """The read of a value of field f into expr (inline where hot, else a call of the shared copy)."""
    v = f.value
    mn, mx, umax = value_limits(v)
    k = ("elem_" if element else "get_") if hot else ("outline::elem_" if element else "outline::get_")
    if v.kind == "bool":
        return "exi::%sbool(r, &%s)" % (k, expr)
    if v.kind == "enum":
        return "exi::%senum(r, &%s, %du, %d)" % (k, expr, len(v.enums), v.nbits)
    if v.kind == "nbit":
        return "exi::%snbit(r, &%s, %s, %s, %d)" % (k, expr, i64(mn), i64(mx), v.nbits)
    if v.kind == "uint":
        return "exi::%suns(r, &%s, %s, UINT64_C(%d))" % (k, expr, i64(mn), umax)
    if v.kind == "int":
        return "exi::%sint(r, &%s, %s, %s)" % (k, expr, i64(mn), i64(mx))
    if v.kind == "string":
        args = "%s, %s.characters, &%s.charactersLen, %d, %d" % (qname, expr, expr, f.capacity, f.max_chars)
        return "exi::elem_string(r, %s)" % args if element else "r.string(%s)" % args
    if v.kind in ("hex", "b64"):
        args = "%s.bytes, &%s.bytesLen, %d" % (expr, expr, f.capacity)
        return "exi::elem_binary(r, %s)" % args if element else "r.binary(%s)" % args
    if v.kind == "bigint":
        args = "%s.bytes, &%s.bytesLen, &%s.negative, %d" % (expr, expr, expr, f.capacity)
        return "exi::elem_bigint(r, %s)" % args if element else "r.big_integer(%s)" % args
    raise ValueError(v.kind)


def clear_call(f, expr):
    """A mandatory member the stream did not reach, as a cleared record holds it."""
    if f.complex is not None:
        return "std::memset(static_cast<void*>(&%s), 0, sizeof %s);" % (expr, expr)
    k = f.value.kind
    if k == "string":
        return "%s.charactersLen = 0;" % expr
    if k in ("hex", "b64"):
        return "%s.bytesLen = 0;" % expr
    if k == "bigint":
        return "%s.bytesLen = 0; %s.negative = 0;" % (expr, expr)
    return "%s = {};" % expr


def complex_call(m, f, expr):
    ct = f.complex
    if wants_qname(ct):
        return "%s(r, %s, %d)" % (fn_name(ct), expr, m.qname_id(f.qname))
    return "%s(r, %s)" % (fn_name(ct), expr)


def clear_flags(cname, obj, fields):
    """Clears the presence flags (consecutive bytes) and the counts of a struct."""
    out = []
    opt = [f for f in fields if f.occurs == "optional"]
    if len(opt) == 1:
        out.append("    %s.%s_isUsed = 0;" % (obj, ident(opt[0].name)))
    elif opt:
        out.append("    std::memset(reinterpret_cast<uint8_t*>(&%s) + offsetof(%s, %s_isUsed), 0, %d);" % (
            obj, cname, ident(opt[0].name), len(opt)))
    for f in fields:
        if f.occurs == "array":
            out.append("    %s.%s.arrayLen = 0;" % (obj, ident(f.name)))
    return out


class TypeDecoder:
    def __init__(self, m, ct, hot=True):
        self.m = m
        self.ct = ct
        self.hot = hot
        self.ones = [i for i, f in enumerate(ct.fields) if f.occurs == "one"]
        self.bit = {fi: n for n, fi in enumerate(self.ones)}
        if len(self.ones) > 64:
            raise ValueError("more than 64 mandatory members in %s" % ct.cname)

    def production(self, ev, fi, nxt):
        """Lines of one production's case."""
        ct = self.ct
        if ev == "EE":
            return ["goto done;" if self.ones else "return EXI_OK;"]
        if ev not in ("AT", "SE", "CH"):
            return ["return EXI_ERROR_UNSUPPORTED_EVENT;"]
        f = ct.fields[fi]
        n = ident(f.name)
        out = []
        if f.occurs == "one":
            out.append("reached |= UINT64_C(%d);" % (1 << self.bit[fi]))
        expr = "v.%s" % n
        if ev != "CH":
            if f.occurs == "optional":
                out.append("v.%s_isUsed = 1;" % n)
            elif f.occurs == "array":
                out.append("if (v.%s.arrayLen >= %d) return EXI_ERROR_ARRAY_BOUNDS;" % (n, f.bound))
                out.append("auto& e = v.%s.array[v.%s.arrayLen++];" % (n, n))
                expr = "e"
        if ev == "SE" and f.complex is not None:
            call = complex_call(self.m, f, expr)
        elif ev == "SE":
            call = value_call(f, expr, True, self.m.qname_id(f.qname), self.hot)
        elif ev == "AT":
            call = value_call(f, expr, False, self.m.qname_id(f.qname), self.hot)
        else:
            call = value_call(f, expr, False, "qname", self.hot)
        out.append("if ((rc = %s) != 0) return rc;" % call)
        out.append("goto s%d;" % nxt)
        return out

    def emit(self):
        ct = self.ct
        sig = "%sint %s(exi::Reader& r, %s& v%s)" % ("" if self.hot else "EXI_COLD ", fn_name(ct), ct.cname,
                                                ", uint16_t qname" if wants_qname(ct) else "")
        out = [sig + " {", "    int rc;", "    uint32_t code = 0;"]
        out += clear_flags(ct.cname, "v", ct.fields)
        if self.ones:
            out.append("    uint64_t reached = 0;")
        body = []
        targets = set()
        queue, seen = [0], {0}
        while queue:
            s = queue.pop(0)
            st = ct.states[s]
            count = len(st.prods)
            width = bits_for(count + 1)
            has_ee = any(ev == "EE" for ev, _, _ in st.prods)
            n_at = sum(1 for ev, _, _ in st.prods if ev == "AT")
            second = (0 if has_ee else 1) + (2 if st.first else 0) + ((1 + n_at) if st.start else 0) + 2
            body.append(("label", s))
            body.append("    if ((rc = r.%s(%d, &code)) != 0) return rc;" % ("read" if self.hot else "read_outline", width))
            body.append("    switch (code) {")
            for i, (ev, fi, nxt) in enumerate(st.prods):
                lines = self.production(ev, fi, nxt)
                body.append("        case %d: {" % i)
                body += ["            " + l for l in lines]
                body.append("        }")
                if ev in ("AT", "SE", "CH"):
                    targets.add(nxt)
                    if nxt not in seen:
                        seen.add(nxt)
                        queue.append(nxt)
            body.append("        case %d:" % count)
            body.append("            if ((rc = r.second(%d, %d, %s)) != 0) return rc;" % (
                second, bits_for(second), "false" if has_ee else "true"))
            body.append("            %s" % ("goto done;" if self.ones else "return EXI_OK;"))
            body.append("        default:")
            body.append("            return EXI_ERROR_UNKNOWN_EVENT;")
            body.append("    }")
        for item in body:
            if isinstance(item, tuple):
                if item[1] in targets:
                    out.append("s%d:" % item[1])
            else:
                out.append(item)
        if self.ones:
            full = (1 << len(self.ones)) - 1
            out.append("done:")
            out.append("    if (reached != UINT64_C(%d)) {" % full)
            for fi in self.ones:
                f = ct.fields[fi]
                out.append("        if (!(reached & UINT64_C(%d))) { %s }" % (1 << self.bit[fi], clear_call(f, "v." + ident(f.name))))
            out.append("    }")
            out.append("    return EXI_OK;")
        out.append("}")
        return out


def depth_below(ct, memo):
    """Elements on the deepest path from an element of this type down, that element included."""
    if ct.index in memo:
        return memo[ct.index]
    memo[ct.index] = None  # recursion shows as None
    best = 1
    for f in ct.fields:
        if f.complex is not None:
            d = depth_below(f.complex, memo)
            if d is None:
                raise ValueError("recursive type %s: the generated decoder needs a depth check" % ct.cname)
            best = max(best, 1 + d)
        elif f.kind == "element":
            best = max(best, 2)
    memo[ct.index] = best
    return best


def emit(m, types, doc_globals, frag_elems, hot=frozenset(), hot_root=None):
    """Lines of the decoders of the given types and the decode entry points;
    the types in hot (indexes) and the root element hot_root are written for
    speed, the rest for size."""
    p = m.prefix
    out = ["// Generated decoders: one function per complex type, see tools/exigen/emit_dec.py.",
           "namespace {", ""]
    for ct in types:
        out.append("int %s(exi::Reader& r, %s& v%s);" % (fn_name(ct), ct.cname,
                                                         ", uint16_t qname" if wants_qname(ct) else ""))
    out.append("")
    for ct in types:
        out += TypeDecoder(m, ct, ct.index in hot).emit()
        out.append("")
    memo = {}
    roots = []
    at = len(out)
    for name, lst, fragment in (("Document", doc_globals, False), ("Fragment", frag_elems, True)):
        if lst is None:
            continue
        cname = "%sEXI%s" % (p, name)
        count = len(lst)
        bits = bits_for(count + 2) if fragment else bits_for(count + 1)
        for _, f, relaxed in lst:
            if f.complex is not None and not relaxed and depth_below(f.complex, memo) > MAX_DEPTH:
                raise ValueError("nesting deeper than %d below %s" % (MAX_DEPTH, f.name))
        out.append("int read_%s(exi::Reader& r, void* root, const void*) {" % cname)
        out.append("    %s& doc = *static_cast<%s*>(root);" % (cname, cname))
        out.append("    uint32_t code = 0;")
        out.append("    int rc = r.read(%d, &code);" % bits)
        out.append("    if (rc != 0) return rc;")
        out.append("    if (code >= %du) {" % count)
        out.append("        if (code == %du) return EXI_ERROR_UNSUPPORTED_EVENT;  // SE(*)" % count)
        if fragment:
            out.append("        if (code == %du) return EXI_ERROR_NO_ELEMENT;  // ED" % (count + 1))
        out.append("        return EXI_ERROR_UNKNOWN_EVENT;")
        out.append("    }")
        out.append("    if (%sSchema.%s[code].flags & exi::kFlagAbstract) return EXI_ERROR_UNKNOWN_EVENT;" % (
            p, "fragFields" if fragment else "docFields"))
        out += clear_flags(cname, "doc", [f for _, f, _ in lst])
        # The presence flags are consecutive bytes in field order.
        out.append("    reinterpret_cast<uint8_t*>(&doc)[offsetof(%s, %s_isUsed) + code] = 1;" % (cname, ident(lst[0][1].name)))
        fast = [k for k, (e, f, relaxed) in enumerate(lst)
                if f.name == hot_root and not relaxed and f.complex is not None and f.complex.index in hot]
        assert len(fast) <= 1
        for k in fast:
            f = lst[k][1]
            out.append("    if (code == %du) {" % k)
            out.append("        rc = %s;" % complex_call(m, f, "doc." + ident(f.name)))
            out.append("    } else {")
            out.append("        rc = dec_root_%s(r, code, doc);" % cname)
            out.append("    }")
        if not fast:
            out.append("    rc = dec_root_%s(r, code, doc);" % cname)
        # Every other root element, written for size.
        roots.append("EXI_COLD int dec_root_%s(exi::Reader& r, uint32_t code, %s& doc) {" % (cname, cname))
        roots.append("    switch (code) {")
        for k, (e, f, relaxed) in enumerate(lst):
            if f.abstract or k in fast:
                continue
            n = ident(f.name)
            if relaxed:
                roots.append("        case %d: return EXI_ERROR_UNSUPPORTED_EVENT;" % k)
            elif f.complex is not None:
                roots.append("        case %d: return %s;" % (k, complex_call(m, f, "doc." + n)))
            else:
                roots.append("        case %d: return %s;" % (k, value_call(f, "doc." + n, True, m.qname_id(f.qname), False)))
        roots.append("        default: return EXI_ERROR_UNKNOWN_EVENT;")
        roots.append("    }")
        roots.append("}")
        roots.append("")
        out.append("    if (rc != 0) return rc;")
        if fragment:
            out.append("    // One element per fragment: the next event must be ED.")
            out.append("    if ((rc = r.read(%d, &code)) != 0) return rc;" % bits)
            out.append("    if (code != %du) return code <= %du ? EXI_ERROR_UNSUPPORTED_EVENT : EXI_ERROR_UNKNOWN_EVENT;" % (
                count + 1, count))
        out.append("    // DocEnd has ED as its only production: no bits.")
        out.append("    r.to_stream();")
        out.append("    exi::align(r.stream());")
        out.append("    return EXI_OK;")
        out.append("}")
        out.append("")
    out[at:at] = roots
    out.append("}  // namespace")
    out.append("")
    for name, lst, arg in (("Document", doc_globals, "doc"), ("Fragment", frag_elems, "frag")):
        if lst is None:
            continue
        cname = "%sEXI%s" % (p, name)
        out.append("int decode_%sExi%s(exi_bitstream_t* stream, struct %s* %s) {" % (p, name, cname, arg))
        out.append("    return exi::decode_stream(stream, %s, sizeof *%s, read_%s, nullptr);" % (arg, arg, cname))
        out.append("}")
    out.append("")
    return out
