"""Schema-informed EXI grammars of complex types (W3C EXI 1.0 section 8.5.4).

Built as in the standard: attribute uses sorted by qname, then the particle
grammar of the content (element terms with their substitution groups sorted
by qname, sequences, choices, wildcards, occurrence ranges), concatenated by
epsilon productions that are eliminated afterwards. Event codes follow
8.5.4.3: AT(qname) sorted, then SE productions in schema order, then the
wildcards, then EE, then CH.
"""
from xsd import UNBOUNDED

# A repeated group with more occurrences than this becomes a loop, as does an
# element whose schema maximum exceeds its array bound: every state of such a
# repetition offers the same productions, the array bound is checked at run
# time, and the exact state after the schema maximum is never reached.
GROUP_CHAIN_MAX = 8


class _NFA:
    def __init__(self):
        self.edges = []

    def new(self):
        self.edges.append([])
        return len(self.edges) - 1


def build(model, c):
    fidx = {}
    for i, f in enumerate(c.fields):
        if f.kind == "element":
            fidx[f.qname] = i
        elif f.kind == "attribute":
            fidx[("@",) + tuple(f.qname)] = i
    nfa = _NFA()
    mixed_states = []

    def term(p):
        if p.kind == "element":
            s, e = nfa.new(), nfa.new()
            # Abstract heads take part too: the golden vectors' event codes
            # count them (as the reference codec does).
            alts = model.alternatives(p.element)
            for a in sorted(alts, key=lambda a: a.name.sort_key()):
                nfa.edges[s].append((("SE", fidx[a.name]), e))
            return s, e
        if p.kind == "any":
            s, e = nfa.new(), nfa.new()
            nfa.edges[s].append((("SEANY", -1), e))
            return s, e
        if p.kind == "sequence":
            s = nfa.new()
            cur = s
            for ch in p.children:
                cs, ce = occ(ch)
                nfa.edges[cur].append((None, cs))
                cur = ce
            return s, cur
        if p.kind == "choice":
            s, e = nfa.new(), nfa.new()
            for ch in p.children:
                cs, ce = occ(ch)
                nfa.edges[s].append((None, cs))
                nfa.edges[ce].append((None, e))
            return s, e
        raise ValueError(p.kind)

    def occ(p):
        mn, mx = p.min, p.max
        if mx == UNBOUNDED:
            loop = True
        elif p.kind == "element":
            f = c.fields[fidx[p.element.name]] if p.element.name in fidx else None
            loop = f is not None and f.occurs == "array" and mx > f.bound
        else:
            loop = mx > GROUP_CHAIN_MAX
        s = nfa.new()
        cur = s
        for _ in range(mn):
            ts, te = term(p)
            nfa.edges[cur].append((None, ts))
            cur = te
        exit_ = nfa.new()
        if loop:
            ts, te = term(p)
            nfa.edges[cur].append((None, ts))
            nfa.edges[ts].append((None, exit_))
            nfa.edges[te].append((None, ts))
        else:
            for _ in range(mx - mn):
                ts, te = term(p)
                nfa.edges[cur].append((None, ts))
                nfa.edges[ts].append((None, exit_))
                cur = te
            nfa.edges[cur].append((None, exit_))
        return s, exit_

    first = nfa.new()
    cur = first
    start_states = [first]
    for i, f in enumerate(c.fields):
        if f.kind != "attribute":
            continue
        nxt = nfa.new()
        nfa.edges[cur].append((("AT", i), nxt))
        if f.occurs == "optional":
            nfa.edges[cur].append((None, nxt))
        cur = nxt
        start_states.append(cur)
    start_states.pop()  # the state after the last attribute begins the content
    content_first = len(nfa.edges)
    content = [i for i, f in enumerate(c.fields) if f.kind == "content"]
    if content:
        cs, ce = nfa.new(), nfa.new()
        nfa.edges[cur].append((None, cs))
        nfa.edges[cs].append((("CH", content[0]), ce))
        nfa.edges[ce].append((("EE", -1), -1))
    elif c.particle is not None:
        ps, pe = occ(c.particle)
        nfa.edges[cur].append((None, ps))
        nfa.edges[pe].append((("EE", -1), -1))
    else:
        nfa.edges[cur].append((("EE", -1), -1))
    if c.mixed:
        for s in range(content_first, len(nfa.edges)):
            nfa.edges[s].append((("CHMIX", -1), s))
        if not start_states or cur not in start_states:
            nfa.edges[cur].append((("CHMIX", -1), cur))

    def closure(s, seen, out):
        for t, tgt in nfa.edges[s]:
            if t is None:
                if tgt not in seen:
                    seen.add(tgt)
                    closure(tgt, seen, out)
            else:
                out.append((t, tgt))

    def prods_of(s):
        out = []
        closure(s, {s}, out)
        uniq, seen_t = [], {}
        for t, tgt in out:
            if t in seen_t:
                if t[0] == "CHMIX" or seen_t[t] == tgt:
                    continue
                # Deterministic content models (XML Schema's unique particle
                # attribution) never give one terminal two targets, except via
                # nullable loops that reach the same continuation.
                if _same_future(seen_t[t], tgt):
                    continue
                raise ValueError("non-deterministic grammar in %s at %s" % (c.cname, t))
            seen_t[t] = tgt
            uniq.append((t, tgt))

        def order(item):
            (ev, fi), _ = item
            if ev == "AT":
                return (0, c.fields[fi].qname.sort_key())
            if ev == "SE":
                return (1, ())
            if ev == "SEANY":
                return (2, ())
            if ev == "EE":
                return (3, ())
            return (4, ())
        return sorted(uniq, key=order)  # stable: SE keep schema order


    def _same_future(a, b):
        return prods_sig(a) == prods_sig(b)

    def prods_sig(s, depth=0):
        if depth > 50:
            return ()
        out = []
        closure(s, {s}, out)
        return tuple(t for t, _ in out)

    # Reachable states, renumbered; state 0 is the first state.
    index = {first: 0}
    order_list = [first]
    states = []
    i = 0
    while i < len(order_list):
        s = order_list[i]
        i += 1
        pl = prods_of(s)
        for t, tgt in pl:
            if tgt != -1 and tgt not in index:
                index[tgt] = len(order_list)
                order_list.append(tgt)
        states.append(pl)
    out = []
    from model import State
    for n, s in enumerate(order_list):
        st = State()
        st.first = n == 0
        st.start = s in start_states
        st.prods = [(t[0], t[1], index[tgt] if tgt != -1 else -1) for t, tgt in states[n]]
        out.append(st)
    c.states = minimize(out)


def minimize(states):
    """Merges states with equal productions (copies of one particle grammar)."""
    cls = [0] * len(states)
    # Initial partition by the shape of the productions and the flags.
    def shape(i):
        s = states[i]
        return (s.first, s.start, tuple((e, f) for e, f, _ in s.prods))
    keys = {}
    for i in range(len(states)):
        cls[i] = keys.setdefault(shape(i), len(keys))
    while True:
        keys = {}
        new = [0] * len(states)
        for i in range(len(states)):
            sig = (cls[i], tuple(cls[n] if n != -1 else -1 for _, _, n in states[i].prods))
            new[i] = keys.setdefault(sig, len(keys))
        if len(set(new)) == len(set(cls)):
            cls = new
            break
        cls = new
    # Renumber in order of first appearance so that state 0 stays first.
    remap = {}
    for i in range(len(states)):
        remap.setdefault(cls[i], len(remap))
    out = [None] * len(remap)
    for i, s in enumerate(states):
        k = remap[cls[i]]
        if out[k] is None:
            s.prods = [(e, f, remap[cls[n]] if n != -1 else -1) for e, f, n in s.prods]
            out[k] = s
    return out
