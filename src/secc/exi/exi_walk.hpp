// Walk of a filled struct along its grammar, shared by the encoder and the
// XML writer, so that the text form shows content in exactly the order the
// encoder writes it. At each state the first production whose field still has
// a value to write is taken (attributes and elements in event-code order),
// otherwise EE. Content that no production can place is an error.
#ifndef EXI_WALK_HPP
#define EXI_WALK_HPP

#include "exi_errors.hpp"
#include "exi_grammar.hpp"
#include "exi_values.hpp"

namespace exi {

// Sink: code(bits, value), value(field, qname, slot), start(field),
// attribute(field, qname, slot), end(field, hadContent), simple(field, slot)
// (an element of simple type: code 0, the value, code 0).
template <class Sink>
int walk_element(Sink& k, const SchemaDesc& sc, const FieldDesc& f, const uint8_t* slot, int depth);

// Bytes of p[0..n) that are not zero, eight at a time.
inline unsigned nonzero_bytes(const uint8_t* p, unsigned n) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    unsigned count = 0;
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        // The top bit of each byte: set where the byte is not zero.
        count += static_cast<unsigned>(__builtin_popcountll((((w & low7) + low7) | w) & ~low7));
    }
    for (; i < n; ++i) count += p[i] != 0;
    return count;
}

template <class Sink>
int walk_complex(Sink& k, const SchemaDesc& sc, uint16_t typeIndex, const uint8_t* base, uint16_t elemQname,
                 int depth) {
    const ComplexDesc& t = sc.types[typeIndex];
    if (t.fieldCount > kMaxFields) return EXI_ERROR_INVALID_ARGUMENT;
    const FieldDesc* fields = sc.fields + t.firstField;
    // Only mandatory and optional fields (their flags consecutive bytes): a
    // bit per field says it was written. Otherwise the values each field
    // holds and those written so far.
    const bool simple = t.arrayCount == 0;
    uint64_t done[kMaxFields / 64] = {};
    uint16_t have[kMaxFields];
    uint16_t sent[kMaxFields];
    unsigned left = 0;  // values still to write (simple: abstract heads included)
    if (simple) {
        const uint8_t* flags = base + t.flagsAt;
        left = t.oneCount;
        left += nonzero_bytes(flags, t.flagCount);
    } else {
        for (unsigned i = 0; i < t.fieldCount; ++i) {
            const FieldDesc& f = fields[i];
            const unsigned n = field_count(f, base);
            if (f.occurs == kOccursArray && n > f.bound) return EXI_ERROR_ARRAY_BOUNDS;
            have[i] = static_cast<uint16_t>(n);
            sent[i] = 0;
            if (!(f.flags & kFlagAbstract)) left += n;
        }
    }
    const StateDesc* states = sc.states + t.firstState;
    unsigned state = 0;
    for (;;) {
        if (state >= t.stateCount) return EXI_ERROR_INVALID_ARGUMENT;
        const StateDesc& st = states[state];
        const Production* prods = sc.prods + st.first;
        int chosen = -1;
        for (unsigned i = 0; i < st.count; ++i) {
            const Production& p = prods[i];
            if (p.event == Event::Ee) {
                chosen = static_cast<int>(i);
                break;
            }
            if (p.event != Event::At && p.event != Event::Se && p.event != Event::Ch) continue;
            bool pending;
            if (simple) {
                pending = (p.occurs == kOccursOne || base[p.used] != 0) && !((done[p.field >> 6] >> (p.field & 63)) & 1);
            } else {
                pending = sent[p.field] < have[p.field];
            }
            if (pending) {
                chosen = static_cast<int>(i);
                break;
            }
        }
        if (chosen < 0) return EXI_ERROR_CONTENT;
        int rc = k.code(st.bits, static_cast<uint32_t>(chosen));
        if (rc != 0) return rc;
        const Production& p = prods[chosen];
        if (p.event == Event::Ee) {
            if (left == 0) return EXI_OK;
            if (!simple) return EXI_ERROR_CONTENT;
            // Values left: an error unless they all belong to abstract heads.
            for (unsigned i = 0; i < t.fieldCount; ++i) {
                const FieldDesc& g = fields[i];
                if (!(g.flags & kFlagAbstract) && !((done[i >> 6] >> (i & 63)) & 1) &&
                    (g.occurs == kOccursOne || base[g.used] != 0)) {
                    return EXI_ERROR_CONTENT;
                }
            }
            return EXI_OK;
        }
        const FieldDesc& f = fields[p.field];
        const uint8_t* slot;
        if (simple) {
            slot = base + f.offset;
            done[p.field >> 6] |= uint64_t{1} << (p.field & 63);
            --left;
        } else {
            slot = field_slot(f, base, sent[p.field]);
            ++sent[p.field];
            if (!(f.flags & kFlagAbstract)) --left;
        }
        if (p.event == Event::At) {
            rc = k.attribute(f, f.qname, slot);
        } else if (p.event == Event::Ch) {
            rc = k.value(f, elemQname, slot);
        } else {
            rc = walk_element(k, sc, f, slot, depth + 1);
        }
        if (rc != 0) return rc;
        state = p.next;
    }
}

template <class Sink>
int walk_element(Sink& k, const SchemaDesc& sc, const FieldDesc& f, const uint8_t* slot, int depth) {
    if (depth > 24) return EXI_ERROR_DEPTH;
    if (f.flags & kFlagRelaxed) return EXI_ERROR_UNSUPPORTED_EVENT;
    int rc = k.start(f);
    if (rc != 0) return rc;
    if (f.complex) {
        rc = walk_complex(k, sc, f.type, slot, f.qname, depth);
    } else {
        // Simple type grammar: CH (code 0 of 1 bit), the value, then EE (code 0 of 1 bit).
        rc = k.simple(f, slot);
    }
    if (rc != 0) return rc;
    return k.end(f);
}

// Root of a document or fragment: exactly one element is used. The root
// flags are consecutive bytes, looked at eight at a time.
inline int root_index(const FieldDesc* fields, uint16_t count, const uint8_t* root) {
    int found = -1;
    const uint8_t* flags = root + (count != 0 ? fields[0].used : 0);
    for (unsigned at = 0; at < count; at += 8) {
        uint64_t word = 0;
        const unsigned n = count - at < 8 ? count - at : 8;
        if (n == 8) {
            std::memcpy(&word, flags + at, 8);
        } else {
            for (unsigned i = 0; i < n; ++i) word |= flags[at + i];
        }
        if (word == 0) continue;
        for (unsigned i = at; i < at + n; ++i) {
            if (flags[i] != 0) {
                if (found >= 0 || (fields[i].flags & kFlagAbstract)) return EXI_ERROR_NO_ELEMENT;
                found = static_cast<int>(i);
            }
        }
    }
    return found < 0 ? EXI_ERROR_NO_ELEMENT : found;
}

}  // namespace exi

#endif
