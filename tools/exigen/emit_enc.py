"""Writes the per-type encoders: one C++ function per complex type that takes
the type's grammar states in turn, tests the members each production needs
(presence flag, array count) and writes the event code and value with
constant widths, so encoding interprets no table.

The choice at each state is the table walk's (exi_walk.hpp): the first
production, in event-code order, whose field still has a value to write, else
EE; at EE, a value that was never written is an error (abstract heads apart).
Whether a field was already written is known from the grammar for most states
(a data-flow pass over the states: written on some path / on every path);
only where it depends on the path does the function keep a bit for it.

Types outside the hot set (exigen.py, HOT_MESSAGES) and the root elements
other than V2G_Message are written for size: EXI_COLD functions whose
event codes and value writes are calls of the runtime's shared copies (exi::outline).
"""
from model import bits_for

MAX_DEPTH = 24  # the decoder's and the walk's limit of nesting


def ident(s):
    import re
    return re.sub(r"[^A-Za-z0-9_]", "_", s)


def i64(n):
    return "INT64_MIN" if n == -(1 << 63) else "INT64_C(%d)" % n


def value_limits(v):
    """min, max and umax of a value as the value table holds them."""
    mn = v.min if v.min is not None else 0
    mx = v.max if v.max is not None else 0
    return mn, min(mx, (1 << 63) - 1), max(mx, 0)


def value_call(f, expr, element, pb, pc, hot=True):
    """The write of a value of field f held in expr, after pb bits of code pc
    (inline where hot, else a call of the shared copy)."""
    v = f.value
    pre = "w, %d, %du" % (pb, pc)
    kind = ("elem_" if element else "put_") if hot else ("outline::elem_" if element else "outline::put_")
    mn, mx, umax = value_limits(v)
    if v.kind == "bool":
        return "exi::%sbool(%s, static_cast<int64_t>(%s))" % (kind, pre, expr)
    if v.kind == "enum":
        if v.nbits > 30:
            raise ValueError("enumeration of %d bits" % v.nbits)
        return "exi::%senum(%s, static_cast<int64_t>(%s), %d, %d)" % (kind, pre, expr, len(v.enums), v.nbits)
    if v.kind == "nbit":
        if v.nbits > 30:
            raise ValueError("n-bit integer of %d bits" % v.nbits)
        return "exi::%snbit(%s, static_cast<int64_t>(%s), %s, %s, %d)" % (kind, pre, expr, i64(mn), i64(mx), v.nbits)
    if v.kind == "uint":
        return "exi::%suns(%s, static_cast<uint64_t>(%s), %s, UINT64_C(%d))" % (kind, pre, expr, i64(mn), umax)
    if v.kind == "int":
        return "exi::%sint(%s, static_cast<int64_t>(%s), %s, %s)" % (kind, pre, expr, i64(mn), i64(mx))
    if v.kind == "string":
        return "exi::%sstring(%s, %s.characters, %s.charactersLen, %d, %d)" % (kind, pre, expr, expr, f.capacity,
                                                                               f.max_chars)
    if v.kind in ("hex", "b64"):
        return "exi::%sbinary(%s, %s.bytes, %s.bytesLen, %d)" % (kind, pre, expr, expr, f.capacity)
    if v.kind == "bigint":
        return "exi::%sbigint(%s, %s.bytes, %s.bytesLen, %s.negative, %d)" % (kind, pre, expr, expr, expr, f.capacity)
    raise ValueError(v.kind)


def fn_name(ct):
    return "enc_" + ct.cname


def active_prods(st):
    """(index, event, field, next) of the productions the walk can choose, up to EE."""
    out = []
    for i, (ev, fi, nxt) in enumerate(st.prods):
        if ev == "EE":
            out.append((i, ev, fi, nxt))
            break
        if ev in ("AT", "SE", "CH"):
            out.append((i, ev, fi, nxt))
    return out


def flow(ct):
    """may[s]/must[s]: fields written on some / every path from state 0 to s."""
    n = len(ct.states)
    everything = frozenset(range(len(ct.fields)))
    may = [frozenset()] * n
    must = [frozenset()] + [everything] * (n - 1)
    reached = [False] * n
    reached[0] = True
    changed = True
    while changed:
        changed = False
        for s in range(n):
            if not reached[s]:
                continue
            for _, ev, fi, nxt in active_prods(ct.states[s]):
                if ev == "EE":
                    continue
                m_out = may[s] | {fi}
                u_out = must[s] | {fi}
                nm = may[nxt] | m_out
                nu = must[nxt] & u_out if reached[nxt] else u_out
                if nxt == 0:
                    nu = frozenset()
                if not reached[nxt] or nm != may[nxt] or nu != must[nxt]:
                    reached[nxt] = True
                    may[nxt], must[nxt] = nm, nu
                    changed = True
    return may, must


class TypeEncoder:
    def __init__(self, ct, hot=True):
        self.ct = ct
        self.hot = hot
        self.bits = "w.bits" if hot else "w.bits_outline"
        self.may, self.must = flow(ct)
        self.tracked = {}   # field index -> bit in the done mask

    def pending(self, s, fi):
        """C condition that field fi still has a value at state s; None when it never has,
        "" when it always has."""
        f = self.ct.fields[fi]
        n = ident(f.name)
        if f.occurs == "array":
            return "n_%s < len_%s" % (n, n)
        if fi in self.must[s]:
            return None
        conds = []
        if f.occurs == "optional":
            conds.append("v.%s_isUsed" % n)
        if fi in self.may[s]:
            conds.append("!%s" % self.done(fi))
        return " && ".join(conds)

    def done(self, fi):
        bit = self.tracked.setdefault(fi, len(self.tracked))
        if bit >= 64:
            raise ValueError("more than 64 tracked fields in %s" % self.ct.cname)
        return "(done & UINT64_C(%d))" % (1 << bit)

    def ee_checks(self, s, offered):
        out = []
        for fi, f in enumerate(self.ct.fields):
            if f.abstract or fi in offered:
                continue
            n = ident(f.name)
            if f.occurs == "array":
                out.append("n_%s != len_%s" % (n, n) if fi in self.may[s] else "len_%s != 0" % n)
                continue
            if fi in self.must[s]:
                continue
            conds = []
            if f.occurs == "optional":
                conds.append("v.%s_isUsed" % n)
            if fi in self.may[s]:
                conds.append("!%s" % self.done(fi))
            out.append(" && ".join(conds) if conds else "true")
        return out

    def body(self):
        ct = self.ct
        lines = []
        targets = set()
        emitted = []
        queue = [0]
        seen = {0}
        while queue:
            s = queue.pop(0)
            emitted.append(s)
            st = ct.states[s]
            width = bits_for(len(st.prods) + 1)
            block = []
            offered = set()
            closed = False
            for i, ev, fi, nxt in active_prods(st):
                if ev == "EE":
                    block.append("    %s(%d, %du);" % (self.bits, width, i))
                    checks = self.ee_checks(s, offered)
                    if "true" in checks:
                        block.append("    return w.fail(EXI_ERROR_CONTENT);")
                    else:
                        if checks:
                            block.append("    if (%s) return w.fail(EXI_ERROR_CONTENT);" % " || ".join(
                                "(%s)" % c for c in checks))
                        block.append("    return w.result();")
                    closed = True
                    break
                offered.add(fi)
                cond = self.pending(s, fi)
                if cond is None:
                    continue
                f = ct.fields[fi]
                n = ident(f.name)
                expr = "v.%s.array[n_%s]" % (n, n) if f.occurs == "array" else "v.%s" % n
                inner = []
                if ev == "SE" and f.complex is not None:
                    inner.append("%s(%d, %du);" % (self.bits, width, i))
                    inner.append("if ((rc = %s(w, %s)) != 0) return rc;" % (fn_name(f.complex), expr))
                else:
                    inner.append("if ((rc = %s) != 0) return rc;" % value_call(f, expr, ev == "SE", width, i, self.hot))
                if f.occurs == "array":
                    inner.append("++n_%s;" % n)
                elif fi in self.tracked:
                    inner.append("done |= UINT64_C(%d);" % (1 << self.tracked[fi]))
                inner.append("goto s%d;" % nxt)
                targets.add(nxt)
                if nxt not in seen:
                    seen.add(nxt)
                    queue.append(nxt)
                if cond == "":
                    block += ["    " + l for l in inner]
                    closed = True
                    break
                block.append("    if (%s) {" % cond)
                block += ["        " + l for l in inner]
                block.append("    }")
            if not closed:
                block.append("    return w.fail(EXI_ERROR_CONTENT);")
            lines.append((s, block))
        return lines, targets

    def emit(self):
        ct = self.ct
        states, targets = self.body()
        text = "\n".join(l for _, block in states for l in block)
        out = ["%sint %s(exi::Writer& w, const %s& v) {" % ("" if self.hot else "EXI_COLD ", fn_name(ct), ct.cname)]
        out.append("    int rc;")
        for f in ct.fields:
            if f.occurs == "array":
                n = ident(f.name)
                out.append("    if (v.%s.arrayLen > %d) return w.fail(EXI_ERROR_ARRAY_BOUNDS);" % (n, f.bound))
        for f in ct.fields:
            if f.occurs == "array":
                n = ident(f.name)
                if "len_%s" % n in text:
                    out.append("    const unsigned len_%s = v.%s.arrayLen;" % (n, n))
                if "n_%s" % n in text.replace("len_%s" % n, ""):
                    out.append("    unsigned n_%s = 0;" % n)
        if self.tracked:
            out.append("    uint64_t done = 0;")
        for s, block in states:
            if s in targets:
                out.append("s%d:" % s)
            out += block
        out.append("}")
        # rc is set by most types; keep the compiler quiet where it is not.
        if not any("rc =" in l for l in out):
            out = [l for l in out if l != "    int rc;"]
        return out


def depth_of(m):
    """Deepest element nesting below a complex type (its element counts 1)."""
    memo = {}

    def d(ct, stack):
        if ct.index in memo:
            return memo[ct.index]
        if ct.index in stack:
            raise ValueError("recursive type %s: the generated encoder needs a depth check" % ct.cname)
        stack.add(ct.index)
        best = 1
        for f in ct.fields:
            if f.complex is not None:
                best = max(best, 1 + d(f.complex, stack))
            elif f.kind == "element":
                best = max(best, 2)
        stack.discard(ct.index)
        memo[ct.index] = best
        return best
    return lambda ct: d(ct, set())


def used_types(m, doc_globals, frag_elems):
    """The types some element of a document or fragment has, in the model's order."""
    used = set()
    todo = [f.complex for lst in (doc_globals, frag_elems) if lst for _, f, r in lst
            if f.complex is not None and not r and not f.abstract]
    while todo:
        ct = todo.pop()
        if ct.index in used:
            continue
        used.add(ct.index)
        todo += [f.complex for f in ct.fields if f.complex is not None]
    return [ct for ct in m.ctype_list if ct.index in used]


def emit(m, doc_globals, frag_elems, hot=frozenset(), hot_root=None):
    """Lines of the encoders and the encode entry points of one schema set;
    the types in hot (indexes) and the root element hot_root are written for
    speed, the rest for size."""
    p = m.prefix
    depth = depth_of(m)
    types = used_types(m, doc_globals, frag_elems)
    out = ["// Generated encoders: one function per complex type, see tools/exigen/emit_enc.py.",
           "namespace {", ""]
    for ct in types:
        out.append("int %s(exi::Writer& w, const %s& v);" % (fn_name(ct), ct.cname))
    out.append("")
    for ct in types:
        enc = TypeEncoder(ct, ct.index in hot)
        # First pass finds the fields to track, the second writes the function.
        enc.body()
        out += enc.emit()
        out.append("")
    entries = []
    for name, lst, fragment, first in (("Document", doc_globals, False, "EXIDocument"),
                                       ("Fragment", frag_elems, True, "EXIFragment")):
        if lst is None:
            continue
        for _, f, _ in lst:
            # Depth 0 is the root element: nothing nests deeper than the walk allows.
            if f.complex is not None and depth(f.complex) - 1 > MAX_DEPTH:
                raise ValueError("nesting deeper than %d below %s" % (MAX_DEPTH, f.name))
        count = len(lst)
        bits = bits_for(count + 2) if fragment else bits_for(count + 1)
        arg = "frag" if fragment else "doc"
        cname = "%sEXI%s" % (p, name)
        fast = [k for k, (e, f, relaxed) in enumerate(lst)
                if f.name == hot_root and not relaxed and f.complex is not None and f.complex.index in hot]
        assert len(fast) <= 1
        # Every other root element, written for size: the code first where the
        # content follows it (complex types and the refused ones), then the content.
        out.append("EXI_COLD int enc_root_%s(exi::Writer& w, int idx, const struct %s* %s) {" % (cname, cname, arg))
        code_first = [0 if f.abstract or k in fast or (f.complex is None and not relaxed) else 1
                      for k, (e, f, relaxed) in enumerate(lst)]
        out.append("    static const uint8_t kCodeFirst[%d] = {%s};" % (count, ", ".join(str(c) for c in code_first)))
        out.append("    if (kCodeFirst[idx]) w.bits_outline(%d, static_cast<uint32_t>(idx));" % bits)
        out.append("    switch (idx) {")
        for k, (e, f, relaxed) in enumerate(lst):
            if f.abstract or k in fast:
                continue
            n = ident(f.name)
            if relaxed:
                out.append("        case %d: return w.fail(EXI_ERROR_UNSUPPORTED_EVENT);" % k)
            elif f.complex is not None:
                out.append("        case %d: return %s(w, %s->%s);" % (k, fn_name(f.complex), arg, n))
            else:
                out.append("        case %d: return %s;" % (k, value_call(f, "%s->%s" % (arg, n), True, bits, k, False)))
        out.append("        default: return EXI_ERROR_NO_ELEMENT;")
        out.append("    }")
        out.append("}")
        out.append("")
        e = entries
        e.append("int encode_%sExi%s(exi_bitstream_t* stream, const struct %s* %s) {" % (p, name, cname, arg))
        e.append("    if (stream == nullptr || stream->data == nullptr || %s == nullptr) return EXI_ERROR_INVALID_ARGUMENT;" % arg)
        e.append("    const int idx = exi::root_index(%sSchema.%s, %d, reinterpret_cast<const uint8_t*>(%s));" % (
            p, "fragFields" if fragment else "docFields", count, arg))
        e.append("    if (idx < 0) return idx;")
        e.append("    exi::Writer w(stream);")
        e.append("    w.bits(8, 0x80u);  // header: distinguishing bits, no options, version 1")
        e.append("    int rc;")
        for k in fast:
            f = lst[k][1]
            e.append("    if (idx == %d) {" % k)
            e.append("        w.bits(%d, %du);" % (bits, k))
            e.append("        rc = %s(w, %s->%s);" % (fn_name(f.complex), arg, ident(f.name)))
            e.append("    } else {")
            e.append("        rc = enc_root_%s(w, idx, %s);" % (cname, arg))
            e.append("    }")
        if not fast:
            e.append("    rc = enc_root_%s(w, idx, %s);" % (cname, arg))
        if fragment:
            e.append("    if (rc == 0) w.bits(%d, %du);  // ED" % (bits, count + 1))
        e.append("    if (rc == 0) rc = w.result();")
        e.append("    w.sync();")
        e.append("    if (rc != 0) return rc;")
        e.append("    exi::align(stream);")
        e.append("    return EXI_OK;")
        e.append("}")
    out.append("}  // namespace")
    out.append("")
    out += entries
    return out
