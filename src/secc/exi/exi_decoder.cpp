// Generic schema-informed EXI decoder driven by the generated grammar tables.
#include <cstring>
#include <string>
#include <vector>

#include "exi_decode.hpp"
#include "exi_errors.hpp"
#include "exi_grammar.hpp"
#include "exi_values.hpp"

namespace exi {

namespace {
// Decodes a stream by walking grammar tables: decode_document and decode_fragment lead through
// decode_root to decode_stream, which checks the header byte and runs read_root on a Reader. From
// there read_element and read_complex call each other down the element tree, and read_value stores
// each value at the offset its field gives. While this runs the position lives in the Reader, so
// the stream struct is current only after to_stream. A nonzero code ends the walk at once, and
// decode_stream then repeats it on a cleared record. The Reader methods and the outline functions
// also serve decoders that don't use the tables.
unsigned bits_for(size_t n) {
    // The smallest b with 2^b >= n: 0 and 1 give 0 bits, 5 gives 3.
    unsigned b = 0;
    while ((static_cast<size_t>(1) << b) < n) ++b;
    return b;
}

// Works on the stream itself and must run before a Reader is built, because the Reader takes its
// start position from the stream.
int read_header(exi_bitstream_t* s) {
    uint32_t b = 0;
    int rc = read_bits(s, 8, &b);
    if (rc != 0) return rc;
    // Distinguishing bits 10, no options, format version 1.
    return b == 0x80 ? EXI_OK : EXI_ERROR_BAD_HEADER;
}
}  // namespace

// Takes over after an octet with its high bit set. Groups of seven bits come lowest first: for AC
// 02, first is 44, the next group adds 2 << 7 = 256, and the value is 300.
int Reader::read_uns_rest(uint64_t first, uint64_t* v) {
    uint64_t out = first;
    uint32_t octet = 0;
    // Bits 0 to 6 are already in first. The tenth group comes at shift 63; an eleventh is refused
    // even if it is zero.
    for (unsigned shift = 7;; shift += 7) {
        const int rc = read(8, &octet);
        if (rc != 0) return rc;
        const uint64_t part = octet & 0x7Fu;
        // A 64-bit value takes at most ten groups; the tenth holds one bit.
        if (shift > 63 || (shift == 63 && part > 1)) return EXI_ERROR_INTEGER_RANGE;
        out |= part << shift;
        if ((octet & 0x80u) == 0) break;
    }
    *v = out;
    return EXI_OK;
}

// The one success is index 0 where eeFirst is set. With 6 productions in 3 bits, index 0 is then
// EE, 1 to 5 are known but unsupported, and 6 and 7 are unknown.
int Reader::second(unsigned second, unsigned secondBits, bool eeFirst) {
    uint32_t idx = 0;
    const int rc = read(secondBits, &idx);
    if (rc != 0) return rc;
    if (idx >= second) return EXI_ERROR_UNKNOWN_EVENT;
    if (eeFirst && idx == 0) return EXI_OK;
    return EXI_ERROR_UNSUPPORTED_EVENT;
}

// The leading number selects the form: 0 is a hit among the strings of this qname, 1 a hit among
// all strings, and n >= 2 a literal of n - 2 characters. The length is written only on success,
// while a failing literal may already have put characters into out.
int Reader::string(uint16_t qname, char* out, uint16_t* lenOut, uint32_t capacity, uint32_t maxChars) {
    uint64_t n = 0;
    int rc = read_uns(&n);
    if (rc != 0) return rc;
    size_t len = 0;
    if (n < 2) {
        const StringTable::Entry* hit = nullptr;
        uint32_t idx = 0;
        if (n == 0) {
            // The index width depends on how many strings of this qname were seen so far. With
            // none, no bits are read, the index is 0 and the lookup finds nothing.
            const size_t count = m_table.local_count(qname);
            if ((rc = read(bits_for(count), &idx)) != 0) return rc;
            hit = m_table.local(qname, idx);
        } else {
            const size_t count = m_table.entries.size();
            if ((rc = read(bits_for(count), &idx)) != 0) return rc;
            // The width rounds up, so an index can point past the table: 5 entries take 3 bits,
            // and 5 to 7 name no entry.
            if (idx < count) hit = &m_table.entries[idx];
        }
        if (hit == nullptr) return EXI_ERROR_STRING_TABLE;
        const char* value = m_table.text.data() + hit->at;
        size_t chars = 0;
        // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a
        // two-byte character counts once. maxChars limits characters, capacity limits bytes.
        for (size_t i = 0; i < hit->size; ++i) chars += (static_cast<uint8_t>(value[i]) & 0xC0) != 0x80;
        // A hit needs both checks, since the string may have been added through another field with
        // larger limits.
        if (hit->size > capacity || chars > maxChars) return EXI_ERROR_STRING_TOO_LONG;
        std::memcpy(out, value, hit->size);
        len = hit->size;
    } else {
        const uint64_t chars = n - 2;
        if (chars > maxChars) return EXI_ERROR_STRING_TOO_LONG;
        for (uint64_t i = 0; i < chars; ++i) {
            uint64_t cp = 0;
            if ((rc = read_uns(&cp)) != 0) return rc;
            // The range test must come before the cast, which would otherwise cut a large number
            // down to a valid looking character.
            if (cp > 0x10FFFF || !utf8_append(static_cast<uint32_t>(cp), out, capacity, &len)) {
                return EXI_ERROR_BAD_CHARACTER;
            }
            // A length above capacity after the append marks a string that doesn't fit, as opposed
            // to a bad character.
            if (len > capacity) return EXI_ERROR_STRING_TOO_LONG;
        }
        // Added only once the literal is complete, and never when empty. Later hits are found by
        // their order of addition, so a change here would shift their indexes.
        if (chars > 0) m_table.add(qname, out, len);
    }
    *lenOut = static_cast<uint16_t>(len);
    return EXI_OK;
}

// The octet count is checked against capacity before the first byte is stored.
int Reader::binary(uint8_t* out, uint16_t* len, uint32_t capacity) {
    uint64_t u = 0;
    int rc = read_uns(&u);
    if (rc != 0) return rc;
    if (u > capacity) return EXI_ERROR_BINARY_TOO_LONG;
    uint64_t i = 0;
    uint32_t raw = 0;
    // Four bytes per step while eight bytes of input remain.
    for (; i + 4 <= u && eight_bytes_left(); i += 4) {
        // Can't fail, so the result is not checked: with eight bytes left, 32 bits from any bit
        // offset lie within the stream.
        read(32, &raw);
        out[i] = static_cast<uint8_t>(raw >> 24);
        out[i + 1] = static_cast<uint8_t>(raw >> 16);
        out[i + 2] = static_cast<uint8_t>(raw >> 8);
        out[i + 3] = static_cast<uint8_t>(raw);
    }
    // Takes the last one to three bytes, and also longer runs near the end of the input, where
    // each read can fail.
    for (; i < u; ++i) {
        if ((rc = read(8, &raw)) != 0) return rc;
        out[i] = static_cast<uint8_t>(raw);
    }
    *len = static_cast<uint16_t>(u);
    return EXI_OK;
}

// The helper works on the stream struct, so the position is handed over before the call and taken
// back after it, on failure too. Without the second step the next read would see the same bits
// again.
int Reader::big_integer(uint8_t* mag, uint16_t* len, uint8_t* negative, uint32_t capacity) {
    to_stream();
    const int rc = read_big_integer(m_s, mag, capacity, len, negative);
    from_stream();
    return rc;
}

// An empty element sets only the length to 0; the bytes in out stay as they were.
int elem_string(Reader& r, uint16_t qname, char* out, uint16_t* len, uint32_t capacity, uint32_t maxChars) {
    return elem_long(r, [&] { return r.string(qname, out, len, capacity, maxChars); }, [&] { *len = 0; });
}
int elem_binary(Reader& r, uint8_t* out, uint16_t* len, uint32_t capacity) {
    return elem_long(r, [&] { return r.binary(out, len, capacity); }, [&] { *len = 0; });
}
// Clearing resets the sign as well, so that an empty element doesn't keep the sign of an earlier
// value.
int elem_bigint(Reader& r, uint8_t* mag, uint16_t* len, uint8_t* negative, uint32_t capacity) {
    return elem_long(r, [&] { return r.big_integer(mag, len, negative, capacity); }, [&] {
        *len = 0;
        *negative = 0;
    });
}

int Reader::read_outline(unsigned n, uint32_t* v) { return read(n, v); }

namespace outline {
namespace {
// A member of an integer or enumeration type, as the inline reads store it.
class Member {
public:
    Member(void* at, unsigned size) : m_at(at), m_size(size) {}
    // Stores the low bytes of v that fit the member; a size other than 1, 2 or 4 writes all eight.
    // The callers check the range first, so no value bits are lost.
    Member& operator=(uint64_t v) {
        switch (m_size) {
            case 1: put(static_cast<uint8_t>(v)); break;
            case 2: put(static_cast<uint16_t>(v)); break;
            case 4: put(static_cast<uint32_t>(v)); break;
            default: put(v); break;
        }
        return *this;
    }
    // The conversion keeps the two's complement bits: -1 in a two-byte member is stored as FFFF
    // and reads back as -1.
    Member& operator=(int64_t v) { return *this = static_cast<uint64_t>(v); }

private:
    // memcpy avoids writing through a pointer to U, which need not be the member's real type.
    template <class U>
    void put(U v) { std::memcpy(m_at, &v, sizeof v); }
    void* m_at;
    unsigned m_size;
};

// Runs read(&value) on a 64-bit value of type W and stores it in the member where it succeeds.
template <class W, class F>
int into(Member m, F read) {
    // A failed read leaves the member as it was. The Member is passed by value, but its copy
    // points at the same bytes.
    W value = 0;
    const int rc = read(&value);
    if (rc == 0) m = value;
    return rc;
}
}  // namespace

int long_bool(Reader& r, void* out, unsigned size) {
    Member m(out, size);
    // The clearing value is spelled uint64_t{0} because a plain 0 would match both assignment
    // operators equally well.
    return elem_long(r, [&] { return into<uint64_t>(m, [&](uint64_t* v) { return exi::get_bool(r, v); }); },
                     [&] { m = uint64_t{0}; });
}
int long_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits) {
    Member m(out, size);
    return elem_long(r, [&] { return into<uint64_t>(m, [&](uint64_t* v) { return exi::get_enum(r, v, count, nbits); }); },
                     [&] { m = uint64_t{0}; });
}
int long_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits) {
    Member m(out, size);
    return elem_long(
        r, [&] { return into<int64_t>(m, [&](int64_t* v) { return exi::get_nbit(r, v, min, max, nbits); }); },
        [&] { m = uint64_t{0}; });
}
int long_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax) {
    Member m(out, size);
    return elem_long(r, [&] { return into<uint64_t>(m, [&](uint64_t* v) { return exi::get_uns(r, v, min, umax); }); },
                     [&] { m = uint64_t{0}; });
}
int long_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max) {
    Member m(out, size);
    return elem_long(r, [&] { return into<int64_t>(m, [&](int64_t* v) { return exi::get_int(r, v, min, max); }); },
                     [&] { m = uint64_t{0}; });
}

// The whole reads: the inline form on a 64-bit value, stored where it succeeds
// (these forms write the member only as their last step).
int get_bool(Reader& r, void* out, unsigned size) {
    // The exi:: prefix selects the inline template, as this namespace has functions of the same
    // name.
    return into<uint64_t>(Member(out, size), [&](uint64_t* v) { return exi::get_bool(r, v); });
}
int get_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits) {
    return into<uint64_t>(Member(out, size), [&](uint64_t* v) { return exi::get_enum(r, v, count, nbits); });
}
int get_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits) {
    return into<int64_t>(Member(out, size), [&](int64_t* v) { return exi::get_nbit(r, v, min, max, nbits); });
}
int get_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax) {
    return into<uint64_t>(Member(out, size), [&](uint64_t* v) { return exi::get_uns(r, v, min, umax); });
}
int get_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max) {
    return into<int64_t>(Member(out, size), [&](int64_t* v) { return exi::get_int(r, v, min, max); });
}

// The whole elements: short form or long form, as inline.
template <class W>
int after_short(int s, W v, Member m) {
    // s is 1 with a value, or an error code. The sign test relies on error codes being negative.
    if (s > 0) m = v;
    return s < 0 ? s : EXI_OK;
}
int elem_bool(Reader& r, void* out, unsigned size) {
    uint64_t v = 0;
    const int s = short_bool(r, &v);
    // A result of 0 means the position was put back, so the long form starts again at the same
    // bit.
    return s != 0 ? after_short(s, v, Member(out, size)) : long_bool(r, out, size);
}
int elem_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits) {
    uint64_t v = 0;
    const int s = short_enum(r, count, nbits, &v);
    return s != 0 ? after_short(s, v, Member(out, size)) : long_enum(r, out, size, count, nbits);
}
int elem_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits) {
    int64_t v = 0;
    const int s = short_nbit(r, min, max, nbits, &v);
    return s != 0 ? after_short(s, v, Member(out, size)) : long_nbit(r, out, size, min, max, nbits);
}
int elem_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax) {
    uint64_t v = 0;
    const int s = short_uns(r, min, umax, &v);
    return s != 0 ? after_short(s, v, Member(out, size)) : long_uns(r, out, size, min, umax);
}
int elem_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max) {
    int64_t v = 0;
    const int s = short_int(r, min, max, &v);
    return s != 0 ? after_short(s, v, Member(out, size)) : long_int(r, out, size, min, max);
}
}  // namespace outline

int decode_stream(exi_bitstream_t* s, void* root, size_t size, int (*read_root)(Reader&, void*, const void*),
                  const void* ctx) {
    // A null data pointer is accepted when the size is 0.
    if (s == nullptr || (s->data == nullptr && s->size != 0) || root == nullptr) return EXI_ERROR_INVALID_ARGUMENT;
    // Copied before the header is read, so that the second pass can start from the very beginning.
    const exi_bitstream_t start = *s;
    int rc = read_header(s);
    if (rc == 0) {
        Reader r(s);
        rc = read_root(r, root, ctx);
        // Only failure is handled here: a read_root that succeeds must bring the stream up to date
        // itself.
        if (rc != 0) r.to_stream();
    }
    if (rc == 0) return EXI_OK;
    // The first pass ran without clearing the record, so old contents may be mixed with new.
    // Zeroing and decoding again leaves just what the stream gave before the failure.
    std::memset(root, 0, size);
    *s = start;
    rc = read_header(s);
    if (rc != 0) return rc;
    // A new Reader also means an empty string table. Strings kept from the first pass would change
    // index widths and hits.
    Reader r(s);
    rc = read_root(r, root, ctx);
    if (rc != 0) r.to_stream();
    return rc;
}

namespace {

// Deeper than any of the V2G schema sets nests (xmldsig inside a message).
constexpr int kMaxDepth = 24;


// The reader and the schema the tables come from.
struct Decoder {
    Reader& r;
    const SchemaDesc& sc;
    // Number of elements open at the moment, kept by read_element.
    int depth = 0;

    Decoder(Reader& reader, const SchemaDesc& schema) : r(reader), sc(schema) {}
    int read_uns(uint64_t* v) { return r.read_uns(v); }
};

int read_n(Decoder& d, unsigned bits, uint32_t* v) { return d.r.read(bits, v); }

// lenOffset counts from the slot, not from the record, so each array item has its own length. It
// is stored only on success.
int read_string(Decoder& d, uint16_t qname, uint8_t* slot, const FieldDesc& f) {
    uint16_t len = 0;
    const int rc = d.r.string(qname, reinterpret_cast<char*>(slot), &len, f.capacity, f.maxChars);
    if (rc != 0) return rc;
    store_u16(slot + f.lenOffset, len);
    return EXI_OK;
}

// The qname is passed apart from the field because character content counts under the qname of its
// element, while attributes and simple elements use that of the field.
int read_value(Decoder& d, const FieldDesc& f, uint16_t qname, uint8_t* slot) {
    const ValueDesc& v = d.sc.values[f.type];
    uint32_t raw = 0;
    uint64_t u = 0;
    int rc;
    switch (v.kind) {
        case ValueKind::Bool:
            if ((rc = read_n(d, 1, &raw)) != 0) return rc;
            store_signed(v.ctype, slot, raw);
            return EXI_OK;
        case ValueKind::Enum:
            if ((rc = read_n(d, v.nbits, &raw)) != 0) return rc;
            if (raw >= v.enumCount) return EXI_ERROR_ENUM_RANGE;
            // Enumerations are stored as a C int, whatever ctype the table holds.
            store_signed(CType::Int, slot, raw);
            return EXI_OK;
        case ValueKind::NBit: {
            if ((rc = read_n(d, v.nbits, &raw)) != 0) return rc;
            // The stream holds the distance from min. With min 1, max 5 and 3 bits, raw 2 gives 3,
            // while raw 6 gives 7 and is refused.
            int64_t value = v.min + static_cast<int64_t>(raw);
            if (value > v.max) return EXI_ERROR_INTEGER_RANGE;
            store_signed(v.ctype, slot, value);
            return EXI_OK;
        }
        case ValueKind::Unsigned:
            if ((rc = d.read_uns(&u)) != 0) return rc;
            // min is tested for being positive first: a negative min cast to unsigned would be
            // huge and refuse nearly every value.
            if (u > v.umax || (v.min > 0 && u < static_cast<uint64_t>(v.min))) return EXI_ERROR_INTEGER_RANGE;
            store_unsigned(v.ctype, slot, u);
            return EXI_OK;
        case ValueKind::Integer: {
            if ((rc = read_n(d, 1, &raw)) != 0) return rc;
            if ((rc = d.read_uns(&u)) != 0) return rc;
            // Negative values carry magnitude - 1.
            if (u > static_cast<uint64_t>(INT64_MAX)) return EXI_ERROR_INTEGER_RANGE;
            // Sign 1 with magnitude 4 gives -5. Negating before subtracting 1 lets INT64_MAX reach
            // INT64_MIN without overflow.
            int64_t value = raw ? -static_cast<int64_t>(u) - 1 : static_cast<int64_t>(u);
            if (value < v.min || value > v.max) return EXI_ERROR_INTEGER_RANGE;
            store_signed(v.ctype, slot, value);
            return EXI_OK;
        }
        case ValueKind::String:
            return read_string(d, qname, slot, f);
        case ValueKind::BigInteger: {
            uint16_t len = 0;
            // The sign byte sits directly behind the 16-bit length, hence the + 2.
            rc = d.r.big_integer(slot, &len, slot + f.lenOffset + 2, f.capacity);
            if (rc != 0) return rc;
            store_u16(slot + f.lenOffset, len);
            return EXI_OK;
        }
        case ValueKind::Hex:
        case ValueKind::Base64: {
            uint16_t len = 0;
            if ((rc = d.r.binary(slot, &len, f.capacity)) != 0) return rc;
            store_u16(slot + f.lenOffset, len);
            return EXI_OK;
        }
    }
    // Reached only if the table holds a kind that the switch doesn't know.
    return EXI_ERROR_INVALID_ARGUMENT;
}

// Clears a few bytes (presence flags) without a call for the common sizes.
inline void clear_bytes(uint8_t* p, size_t n) {
    // Sizes from 4 to 16 use two fixed writes that may overlap: for n = 11 they cover bytes 0 to 7
    // and 3 to 10.
    const uint64_t zero = 0;
    if (n > 16) {
        std::memset(p, 0, n);
    } else if (n >= 8) {
        std::memcpy(p, &zero, 8);
        std::memcpy(p + n - 8, &zero, 8);
    } else if (n >= 4) {
        std::memcpy(p, &zero, 4);
        std::memcpy(p + n - 4, &zero, 4);
    } else {
        for (size_t i = 0; i < n; ++i) p[i] = 0;
    }
}

// A value the stream left empty or did not reach: as a cleared record holds it.
void clear_value(const Decoder& d, const FieldDesc& f, uint8_t* slot) {
    // Values with a length get length 0 and keep their old bytes, so readers must go by the
    // length.
    const ValueDesc& v = d.sc.values[f.type];
    switch (v.kind) {
        case ValueKind::String:
        case ValueKind::Hex:
        case ValueKind::Base64:
            store_u16(slot + f.lenOffset, 0);
            return;
        case ValueKind::BigInteger:
            store_u16(slot + f.lenOffset, 0);
            slot[f.lenOffset + 2] = 0;
            return;
        case ValueKind::Enum:
            store_signed(CType::Int, slot, 0);
            return;
        default:
            store_signed(v.ctype, slot, 0);
            return;
    }
}

// Second-level event after the escape code of a state with `second` productions.
int read_second(Decoder& d, unsigned second, unsigned secondBits, bool eeFirst, bool* isEE) {
    const int rc = d.r.second(second, secondBits, eeFirst);
    *isEE = rc == 0;
    return rc;
}

// Element of simple type: CH then EE (each with its undeclared productions).
// The common short forms (boolean, enumeration, n-bit, one-group integer
// between code 0 of CH and code 0 of EE) in one read; true when it was one.
bool read_short_element(Decoder& d, const ValueDesc& v, uint8_t* slot, int* rc) {
    // The width is one bit for CH, the value and one bit for EE. An unsigned octet makes 1 + 8 + 1
    // = 10, and the sign bit of an integer makes it 11.
    unsigned width;
    switch (v.kind) {
        case ValueKind::Bool: width = 3; break;
        case ValueKind::Enum:
        case ValueKind::NBit: width = v.nbits + 2u; break;
        case ValueKind::Unsigned: width = 10; break;
        case ValueKind::Integer: width = 11; break;
        default: return false;
    }
    // One Reader read yields at most 32 bits, so values wider than 30 bits go the long way.
    if (width > 32) return false;
    const uint64_t start = d.r.bitpos();
    uint32_t w = 0;
    // The top bit is the CH code and the lowest the EE code; both must be 0. Too few bits left
    // also ends here: the failed read may have moved the position, so it is put back and the long
    // way reports the exact error.
    if (d.r.read(width, &w) != 0 || (w >> (width - 1)) != 0 || (w & 1u) != 0) {
        d.r.seek(start);
        return false;
    }
    // Drops the two code bits: for width 10 and w = 0000001010, the shift gives 5 and the mask
    // keeps 8 bits.
    const uint32_t raw = (w >> 1) & ((uint32_t{1} << (width - 2)) - 1u);
    switch (v.kind) {
        case ValueKind::Bool:
            store_signed(v.ctype, slot, raw);
            *rc = EXI_OK;
            return true;
        case ValueKind::Enum:
            *rc = raw >= v.enumCount ? EXI_ERROR_ENUM_RANGE : EXI_OK;
            // An out of range value still returns true, with the error in rc and the slot
            // untouched, because the element was fully read.
            if (*rc == EXI_OK) store_signed(CType::Int, slot, raw);
            return true;
        case ValueKind::NBit: {
            const int64_t value = v.min + static_cast<int64_t>(raw);
            *rc = value > v.max ? EXI_ERROR_INTEGER_RANGE : EXI_OK;
            if (*rc == EXI_OK) store_signed(v.ctype, slot, value);
            return true;
        }
        case ValueKind::Unsigned: {
            if (raw & 0x80u) break;  // more groups follow
            const uint64_t u = raw;
            *rc = u > v.umax || (v.min > 0 && u < static_cast<uint64_t>(v.min)) ? EXI_ERROR_INTEGER_RANGE : EXI_OK;
            if (*rc == EXI_OK) store_unsigned(v.ctype, slot, u);
            return true;
        }
        case ValueKind::Integer: {
            // Bit 0x80 says that more groups follow, bit 0x100 is the sign: raw 0x104 gives -5.
            if (raw & 0x80u) break;
            const int64_t value = (raw & 0x100u) ? -static_cast<int64_t>(raw & 0x7Fu) - 1 : static_cast<int64_t>(raw & 0x7Fu);
            *rc = value < v.min || value > v.max ? EXI_ERROR_INTEGER_RANGE : EXI_OK;
            if (*rc == EXI_OK) store_signed(v.ctype, slot, value);
            return true;
        }
        default:
            break;
    }
    // Reached when the number goes on past its first octet; the long way reads it from the start.
    d.r.seek(start);
    return false;
}

int read_simple_element(Decoder& d, const FieldDesc& f, uint8_t* slot) {
    int rc;
    // rc is set only when the short form returns true.
    if (read_short_element(d, d.sc.values[f.type], slot, &rc)) return rc;
    uint32_t code = 0;
    rc = read_n(d, 1, &code);
    if (rc != 0) return rc;
    if (code == 1) {
        // EE, AT(xsi:type), AT(xsi:nil), AT(*), SE(*), CH(untyped).
        bool ee = false;
        if ((rc = read_second(d, 6, 3, true, &ee)) != 0) return rc;
        clear_value(d, f, slot);  // empty element
        return EXI_OK;
    }
    if ((rc = read_value(d, f, f.qname, slot)) != 0) return rc;
    if ((rc = read_n(d, 1, &code)) != 0) return rc;
    if (code == 1) {
        bool ee = false;
        // With eeFirst false no index is accepted, so an escape after the value ends in an error.
        return read_second(d, 2, 1, false, &ee);
    }
    return EXI_OK;
}

// The slot of the field a production reads (its occurrence and flag offset
// come with the production).
uint8_t* claim(const Production& p, const FieldDesc& f, uint8_t* base, int* rc) {
    switch (p.occurs) {
        case kOccursOne:
            return base + f.offset;
        case kOccursOptional:
            // For an optional field, used is the offset of its presence flag; for an array it is
            // the offset of the 16-bit count.
            base[p.used] = 1;
            return base + f.offset;
        default: {
            uint16_t n = load_u16(base + f.used);
            // The bound is checked before an address is formed, and the count goes up before the
            // item is read, so a failing item is already counted. With offset 8, stride 4 and
            // count 2 the slot is at 16.
            if (n >= f.bound) {
                *rc = EXI_ERROR_ARRAY_BOUNDS;
                return nullptr;
            }
            store_u16(base + f.used, static_cast<uint16_t>(n + 1));
            return base + f.offset + static_cast<size_t>(n) * f.stride;
        }
    }
}

// Declared ahead because read_complex and read_element call each other.
int read_element(Decoder& d, const FieldDesc& f, uint8_t* slot);

// The record is not cleared before decoding: on entry the decoder clears the
// presence flags and counts of the type, and at its end the mandatory members
// that the stream did not reach (an early EE), so every member that the flags
// and counts reach holds what the stream said or the cleared value.
int read_complex(Decoder& d, uint16_t typeIndex, uint8_t* base, uint16_t elemQname) {
    const ComplexDesc& t = d.sc.types[typeIndex];
    // Keeps the field numbers within the reached bit set below.
    if (t.fieldCount > kMaxFields) return EXI_ERROR_INVALID_ARGUMENT;
    const FieldDesc* fields = d.sc.fields + t.firstField;
    clear_bytes(base + t.flagsAt, t.flagCount);
    if (t.arrayCount != 0) {
        // Flags lie side by side, but counts are spread over the record, so the fields are scanned
        // where the type has arrays.
        for (unsigned i = 0; i < t.fieldCount; ++i) {
            if (fields[i].occurs == kOccursArray) store_u16(base + fields[i].used, 0);
        }
    }
    // One bit per field: field 70 is bit 6 of word 1.
    uint64_t reached[kMaxFields / 64] = {};
    unsigned ones = 0;  // mandatory fields reached
    const StateDesc* states = d.sc.states + t.firstState;
    // State numbers are relative to the type: 0 is its start, and the next of a production counts
    // from there too.
    unsigned state = 0;
    for (;;) {
        if (state >= t.stateCount) return EXI_ERROR_INVALID_ARGUMENT;
        const StateDesc& st = states[state];
        uint32_t code = 0;
        // A state may have 0 bits; the read then gives code 0 and uses no input.
        int rc = read_n(d, st.bits, &code);
        if (rc != 0) return rc;
        if (code >= st.count) {
            // The code equal to count is the escape to the second level. With 5 productions in 3
            // bits, 0 to 4 are productions, 5 is the escape, and 6 and 7 are unknown.
            if (code > st.count) return EXI_ERROR_UNKNOWN_EVENT;
            bool ee = false;
            if ((rc = read_second(d, st.second, st.secondBits, st.eeSecond != 0, &ee)) != 0) return rc;
            break;  // EE before the content's end: the rest stays unused
        }
        const Production& p = d.sc.prods[st.first + code];
        if (p.event == Event::Ee) break;
        const FieldDesc& f = fields[p.field];
        if (p.occurs == kOccursOne) {
            uint64_t& word = reached[p.field >> 6];
            const uint64_t bit = uint64_t{1} << (p.field & 63);
            // Counts a field only the first time, since a production may be taken again. Otherwise
            // ones could match oneCount while another field is still missing.
            ones += (word & bit) == 0;
            word |= bit;
        }
        switch (p.event) {
            case Event::At: {
                uint8_t* slot = claim(p, f, base, &rc);
                if (slot == nullptr) return rc;
                if ((rc = read_value(d, f, f.qname, slot)) != 0) return rc;
                break;
            }
            case Event::Ch:
                // Content has no flag or count to update, so the slot is taken without claim.
                if ((rc = read_value(d, f, elemQname, base + f.offset)) != 0) return rc;
                break;
            case Event::Se: {
                uint8_t* slot = claim(p, f, base, &rc);
                if (slot == nullptr) return rc;
                if ((rc = read_element(d, f, slot)) != 0) return rc;
                break;
            }
            default:
                return EXI_ERROR_UNSUPPORTED_EVENT;
        }
        state = p.next;
    }
    // With every mandatory field reached there is nothing left to clear, and the scan is skipped.
    if (ones == t.oneCount) return EXI_OK;
    for (unsigned i = 0; i < t.fieldCount; ++i) {
        const FieldDesc& f = fields[i];
        if (f.occurs != kOccursOne || (reached[i >> 6] >> (i & 63)) & 1) continue;
        if (f.complex) {
            // A nested record that was not reached had no read_complex call to clear its own flags
            // and counts, so all of it is zeroed.
            std::memset(base + f.offset, 0, d.sc.types[f.type].size);
        } else {
            clear_value(d, f, base + f.offset);
        }
    }
    return EXI_OK;
}

int read_element(Decoder& d, const FieldDesc& f, uint8_t* slot) {
    if (f.flags & kFlagRelaxed) return EXI_ERROR_UNSUPPORTED_EVENT;
    // Limits the recursion, and with it the stack a stream can use: 24 nested elements pass, the
    // next is refused.
    if (++d.depth > kMaxDepth) return EXI_ERROR_DEPTH;
    // f.type indexes the complex types here, but the value descriptions for a simple element.
    int rc = f.complex ? read_complex(d, f.type, slot, f.qname) : read_simple_element(d, f, slot);
    --d.depth;
    return rc;
}


int read_root(Decoder& d, const FieldDesc* fields, uint16_t count, uint8_t bits, uint8_t* root, bool fragment) {
    uint32_t code = 0;
    int rc = read_n(d, bits, &code);
    if (rc != 0) return rc;
    // Codes below count name the root elements, in table order.
    if (code >= count) {
        if (code == count) return EXI_ERROR_UNSUPPORTED_EVENT;           // SE(*)
        if (fragment && code == count + 1u) return EXI_ERROR_NO_ELEMENT;  // ED
        return EXI_ERROR_UNKNOWN_EVENT;
    }
    const FieldDesc& f = fields[code];
    if (f.flags & kFlagAbstract) return EXI_ERROR_UNKNOWN_EVENT;
    // Cleared only now that the code is known to be valid. Members under a flag that stays 0 may
    // hold old data.
    std::memset(root + fields[0].used, 0, count);  // the root flags: consecutive bytes
    root[f.used] = 1;
    if ((rc = read_element(d, f, root + f.offset)) != 0) return rc;
    if (fragment) {
        // One element per fragment: the next event must be ED.
        if ((rc = read_n(d, bits, &code)) != 0) return rc;
        // With count 3, code 4 is ED. Codes 0 to 3 would start another element and are
        // unsupported; higher ones are unknown.
        if (code != count + 1u) return code <= count ? EXI_ERROR_UNSUPPORTED_EVENT : EXI_ERROR_UNKNOWN_EVENT;
    }
    // DocEnd has ED as its only production: no bits.
    d.r.to_stream();
    // align works on the stream struct, so to_stream has to come first. The Reader's own position
    // is out of date from here on.
    align(d.r.stream());
    return EXI_OK;
}

}  // namespace

namespace {

// Carries the arguments of read_root through the untyped ctx pointer of decode_stream.
struct Root {
    const SchemaDesc* schema;
    bool fragment;
};

int decode_root(exi_bitstream_t* s, const SchemaDesc& schema, void* root, size_t size, bool fragment) {
    // A local is enough, as decode_stream uses it only until it returns.
    const Root how{&schema, fragment};
    return decode_stream(
        s, root, size,
        [](Reader& r, void* p, const void* ctx) {
            // The lambda captures nothing, so it converts to a plain function pointer. It runs
            // again on a second pass and builds a new Decoder, which starts at depth 0.
            const Root& h = *static_cast<const Root*>(ctx);
            Decoder d(r, *h.schema);
            return h.fragment ? read_root(d, d.sc.fragFields, d.sc.fragCount, d.sc.fragBits, static_cast<uint8_t*>(p), true)
                              : read_root(d, d.sc.docFields, d.sc.docCount, d.sc.docBits, static_cast<uint8_t*>(p), false);
        },
        &how);
}

}  // namespace

// doc must have the layout that the offsets in the schema tables describe. size only tells how
// much to clear after a failure.
int decode_document(exi_bitstream_t* s, const SchemaDesc& schema, void* doc, size_t size) {
    return decode_root(s, schema, doc, size, false);
}

// Unlike a document, a fragment must hold an explicit end event after its one element.
int decode_fragment(exi_bitstream_t* s, const SchemaDesc& schema, void* frag, size_t size) {
    return decode_root(s, schema, frag, size, true);
}

}  // namespace exi
