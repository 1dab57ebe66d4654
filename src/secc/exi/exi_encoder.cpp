// Generic schema-informed EXI encoder driven by the generated grammar tables.
// Strings are always written as literals (no string-table hits): valid EXI,
// and the form other V2G codecs write.
#include "exi_walk.hpp"

namespace exi {

namespace {

struct BitSink {
    exi_bitstream_t* s;
    const SchemaDesc& sc;

    int code(unsigned bits, uint32_t v) { return write_bits(s, bits, v); }
    int start(const FieldDesc&) { return EXI_OK; }
    int end(const FieldDesc&) { return EXI_OK; }
    int attribute(const FieldDesc& f, uint16_t qname, const uint8_t* slot) { return value(f, qname, slot); }

    int value(const FieldDesc& f, uint16_t, const uint8_t* slot) {
        const ValueDesc& v = sc.values[f.type];
        int rc;
        switch (v.kind) {
            case ValueKind::Bool: {
                int64_t b = load_signed(v.ctype, slot);
                if (b != 0 && b != 1) return EXI_ERROR_BAD_BOOLEAN;
                return write_bits(s, 1, static_cast<uint32_t>(b));
            }
            case ValueKind::Enum: {
                int64_t e = load_signed(CType::Int, slot);
                if (e < 0 || e >= v.enumCount) return EXI_ERROR_ENUM_RANGE;
                return write_bits(s, v.nbits, static_cast<uint32_t>(e));
            }
            case ValueKind::NBit: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                return write_bits(s, v.nbits, static_cast<uint32_t>(x - v.min));
            }
            case ValueKind::Unsigned: {
                uint64_t u = load_unsigned(v.ctype, slot);
                if (u > v.umax || (v.min > 0 && u < static_cast<uint64_t>(v.min))) return EXI_ERROR_INTEGER_RANGE;
                return write_unsigned(s, u);
            }
            case ValueKind::Integer: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                if ((rc = write_bits(s, 1, x < 0 ? 1 : 0)) != 0) return rc;
                return write_unsigned(s, x < 0 ? static_cast<uint64_t>(-(x + 1)) : static_cast<uint64_t>(x));
            }
            case ValueKind::String: {
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_STRING_TOO_LONG;
                const char* text = reinterpret_cast<const char*>(slot);
                size_t chars = 0;
                uint32_t cp = 0;
                for (size_t i = 0; i < len; ++chars) {
                    if (!utf8_next(text, len, &i, &cp)) return EXI_ERROR_BAD_CHARACTER;
                }
                if (chars > f.maxChars) return EXI_ERROR_STRING_TOO_LONG;
                if ((rc = write_unsigned(s, chars + 2)) != 0) return rc;  // literal: length + 2
                for (size_t i = 0; i < len;) {
                    utf8_next(text, len, &i, &cp);
                    if ((rc = write_unsigned(s, cp)) != 0) return rc;
                }
                return EXI_OK;
            }
            case ValueKind::BigInteger: {
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_INTEGER_RANGE;
                if (len > 0 && slot[0] == 0) return EXI_ERROR_INTEGER_RANGE;  // leading zero byte
                return write_big_integer(s, slot, len, slot[f.lenOffset + 2] != 0);
            }
            case ValueKind::Hex:
            case ValueKind::Base64: {
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_BINARY_TOO_LONG;
                if ((rc = write_unsigned(s, len)) != 0) return rc;
                uint16_t i = 0;
                // Four bytes per step while the buffer has room for the fast path.
                for (; i + 4 <= len && s->pos <= s->size && s->size - s->pos >= 8; i += 4) {
                    write_bits(s, 32, static_cast<uint32_t>(slot[i]) << 24 | static_cast<uint32_t>(slot[i + 1]) << 16 |
                                          static_cast<uint32_t>(slot[i + 2]) << 8 | slot[i + 3]);
                }
                for (; i < len; ++i) {
                    if ((rc = write_bits(s, 8, slot[i])) != 0) return rc;
                }
                return EXI_OK;
            }
        }
        return EXI_ERROR_INVALID_ARGUMENT;
    }
};

int encode_root(exi_bitstream_t* s, const SchemaDesc& sc, const FieldDesc* fields, uint16_t count, uint8_t bits,
                const uint8_t* root, bool fragment) {
    if (s == nullptr || s->data == nullptr || root == nullptr) return EXI_ERROR_INVALID_ARGUMENT;
    int idx = root_index(fields, count, root);
    if (idx < 0) return idx;
    BitSink k{s, sc};
    int rc = write_bits(s, 8, 0x80);  // header: distinguishing bits, no options, version 1
    if (rc == 0) rc = write_bits(s, bits, static_cast<uint32_t>(idx));
    if (rc == 0) rc = walk_element(k, sc, fields[idx], root + fields[idx].offset, 0);
    if (rc == 0 && fragment) rc = write_bits(s, bits, count + 1u);  // ED
    if (rc != 0) return rc;
    align(s);
    return EXI_OK;
}

}  // namespace

int encode_document(exi_bitstream_t* s, const SchemaDesc& schema, const void* doc) {
    return encode_root(s, schema, schema.docFields, schema.docCount, schema.docBits,
                       static_cast<const uint8_t*>(doc), false);
}

int encode_fragment(exi_bitstream_t* s, const SchemaDesc& schema, const void* frag) {
    return encode_root(s, schema, schema.fragFields, schema.fragCount, schema.fragBits,
                       static_cast<const uint8_t*>(frag), true);
}

}  // namespace exi
