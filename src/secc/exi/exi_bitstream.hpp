// Bit stream of the EXI codec: bit-packed, most significant bit first.
#ifndef EXI_BITSTREAM_HPP
#define EXI_BITSTREAM_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

// A byte buffer with a position. Decoding reads from data[pos]; encoding
// writes from data[pos]. After either, pos is the first byte after the stream
// (a partly used last byte counts as used), so an encoder that starts at 0
// leaves the stream's length in pos.
struct exi_bitstream_t {
    uint8_t* data;
    size_t size;
    size_t pos;
    uint8_t bit;  // bits of data[pos] already used; 0 at a byte boundary
};

void exi_bitstream_init(exi_bitstream_t* stream, uint8_t* data, size_t size, size_t pos);

namespace exi {

// Bit by bit, for the last bytes of a buffer.
int read_bits_slow(exi_bitstream_t* s, unsigned n, uint32_t* v);
int write_bits_slow(exi_bitstream_t* s, unsigned n, uint32_t v);

inline uint64_t load_be64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return __builtin_bswap64(w);
}
inline void store_be64(uint8_t* p, uint64_t w) {
    w = __builtin_bswap64(w);
    std::memcpy(p, &w, sizeof w);
}

// n <= 32. Where eight bytes are left, one load of them serves any width.
inline int read_bits(exi_bitstream_t* s, unsigned n, uint32_t* v) {
    if (s->pos <= s->size && s->size - s->pos >= 8 && n != 0) {
        const uint64_t w = load_be64(s->data + s->pos);
        *v = static_cast<uint32_t>((w << s->bit) >> (64 - n));
        const unsigned end = s->bit + n;
        s->pos += end >> 3;
        s->bit = static_cast<uint8_t>(end & 7);
        return 0;
    }
    return read_bits_slow(s, n, v);
}

// n <= 32; bits of v above n are ignored. The bits after those written, up to
// eight bytes on, become zero: the buffer from pos on is the encoder's. (One
// 8-byte store and no load of it, so the next write does not wait for it.)
inline int write_bits(exi_bitstream_t* s, unsigned n, uint32_t v) {
    if (s->pos <= s->size && s->size - s->pos >= 8 && n != 0) {
        const unsigned start = s->bit;
        const unsigned end = start + n;
        uint8_t* p = s->data + s->pos;
        const uint64_t head = start != 0 ? static_cast<uint64_t>(p[0] & (0xFF00u >> start)) << 56 : 0;
        const uint64_t value = static_cast<uint64_t>(n == 32 ? v : v & ((uint32_t{1} << n) - 1u)) << (64 - end);
        store_be64(p, head | value);
        s->pos += end >> 3;
        s->bit = static_cast<uint8_t>(end & 7);
        return 0;
    }
    return write_bits_slow(s, n, v);
}

// EXI Unsigned Integer: 7 bits per byte, least significant group first.
// The groups after a first one (its 7 bits in `first`); values of two groups or more.
int read_unsigned_rest(exi_bitstream_t* s, uint64_t first, uint64_t* v);
int write_unsigned_long(exi_bitstream_t* s, uint64_t v);

inline int read_unsigned(exi_bitstream_t* s, uint64_t* v) {
    uint32_t octet = 0;
    int rc = read_bits(s, 8, &octet);
    if (rc != 0) return rc;
    if ((octet & 0x80u) == 0) {
        *v = octet;
        return 0;
    }
    return read_unsigned_rest(s, octet & 0x7Fu, v);
}
inline int write_unsigned(exi_bitstream_t* s, uint64_t v) {
    return v < 0x80 ? write_bits(s, 8, static_cast<uint32_t>(v)) : write_unsigned_long(s, v);
}
// Ends the stream at the next byte boundary (the rest of the byte is zero).
void align(exi_bitstream_t* s);

}  // namespace exi

#endif
