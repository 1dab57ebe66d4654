// Schema-informed EXI encoding. Strings are always written as literals (no
// string-table hits): valid EXI, and the form other V2G codecs write.
//
// Two writers that give the same bytes and the same errors: the generated
// per-type encoders (the entry points encode_...ExiDocument, on the Writer of
// exi_encode.hpp), and the walk of the grammar tables below
// (exi::encode_document/encode_fragment), kept for schemas met at run time and
// as the reference the generated code is tested against.
#include "exi_encode.hpp"
#include "exi_walk.hpp"

namespace exi {

// Writes out the whole bytes still pending, oldest first, then the started byte with its bits at
// the top and zeros below. With 11 bits pending, one byte goes out and 3 bits remain, so the
// stream gets bit = 3 and the last byte is acc << 5. In accumulator mode the stream's pos and bit
// stay stale until this runs, so a caller must sync before it reads the stream. A second call does
// nothing.
void Writer::sync() {
    if (m_direct) return;
    while (m_nacc >= 8) {
        // The cast drops the bits above this byte, which are left over from bytes already written;
        // the accumulator is never cleared.
        m_out[m_pos++] = static_cast<uint8_t>(m_acc >> (m_nacc - 8));
        m_nacc -= 8;
    }
    m_s->pos = m_pos;
    m_s->bit = static_cast<uint8_t>(m_nacc);
    // With nothing pending, the byte at pos is left untouched.
    if (m_nacc != 0) m_out[m_pos] = static_cast<uint8_t>(m_acc << (8 - m_nacc));
    m_direct = true;
}

// Keeps the first error of the stream and drops later writes, which is what makes errors sticky.
// In accumulator mode no error can arise, because the reserve of 16 bytes ensures there is room.
void Writer::direct_bits(unsigned n, uint32_t v) {
    if (m_err != 0) return;
    const int rc = write_bits(m_s, n, v);
    if (rc != 0) m_err = rc;
}

// Sets the top bit of an octet while more groups follow. For 300, the low seven bits 0x2C go out
// as 0xAC and the rest, 2, as 0x02. The do loop would also write one octet for zero.
void Writer::uns_long(uint64_t v) {
    do {
        uint32_t octet = static_cast<uint32_t>(v & 0x7Fu);
        v >>= 7;
        if (v != 0) octet |= 0x80u;
        bits(8, octet);
    } while (v != 0);
}

// Checks the whole value before it writes a bit of it. capacity limits the bytes and maxChars the
// code points. A refusal is returned but not stored in m_err, so later writes would still go out:
// the caller has to stop on the returned code.
int Writer::string(const uint8_t* chars, uint16_t len, uint32_t capacity, uint32_t maxChars) {
    if (len > capacity) return fail(EXI_ERROR_STRING_TOO_LONG);
    bool ascii = true;
    // An empty string counts as ASCII and is written as the length octet 2 alone.
    for (uint16_t i = 0; i < len; ++i) ascii = ascii && chars[i] < 0x80;
    if (ascii) {
        // Each character is one code point below 0x80: one octet.
        if (len > maxChars) return fail(EXI_ERROR_STRING_TOO_LONG);
        uns(len + 2u);  // literal: length + 2
        uint16_t i = 0;
        // The index is promoted to int in i + 4, so the comparison cannot wrap even when len is
        // close to 65535.
        for (; i + 4 <= len; i += 4) {
            bits(32, static_cast<uint32_t>(chars[i]) << 24 | static_cast<uint32_t>(chars[i + 1]) << 16 |
                         static_cast<uint32_t>(chars[i + 2]) << 8 | chars[i + 3]);
        }
        for (; i < len; ++i) bits(8, chars[i]);
        return fail(EXI_OK);
    }
    const char* text = reinterpret_cast<const char*>(chars);
    // The count goes out ahead of the characters, so a first pass counts and validates, and a
    // second one writes. The bytes C3 A9 are one code point, 0xE9: the length is written as 3 and
    // the character as the octets E9 01.
    size_t count = 0;
    uint32_t cp = 0;
    for (size_t i = 0; i < len; ++count) {
        if (!utf8_next(text, len, &i, &cp)) return fail(EXI_ERROR_BAD_CHARACTER);
    }
    if (count > maxChars) return fail(EXI_ERROR_STRING_TOO_LONG);
    uns(count + 2);
    for (size_t i = 0; i < len;) {
        // The result can be ignored here because the first pass has already accepted the same
        // bytes.
        utf8_next(text, len, &i, &cp);
        uns(cp);
    }
    return fail(EXI_OK);
}

// The length is written as it is, without the + 2 of strings, and the bytes follow unchanged at
// whatever bit position the stream has reached. An empty value is the single octet 0.
int Writer::binary(const uint8_t* bytes, uint16_t len, uint32_t capacity) {
    if (len > capacity) return fail(EXI_ERROR_BINARY_TOO_LONG);
    uns(len);
    uint16_t i = 0;
    for (; i + 4 <= len; i += 4) {  // four bytes per step
        bits(32, static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                     static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3]);
    }
    for (; i < len; ++i) bits(8, bytes[i]);
    return fail(EXI_OK);
}

// The magnitude must have no leading zero byte, so a single byte 0 is refused while length 0
// passes the checks.
int Writer::big_integer(const uint8_t* mag, uint16_t len, uint8_t negative, uint32_t capacity) {
    if (len > capacity) return fail(EXI_ERROR_INTEGER_RANGE);
    if (len > 0 && mag[0] == 0) return fail(EXI_ERROR_INTEGER_RANGE);  // leading zero byte
    // write_big_integer works on the stream itself, so the pending bits must reach it first or
    // they would land after the number. The writer stays in direct mode afterwards.
    sync();  // bit by bit through the stream from here on
    // The stream function knows nothing of the sticky error, so an earlier failure has to stop the
    // call here.
    if (m_err != 0) return m_err;
    const int rc = write_big_integer(m_s, mag, len, negative != 0);
    if (rc != 0) m_err = rc;
    return rc;
}

void Writer::bits_outline(unsigned n, uint32_t v) { bits(n, v); }

// Called with 32 to 63 bits pending: at most 31 left from before plus at most 32 new ones, which
// is why 64 bits of accumulator are enough.
void Writer::flush_word() {
    // Reducing the count first gives the shift that brings the oldest 32 bits to the bottom: with
    // 37 pending, the word is acc >> 5 and 5 bits stay.
    m_nacc -= 32;
    // On a little-endian host the swap puts the oldest byte at the lowest address. The memcpy
    // allows for an output position that is not aligned to four.
    const uint32_t word = __builtin_bswap32(static_cast<uint32_t>(m_acc >> m_nacc));
    std::memcpy(m_out + m_pos, &word, sizeof word);
    m_pos += 4;
    // Before each flush, room + 16 bytes are free from pos on. With room below 4, only 12 to 15
    // are left after it, still enough for the up to 31 pending bits that sync writes. A buffer of
    // 20 bytes starts with room 4, so the first flush leaves room 0 and the second hands over.
    if (m_room < 4) {
        sync();
    } else {
        m_room -= 4;
    }
}

// The whole writes, for the code written for size and for the rare cases of
// the inline forms (exi_encode.hpp).
namespace outline {

// EXI_OK here means that the value was accepted, not that it fitted: a full buffer shows up in
// result(). The same holds for the enum, nbit, uns and int forms below.
int put_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b) {
    if (b != 0 && b != 1) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_BAD_BOOLEAN);
    }
    // Code and value go out in one write with no split, so pb may be at most 31 here and at most
    // 29 in elem_bool.
    w.bits(pb + 1, pc << 1 | static_cast<uint32_t>(b));
    return EXI_OK;
}
int elem_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b) {
    if (b != 0 && b != 1) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_BAD_BOOLEAN);
    }
    // The three bits are CH, the value and EE: true gives 010 and false 000.
    w.bits(pb + 3, pc << 3 | static_cast<uint32_t>(b) << 1);
    return EXI_OK;
}

// The value of nbits (at most 30) bits in one write with the code, or two.
static void code_then(Writer& w, unsigned pb, uint32_t pc, unsigned n, uint32_t v) {
    // v is not masked before it is merged with the code, so it must fit in n bits or it would
    // corrupt pc. With pb = 4 and n = 30 the sum is 34, which takes the two writes.
    if (pb + n <= 32) {
        // n == 32 gets here only with pb = 0, so there is no code to merge, and a shift of a
        // 32-bit value by 32 would be undefined.
        w.bits(pb + n, (n == 32 ? 0 : pc << n) | v);
    } else {
        w.bits(pb, pc);
        w.bits(n, v);
    }
}

int put_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits) {
    // The check is made on the signed 64-bit value, before the cast, so a negative or very large
    // value cannot turn into a valid index.
    if (e < 0 || e >= count) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_ENUM_RANGE);
    }
    code_then(w, pb, pc, nbits, static_cast<uint32_t>(e));
    return EXI_OK;
}
int elem_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits) {
    if (e < 0 || e >= count) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_ENUM_RANGE);
    }
    // Shifting by one leaves a 0 for EE at the bottom, and the extra width leaves a 0 for CH on
    // top. Value 3 with nbits = 3 becomes 0 011 0.
    code_then(w, pb, pc, nbits + 2, static_cast<uint32_t>(e) << 1);
    return EXI_OK;
}

int put_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits) {
    if (x < min || x > max) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    // The distance from min is what gets written: with min = -5, the value 3 goes out as 8. It
    // must fit in nbits, which depends on the caller passing a width that matches the range.
    code_then(w, pb, pc, nbits, static_cast<uint32_t>(x - min));
    return EXI_OK;
}
int elem_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits) {
    if (x < min || x > max) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    code_then(w, pb, pc, nbits + 2, static_cast<uint32_t>(x - min) << 1);
    return EXI_OK;
}

// Unsigned: u as the table walk loads it (signed members widened to 64 bits).
int put_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax) {
    // A negative min must not be cast, since it would become a huge bound and refuse nearly
    // everything. A negative member widened to 64 bits arrives as a huge u, which umax refuses
    // when it is set below that.
    if (u > umax || (min > 0 && u < static_cast<uint64_t>(min))) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    // Below 0x80 the integer is a single octet with a clear top bit, so it can share a write with
    // the code.
    if (u < 0x80) {
        code_then(w, pb, pc, 8, static_cast<uint32_t>(u));
    } else {
        w.bits(pb, pc);
        w.uns(u);
    }
    return EXI_OK;
}
int elem_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax) {
    if (u > umax || (min > 0 && u < static_cast<uint64_t>(min))) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    if (u < 0x80) {
        code_then(w, pb, pc, 10, static_cast<uint32_t>(u) << 1);
    } else {
        // The long form needs separate writes: 300 goes out as the event code with a 0 for CH,
        // then AC 02, then a 0 for EE.
        code_then(w, pb, pc, 1, 0);
        w.uns(u);
        w.bits(1, 0);
    }
    return EXI_OK;
}

// Integer: sign bit, then the magnitude (minus one for negative values).
int put_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max) {
    if (x < min || x > max) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    // Adding one before negating keeps the lowest int64_t from overflowing. It maps -1 to 0 and
    // -128 to 127, so -128 still takes the short form and -129 is the first negative value that
    // does not.
    const uint64_t mag = x < 0 ? static_cast<uint64_t>(-(x + 1)) : static_cast<uint64_t>(x);
    if (mag < 0x80) {
        // Bit 8 is the sign and the octet lies below it: -3 has magnitude 2 and is written as 1
        // 00000010.
        code_then(w, pb, pc, 9, (x < 0 ? 1u << 8 : 0u) | static_cast<uint32_t>(mag));
    } else {
        code_then(w, pb, pc, 1, x < 0 ? 1 : 0);
        w.uns(mag);
    }
    return EXI_OK;
}
int elem_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max) {
    if (x < min || x > max) {
        w.bits(pb, pc);
        return w.fail(EXI_ERROR_INTEGER_RANGE);
    }
    const uint64_t mag = x < 0 ? static_cast<uint64_t>(-(x + 1)) : static_cast<uint64_t>(x);
    if (mag < 0x80) {
        // From the top: CH 0, the sign, the octet, EE 0. For -3 that is 0 1 00000010 0, or 0x204.
        code_then(w, pb, pc, 11, (x < 0 ? 1u << 9 : 0u) | static_cast<uint32_t>(mag) << 1);
    } else {
        // Two bits, CH 0 and then the sign, so only the sign has to be set in the value.
        code_then(w, pb, pc, 2, x < 0 ? 1 : 0);
        w.uns(mag);
        w.bits(1, 0);
    }
    return EXI_OK;
}

int put_string(Writer& w, unsigned pb, uint32_t pc, const char* chars, uint16_t len, uint32_t capacity,
                      uint32_t maxChars) {
    // The code goes out before the checks in string(), so a refused string still leaves its event
    // code in the output.
    w.bits(pb, pc);
    return w.string(reinterpret_cast<const uint8_t*>(chars), len, capacity, maxChars);
}
int elem_string(Writer& w, unsigned pb, uint32_t pc, const char* chars, uint16_t len, uint32_t capacity,
                       uint32_t maxChars) {
    code_then(w, pb, pc, 1, 0);
    int rc = w.string(reinterpret_cast<const uint8_t*>(chars), len, capacity, maxChars);
    // Unlike the numeric forms, this one also reports a full buffer at once, because string()
    // passes its result through fail(). No EE follows a value that failed.
    if (rc != 0) return rc;
    w.bits(1, 0);
    return EXI_OK;
}
int put_binary(Writer& w, unsigned pb, uint32_t pc, const uint8_t* bytes, uint16_t len, uint32_t capacity) {
    w.bits(pb, pc);
    return w.binary(bytes, len, capacity);
}
int elem_binary(Writer& w, unsigned pb, uint32_t pc, const uint8_t* bytes, uint16_t len, uint32_t capacity) {
    code_then(w, pb, pc, 1, 0);
    int rc = w.binary(bytes, len, capacity);
    if (rc != 0) return rc;
    w.bits(1, 0);
    return EXI_OK;
}
int put_bigint(Writer& w, unsigned pb, uint32_t pc, const uint8_t* mag, uint16_t len, uint8_t negative,
                      uint32_t capacity) {
    w.bits(pb, pc);
    return w.big_integer(mag, len, negative, capacity);
}
int elem_bigint(Writer& w, unsigned pb, uint32_t pc, const uint8_t* mag, uint16_t len, uint8_t negative,
                       uint32_t capacity) {
    // CH has to be written before big_integer() syncs; the EE after it then goes straight to the
    // stream.
    code_then(w, pb, pc, 1, 0);
    int rc = w.big_integer(mag, len, negative, capacity);
    if (rc != 0) return rc;
    w.bits(1, 0);
    return EXI_OK;
}
}  // namespace outline

namespace {

// Writes through a 64-bit accumulator that goes out four bytes at a time, so
// most codes touch no memory. Near the end of the buffer (fewer than 16 bytes
// left) it hands over to the stream's own bit-exact writes, so a full buffer
// fails at the same bit as writing bit by bit would.
struct BitSink {
    // Unlike Writer, this sink keeps no error: each write returns its code and the caller must
    // stop at the first failure. The stream's pos and bit are out of date until sync().
    exi_bitstream_t* s;
    // Held by reference, so the schema must outlive the sink.
    const SchemaDesc& sc;
    uint8_t* out;
    size_t pos;       // next byte of out
    size_t room;      // bytes the accumulator may still fill before the hand-over
    // Bits above the lowest nacc are leftovers of bytes already written; the casts on output cut
    // them off.
    uint64_t acc = 0;
    unsigned nacc = 0;  // bits pending in acc (below 32 between calls)
    bool direct = false;

    BitSink(exi_bitstream_t* stream, const SchemaDesc& schema) : s(stream), sc(schema), out(stream->data), pos(stream->pos) {
        // A position beyond the end gives room 0 and so direct mode, which leaves it to the
        // stream's own write to deal with it.
        room = stream->pos <= stream->size ? stream->size - stream->pos : 0;
        if (room < 16 || stream->bit > 7) {
            direct = true;
            return;
        }
        // The 16 bytes held back cover a flush of four bytes and the pending bits that follow it,
        // so the accumulator path needs no bounds check per write.
        room -= 16;
        if (stream->bit != 0) {  // continue the used bits of a started byte
            // With bit = 3 and a started byte of 10100000, the accumulator begins as 101. pos
            // stays on that byte, which is later written again as a whole with these bits on top.
            acc = static_cast<uint64_t>(out[pos]) >> (8 - stream->bit);
            nacc = stream->bit;
        }
    }

    // The pending bits into the stream (whole bytes, then the started one).
    void sync() {
        // encode_root always calls this at the end, also when a big integer or the hand-over has
        // synced before. Running it twice would overwrite the stream's position with an old one.
        if (direct) return;
        while (nacc >= 8) {
            out[pos++] = static_cast<uint8_t>(acc >> (nacc - 8));
            nacc -= 8;
        }
        s->pos = pos;
        s->bit = static_cast<uint8_t>(nacc);
        if (nacc != 0) out[pos] = static_cast<uint8_t>(acc << (8 - nacc));
        direct = true;
    }

    int bits(unsigned n, uint32_t v) {
        if (direct) return write_bits(s, n, v);
        // The full width is a case of its own because shifting a 32-bit one by 32 is undefined.
        acc = (acc << n) | (n == 32 ? v : v & ((uint32_t{1} << n) - 1u));
        nacc += n;
        if (nacc >= 32) {
            nacc -= 32;
            const uint32_t word = static_cast<uint32_t>(acc >> nacc);
            out[pos] = static_cast<uint8_t>(word >> 24);
            out[pos + 1] = static_cast<uint8_t>(word >> 16);
            out[pos + 2] = static_cast<uint8_t>(word >> 8);
            out[pos + 3] = static_cast<uint8_t>(word);
            pos += 4;
            // The hand-over comes after the word is out, so this write still succeeds; a full
            // buffer is reported by a later one.
            if (room < 4) {
                sync();
            } else {
                room -= 4;
            }
        }
        return EXI_OK;
    }
    int uns(uint64_t v) {
        if (v < 0x80) return bits(8, static_cast<uint32_t>(v));
        int rc;
        do {
            uint32_t octet = static_cast<uint32_t>(v & 0x7Fu);
            v >>= 7;
            if (v != 0) octet |= 0x80u;
            if ((rc = bits(8, octet)) != 0) return rc;
        } while (v != 0);
        return EXI_OK;
    }

    int code(unsigned n, uint32_t v) { return bits(n, v); }
    // Emits nothing and cannot fail, and the same goes for end().
    int start(const FieldDesc&) { return EXI_OK; }
    int end(const FieldDesc&) { return EXI_OK; }
    int attribute(const FieldDesc& f, uint16_t qname, const uint8_t* slot) { return value(f, qname, slot); }

    // An element of simple type: code 0 (CH), the value, code 0 (EE); the
    // short forms in one write.
    int simple(const FieldDesc& f, const uint8_t* slot) {
        // The short cases check the value before they write CH, CH and EE being the zero bits
        // around it. A value that is valid but too wide for one write breaks out of the switch to
        // the three writes at the end.
        const ValueDesc& v = sc.values[f.type];
        switch (v.kind) {
            case ValueKind::Bool: {
                int64_t b = load_signed(v.ctype, slot);
                if (b != 0 && b != 1) return EXI_ERROR_BAD_BOOLEAN;
                return bits(3, static_cast<uint32_t>(b) << 1);
            }
            case ValueKind::Enum: {
                int64_t e = load_signed(CType::Int, slot);
                if (e < 0 || e >= v.enumCount) return EXI_ERROR_ENUM_RANGE;
                // nbits + 2 must stay within the 32 bits that one write takes.
                if (v.nbits > 30) break;
                return bits(v.nbits + 2u, static_cast<uint32_t>(e) << 1);
            }
            case ValueKind::NBit: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                if (v.nbits > 30) break;
                return bits(v.nbits + 2u, static_cast<uint32_t>(x - v.min) << 1);
            }
            case ValueKind::Unsigned: {
                uint64_t u = load_unsigned(v.ctype, slot);
                if (u > v.umax || (v.min > 0 && u < static_cast<uint64_t>(v.min))) return EXI_ERROR_INTEGER_RANGE;
                if (u >= 0x80) break;
                return bits(10, static_cast<uint32_t>(u) << 1);
            }
            case ValueKind::Integer: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                const uint64_t mag = x < 0 ? static_cast<uint64_t>(-(x + 1)) : static_cast<uint64_t>(x);
                if (mag >= 0x80) break;
                return bits(11, (x < 0 ? 1u << 9 : 0u) | static_cast<uint32_t>(mag) << 1);
            }
            default:
                break;
        }
        // Reached by strings, binary values and big integers, and by numbers too wide for the
        // short form. value() repeats the range check for those numbers, with the same outcome.
        int rc = bits(1, 0);
        if (rc == 0) rc = value(f, f.qname, slot);
        if (rc == 0) rc = bits(1, 0);
        return rc;
    }

    // Writes the bare value, without CH and EE. The qname is not used, so an attribute and the
    // content of an element come out alike.
    int value(const FieldDesc& f, uint16_t, const uint8_t* slot) {
        const ValueDesc& v = sc.values[f.type];
        int rc;
        switch (v.kind) {
            case ValueKind::Bool: {
                int64_t b = load_signed(v.ctype, slot);
                if (b != 0 && b != 1) return EXI_ERROR_BAD_BOOLEAN;
                return bits(1, static_cast<uint32_t>(b));
            }
            case ValueKind::Enum: {
                // An enum is loaded as CType::Int whatever its descriptor's ctype says, so the
                // member in the struct must have that layout.
                int64_t e = load_signed(CType::Int, slot);
                if (e < 0 || e >= v.enumCount) return EXI_ERROR_ENUM_RANGE;
                return bits(v.nbits, static_cast<uint32_t>(e));
            }
            case ValueKind::NBit: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                return bits(v.nbits, static_cast<uint32_t>(x - v.min));
            }
            case ValueKind::Unsigned: {
                uint64_t u = load_unsigned(v.ctype, slot);
                if (u > v.umax || (v.min > 0 && u < static_cast<uint64_t>(v.min))) return EXI_ERROR_INTEGER_RANGE;
                return uns(u);
            }
            case ValueKind::Integer: {
                int64_t x = load_signed(v.ctype, slot);
                if (x < v.min || x > v.max) return EXI_ERROR_INTEGER_RANGE;
                // The sign takes one bit, so the octets after it are usually not byte-aligned.
                if ((rc = bits(1, x < 0 ? 1 : 0)) != 0) return rc;
                return uns(x < 0 ? static_cast<uint64_t>(-(x + 1)) : static_cast<uint64_t>(x));
            }
            case ValueKind::String: {
                // The slot starts with the characters, and their 16-bit length lies lenOffset
                // bytes further on. Binary values and big integers use the same layout.
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_STRING_TOO_LONG;
                const char* text = reinterpret_cast<const char*>(slot);
                bool ascii = true;
                for (uint16_t i = 0; i < len; ++i) ascii = ascii && slot[i] < 0x80;
                if (ascii) {
                    // Each character is one code point below 0x80: one octet.
                    if (len > f.maxChars) return EXI_ERROR_STRING_TOO_LONG;
                    if ((rc = uns(len + 2u)) != 0) return rc;
                    uint16_t i = 0;
                    for (; i + 4 <= len; i += 4) {
                        rc = bits(32, static_cast<uint32_t>(slot[i]) << 24 | static_cast<uint32_t>(slot[i + 1]) << 16 |
                                          static_cast<uint32_t>(slot[i + 2]) << 8 | slot[i + 3]);
                        if (rc != 0) return rc;
                    }
                    for (; i < len; ++i) {
                        if ((rc = bits(8, slot[i])) != 0) return rc;
                    }
                    return EXI_OK;
                }
                size_t chars = 0;
                uint32_t cp = 0;
                // utf8_next moves i forward itself; the loop header counts code points, not bytes.
                for (size_t i = 0; i < len; ++chars) {
                    if (!utf8_next(text, len, &i, &cp)) return EXI_ERROR_BAD_CHARACTER;
                }
                if (chars > f.maxChars) return EXI_ERROR_STRING_TOO_LONG;
                if ((rc = uns(chars + 2)) != 0) return rc;  // literal: length + 2
                for (size_t i = 0; i < len;) {
                    utf8_next(text, len, &i, &cp);
                    if ((rc = uns(cp)) != 0) return rc;
                }
                return EXI_OK;
            }
            case ValueKind::BigInteger: {
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_INTEGER_RANGE;
                if (len > 0 && slot[0] == 0) return EXI_ERROR_INTEGER_RANGE;  // leading zero byte
                sync();  // bit by bit through the stream from here on
                // The sign flag is the byte right after the two-byte length, hence lenOffset + 2.
                return write_big_integer(s, slot, len, slot[f.lenOffset + 2] != 0);
            }
            case ValueKind::Hex:
            case ValueKind::Base64: {
                uint16_t len = load_u16(slot + f.lenOffset);
                if (len > f.capacity) return EXI_ERROR_BINARY_TOO_LONG;
                if ((rc = uns(len)) != 0) return rc;
                uint16_t i = 0;
                for (; i + 4 <= len; i += 4) {  // four bytes per step
                    rc = bits(32, static_cast<uint32_t>(slot[i]) << 24 | static_cast<uint32_t>(slot[i + 1]) << 16 |
                                      static_cast<uint32_t>(slot[i + 2]) << 8 | slot[i + 3]);
                    if (rc != 0) return rc;
                }
                for (; i < len; ++i) {
                    if ((rc = bits(8, slot[i])) != 0) return rc;
                }
                return EXI_OK;
            }
        }
        // Each known kind returns inside the switch, so this is reached only with a kind outside
        // it, as from a damaged schema table.
        return EXI_ERROR_INVALID_ARGUMENT;
    }
};

int encode_root(exi_bitstream_t* s, const SchemaDesc& sc, const FieldDesc* fields, uint16_t count, uint8_t bits,
                const uint8_t* root, bool fragment) {
    if (s == nullptr || s->data == nullptr || root == nullptr) return EXI_ERROR_INVALID_ARGUMENT;
    // A negative index is itself the error code and is returned before anything is written to the
    // stream.
    int idx = root_index(fields, count, root);
    if (idx < 0) return idx;
    BitSink k(s, sc);
    int rc = k.bits(8, 0x80);  // header: distinguishing bits, no options, version 1
    // The root's index in the field table is its event code, so the order of the table is part of
    // the format.
    if (rc == 0) rc = k.bits(bits, static_cast<uint32_t>(idx));
    if (rc == 0) rc = walk_element(k, sc, fields[idx], root + fields[idx].offset, 0);
    // The roots have codes 0 to count - 1 and ED comes two after the last of them: with 5 roots it
    // is code 6, which must fit in the given width.
    if (rc == 0 && fragment) rc = k.bits(bits, count + 1u);  // ED
    // Runs on failure too, so that the stream shows how far writing got. It must come before
    // align, which works on the stream's own position and not on the accumulator.
    k.sync();
    if (rc != 0) return rc;
    align(s);
    return EXI_OK;
}

}  // namespace

// doc must point to the struct that the schema's field offsets describe; the void pointer hides
// any mismatch. No end code is written for a document.
int encode_document(exi_bitstream_t* s, const SchemaDesc& schema, const void* doc) {
    return encode_root(s, schema, schema.docFields, schema.docCount, schema.docBits,
                       static_cast<const uint8_t*>(doc), false);
}

// Differs from the document form in its root table and code width, and in the ED code that closes
// the stream.
int encode_fragment(exi_bitstream_t* s, const SchemaDesc& schema, const void* frag) {
    return encode_root(s, schema, schema.fragFields, schema.fragCount, schema.fragBits,
                       static_cast<const uint8_t*>(frag), true);
}

}  // namespace exi
