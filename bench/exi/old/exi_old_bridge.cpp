// Plain interface to the former codec, built in the namespace EXI_OLD_NS (exi_<commit>).
#include "exi_old.hpp"

#include "exi_old_prelude.hpp"

#ifndef EXI_OLD_NS
// Used when the build passes no name; the former codec's own sources have to sit in this same
// namespace for the o:: names below to resolve.
#define EXI_OLD_NS exi_989c0a5
#endif

namespace EXI_OLD_NS {
#include "exi_codec.hpp"
}

namespace exi_old {

namespace o = EXI_OLD_NS;

// Lets a caller that sees no document type allocate a raw buffer of the right size for decode and
// encode.
size_t doc_size(Schema schema) {
    switch (schema) {
        case kAppHand: return sizeof(o::appHandEXIDocument);
        case kDin: return sizeof(o::dinEXIDocument);
        case kIso1: return sizeof(o::iso1EXIDocument);
    }
    return 0;
}

// The cast of doc is unchecked, so the buffer must have at least doc_size(schema) bytes for this
// same schema.
int decode(Schema schema, const uint8_t* data, size_t size, void* doc, size_t* consumed) {
    o::exi_bitstream_t s;
    // The same stream type also serves writing, so init wants a mutable pointer and const is cast
    // away.
    o::exi_bitstream_init(&s, const_cast<uint8_t*>(data), size, 0);
    int rc = -1;
    switch (schema) {
        case kAppHand: rc = o::decode_appHandExiDocument(&s, static_cast<o::appHandEXIDocument*>(doc)); break;
        case kDin: rc = o::decode_dinExiDocument(&s, static_cast<o::dinEXIDocument*>(doc)); break;
        case kIso1: rc = o::decode_iso1ExiDocument(&s, static_cast<o::iso1EXIDocument*>(doc)); break;
    }
    *consumed = s.pos;
    return rc;
}

int encode(Schema schema, const void* doc, uint8_t* out, size_t cap, size_t* len) {
    o::exi_bitstream_t s;
    o::exi_bitstream_init(&s, out, cap, 0);
    // Stays -1, a failure to callers testing for non-zero, if schema matches no case.
    int rc = -1;
    switch (schema) {
        case kAppHand: rc = o::encode_appHandExiDocument(&s, static_cast<const o::appHandEXIDocument*>(doc)); break;
        case kDin: rc = o::encode_dinExiDocument(&s, static_cast<const o::dinEXIDocument*>(doc)); break;
        case kIso1: rc = o::encode_iso1ExiDocument(&s, static_cast<const o::iso1EXIDocument*>(doc)); break;
    }
    *len = s.pos;
    return rc;
}

}  // namespace exi_old
