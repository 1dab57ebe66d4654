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
// attribute(field, qname, slot), end(field, hadContent).
template <class Sink>
int walk_element(Sink& k, const SchemaDesc& sc, const FieldDesc& f, const uint8_t* slot, int depth);

template <class Sink>
int walk_complex(Sink& k, const SchemaDesc& sc, uint16_t typeIndex, const uint8_t* base, uint16_t elemQname,
                 int depth) {
    const ComplexDesc& t = sc.types[typeIndex];
    if (t.fieldCount > kMaxFields) return EXI_ERROR_INVALID_ARGUMENT;
    uint16_t sent[kMaxFields] = {};
    for (unsigned i = 0; i < t.fieldCount; ++i) {
        const FieldDesc& f = sc.fields[t.firstField + i];
        if (f.occurs == kOccursArray && load_u16(base + f.used) > f.bound) return EXI_ERROR_ARRAY_BOUNDS;
    }
    unsigned state = 0;
    for (;;) {
        if (state >= t.stateCount) return EXI_ERROR_INVALID_ARGUMENT;
        const StateDesc& st = sc.states[t.firstState + state];
        int chosen = -1;
        for (unsigned i = 0; i < st.count && chosen < 0; ++i) {
            const Production& p = sc.prods[st.first + i];
            if (p.event == Event::Ee) {
                chosen = static_cast<int>(i);
            } else if (p.event == Event::At || p.event == Event::Se || p.event == Event::Ch) {
                const FieldDesc& f = sc.fields[t.firstField + p.field];
                if (sent[p.field] < field_count(f, base)) chosen = static_cast<int>(i);
            }
        }
        if (chosen < 0) return EXI_ERROR_CONTENT;
        int rc = k.code(st.bits, static_cast<uint32_t>(chosen));
        if (rc != 0) return rc;
        const Production& p = sc.prods[st.first + chosen];
        if (p.event == Event::Ee) {
            for (unsigned i = 0; i < t.fieldCount; ++i) {
                const FieldDesc& f = sc.fields[t.firstField + i];
                if (!(f.flags & kFlagAbstract) && sent[i] < field_count(f, base)) return EXI_ERROR_CONTENT;
            }
            return EXI_OK;
        }
        const FieldDesc& f = sc.fields[t.firstField + p.field];
        const uint8_t* slot = field_slot(f, base, sent[p.field]);
        ++sent[p.field];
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
        // Simple type grammar: CH (code 0 of 1 bit), then EE (code 0 of 1 bit).
        if ((rc = k.code(1, 0)) == 0 && (rc = k.value(f, f.qname, slot)) == 0) rc = k.code(1, 0);
    }
    if (rc != 0) return rc;
    return k.end(f);
}

// Root of a document or fragment: exactly one element is used.
inline int root_index(const FieldDesc* fields, uint16_t count, const uint8_t* root) {
    int found = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (root[fields[i].used] != 0) {
            if (found >= 0 || (fields[i].flags & kFlagAbstract)) return EXI_ERROR_NO_ELEMENT;
            found = static_cast<int>(i);
        }
    }
    return found < 0 ? EXI_ERROR_NO_ELEMENT : found;
}

}  // namespace exi

#endif
