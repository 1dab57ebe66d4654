// Runtime of the generated encoders: the bit writer and the writes of each
// kind of value. The generator emits a function per complex type that writes
// its productions in grammar order, with the event codes and widths as
// constants, and calls these for the values.
//
// Errors are sticky: once the buffer is full nothing more is written and every
// later result is EXI_ERROR_BUFFER_FULL, so a writer returns what writing
// stopped at, as when the first failure ends the walk. A value that its type
// refuses is checked after the bits before it are written, so the code of a
// failure does not depend on the order of the checks either.
#ifndef EXI_ENCODE_HPP
#define EXI_ENCODE_HPP

#include <cstddef>
#include <cstdint>

#include "exi_bitstream.hpp"
#include "exi_errors.hpp"

// The writes below are a few instructions each once their constant
// arguments are folded in: always inline them into the generated code.
#ifndef EXI_HOT
#define EXI_HOT inline __attribute__((always_inline))
#endif

namespace exi {

// Writes through a 64-bit accumulator that goes out four bytes at a time, so
// most codes touch no memory. Near the end of the buffer (fewer than 16 bytes
// left) it hands over to the stream's own bit-exact writes, so a full buffer
// fails at the same bit as writing bit by bit would.
class Writer {
public:
    explicit Writer(exi_bitstream_t* stream) : m_s(stream), m_out(stream->data), m_pos(stream->pos) {
        m_room = stream->pos <= stream->size ? stream->size - stream->pos : 0;
        if (m_room < 16 || stream->bit > 7) {
            m_direct = true;
            return;
        }
        m_room -= 16;
        if (stream->bit != 0) {  // continue the used bits of a started byte
            m_acc = static_cast<uint64_t>(m_out[m_pos]) >> (8 - stream->bit);
            m_nacc = stream->bit;
        }
    }

    // n <= 32; bits of v above n are ignored.
    __attribute__((always_inline)) void bits(unsigned n, uint32_t v) {
        if (m_direct) {
            direct_bits(n, v);
            return;
        }
        m_acc = (m_acc << n) | (n == 32 ? v : v & ((uint32_t{1} << n) - 1u));
        m_nacc += n;
        if (m_nacc >= 32) flush_word();
    }
    // The same out of line, for the code written for size (see namespace outline below).
    void bits_outline(unsigned n, uint32_t v);
    // EXI Unsigned Integer: 7 bits per octet, least significant group first.
    __attribute__((always_inline)) void uns(uint64_t v) {
        if (v < 0x80) {
            bits(8, static_cast<uint32_t>(v));
            return;
        }
        uns_long(v);
    }

    // The pending bits into the stream (whole bytes, then the started one);
    // the stream's own writes from here on.
    void sync();

    // The code to return for a failure: the buffer's end, where that came first.
    int fail(int code) const { return m_err != 0 ? m_err : code; }
    int result() const { return m_err; }

    // Values longer than a few bits (their checks as the table walk makes them).
    int string(const uint8_t* chars, uint16_t len, uint32_t capacity, uint32_t maxChars);
    int binary(const uint8_t* bytes, uint16_t len, uint32_t capacity);
    int big_integer(const uint8_t* mag, uint16_t len, uint8_t negative, uint32_t capacity);

private:
    void flush_word();  // the 32 oldest bits of acc out (out of line: once per four bytes)
    void direct_bits(unsigned n, uint32_t v);
    void uns_long(uint64_t v);

    exi_bitstream_t* m_s;
    uint8_t* m_out;
    size_t m_pos;       // next byte of out
    size_t m_room = 0;  // bytes the accumulator may still fill before the hand-over
    uint64_t m_acc = 0;
    unsigned m_nacc = 0;  // bits pending in acc (below 32 between calls)
    bool m_direct = false;
    int m_err = 0;
};

// Each write takes the event code before the value (pb bits of pc; pb may be
// 0) and writes both, in one step where they fit. put_* write a value alone
// (an attribute, simple content); elem_* an element of simple type: code 0 of
// CH, the value, code 0 of EE. Inline is the common case (a value in range
// that fits in one write with its code); the rest calls the whole write out
// of line (namespace outline below, one copy each in the library).
namespace outline {
int put_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b);
int elem_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b);
int put_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits);
int elem_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits);
int put_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits);
int elem_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits);
int put_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax);
int elem_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax);
int put_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max);
int elem_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max);
int put_string(Writer& w, unsigned pb, uint32_t pc, const char* chars, uint16_t len, uint32_t capacity,
               uint32_t maxChars);
int elem_string(Writer& w, unsigned pb, uint32_t pc, const char* chars, uint16_t len, uint32_t capacity,
                uint32_t maxChars);
int put_binary(Writer& w, unsigned pb, uint32_t pc, const uint8_t* bytes, uint16_t len, uint32_t capacity);
int elem_binary(Writer& w, unsigned pb, uint32_t pc, const uint8_t* bytes, uint16_t len, uint32_t capacity);
int put_bigint(Writer& w, unsigned pb, uint32_t pc, const uint8_t* mag, uint16_t len, uint8_t negative,
               uint32_t capacity);
int elem_bigint(Writer& w, unsigned pb, uint32_t pc, const uint8_t* mag, uint16_t len, uint8_t negative,
                uint32_t capacity);
}  // namespace outline

// The value of n bits with the code in one write, where both fit in 32 bits.
EXI_HOT bool fits(unsigned pb, unsigned n) { return pb + n <= 32; }
EXI_HOT void code_and(Writer& w, unsigned pb, uint32_t pc, unsigned n, uint32_t v) {
    w.bits(pb + n, (n == 32 ? 0 : pc << n) | v);
}

EXI_HOT int put_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b) {
    if ((b == 0 || b == 1) && fits(pb, 1)) {
        code_and(w, pb, pc, 1, static_cast<uint32_t>(b));
        return EXI_OK;
    }
    return outline::put_bool(w, pb, pc, b);
}
EXI_HOT int elem_bool(Writer& w, unsigned pb, uint32_t pc, int64_t b) {
    if ((b == 0 || b == 1) && fits(pb, 3)) {
        code_and(w, pb, pc, 3, static_cast<uint32_t>(b) << 1);
        return EXI_OK;
    }
    return outline::elem_bool(w, pb, pc, b);
}
EXI_HOT int put_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits) {
    if (e >= 0 && e < count && fits(pb, nbits)) {
        code_and(w, pb, pc, nbits, static_cast<uint32_t>(e));
        return EXI_OK;
    }
    return outline::put_enum(w, pb, pc, e, count, nbits);
}
EXI_HOT int elem_enum(Writer& w, unsigned pb, uint32_t pc, int64_t e, int64_t count, unsigned nbits) {
    if (e >= 0 && e < count && fits(pb, nbits + 2)) {
        code_and(w, pb, pc, nbits + 2, static_cast<uint32_t>(e) << 1);
        return EXI_OK;
    }
    return outline::elem_enum(w, pb, pc, e, count, nbits);
}
EXI_HOT int put_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits) {
    if (x >= min && x <= max && fits(pb, nbits)) {
        code_and(w, pb, pc, nbits, static_cast<uint32_t>(x - min));
        return EXI_OK;
    }
    return outline::put_nbit(w, pb, pc, x, min, max, nbits);
}
EXI_HOT int elem_nbit(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max, unsigned nbits) {
    if (x >= min && x <= max && fits(pb, nbits + 2)) {
        code_and(w, pb, pc, nbits + 2, static_cast<uint32_t>(x - min) << 1);
        return EXI_OK;
    }
    return outline::elem_nbit(w, pb, pc, x, min, max, nbits);
}
// Unsigned: u as the table walk loads it (signed members widened to 64 bits).
EXI_HOT int put_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax) {
    if (u < 0x80 && u <= umax && (min <= 0 || u >= static_cast<uint64_t>(min)) && fits(pb, 8)) {
        code_and(w, pb, pc, 8, static_cast<uint32_t>(u));
        return EXI_OK;
    }
    return outline::put_uns(w, pb, pc, u, min, umax);
}
EXI_HOT int elem_uns(Writer& w, unsigned pb, uint32_t pc, uint64_t u, int64_t min, uint64_t umax) {
    if (u < 0x80 && u <= umax && (min <= 0 || u >= static_cast<uint64_t>(min)) && fits(pb, 10)) {
        code_and(w, pb, pc, 10, static_cast<uint32_t>(u) << 1);
        return EXI_OK;
    }
    return outline::elem_uns(w, pb, pc, u, min, umax);
}
// Integer: sign bit, then the magnitude (minus one for negative values).
EXI_HOT int put_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max) {
    if (x >= -0x80 && x < 0x80 && x >= min && x <= max && fits(pb, 9)) {
        const uint32_t mag = static_cast<uint32_t>(x < 0 ? -(x + 1) : x);
        code_and(w, pb, pc, 9, (x < 0 ? 1u << 8 : 0u) | mag);
        return EXI_OK;
    }
    return outline::put_int(w, pb, pc, x, min, max);
}
EXI_HOT int elem_int(Writer& w, unsigned pb, uint32_t pc, int64_t x, int64_t min, int64_t max) {
    if (x >= -0x80 && x < 0x80 && x >= min && x <= max && fits(pb, 11)) {
        const uint32_t mag = static_cast<uint32_t>(x < 0 ? -(x + 1) : x);
        code_and(w, pb, pc, 11, (x < 0 ? 1u << 9 : 0u) | mag << 1);
        return EXI_OK;
    }
    return outline::elem_int(w, pb, pc, x, min, max);
}
// Strings, binary values, big integers: out of line (their loops are there).
using outline::put_string;
using outline::elem_string;
using outline::put_binary;
using outline::elem_binary;
using outline::put_bigint;
using outline::elem_bigint;

}  // namespace exi

#endif
