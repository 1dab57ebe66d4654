/*
 * Reads and writes bit fields and EXI Unsigned Integers on a byte buffer, with pos and bit as the
 * shared cursor. The inline read_bits and write_bits handle the case of eight or more bytes left
 * and fall back to the slow versions near the end of the buffer. The multi-byte integer routines
 * go through those inline functions, and an encoder calls align last, so that pos becomes the
 * stream's length.
 */
#include "exi_bitstream.hpp"

#include <cstring>

#include "exi_errors.hpp"

void exi_bitstream_init(exi_bitstream_t* stream, uint8_t* data, size_t size, size_t pos) {
    stream->data = data;
    stream->size = size;
    stream->pos = pos;
    stream->bit = 0;
}

namespace exi {

int read_bits_slow(exi_bitstream_t* s, unsigned n, uint32_t* v) {
    // A width of zero succeeds even at the end of the buffer, and must not reach the shift by 64 -
    // n below, which would be undefined for 64.
    if (n == 0) {
        *v = 0;
        return EXI_OK;
    }
    if (s->pos >= s->size) {
        return EXI_ERROR_END_OF_STREAM;
    }
    // Fewer than eight bytes left: the same step on a zero-padded copy.
    const size_t left = s->size - s->pos;
    uint8_t tail[8] = {};
    std::memcpy(tail, s->data + s->pos, left < 8 ? left : 8);
    // With two bytes left and bit at 5, 11 more bits just fit (16), while 12 would need 17 and
    // fail.
    if (static_cast<size_t>(s->bit) + n > (left < 8 ? left : 8) * 8) {
        // Runs past the end: the stream ends up used, as when read bit by bit.
        s->pos = s->size;
        s->bit = 0;
        return EXI_ERROR_END_OF_STREAM;
    }
    const uint64_t w = load_be64(tail);
    *v = static_cast<uint32_t>((w << s->bit) >> (64 - n));
    const unsigned end = s->bit + n;
    s->pos += end >> 3;
    s->bit = static_cast<uint8_t>(end & 7);
    return EXI_OK;
}

int write_bits_slow(exi_bitstream_t* s, unsigned n, uint32_t v) {
    while (n > 0) {
        if (s->pos >= s->size) {
            return EXI_ERROR_BUFFER_FULL;
        }
        // Later bits are ORed in, so a fresh byte has to lose its old content first.
        if (s->bit == 0) {
            s->data[s->pos] = 0;
        }
        unsigned avail = 8u - s->bit;
        unsigned take = n < avail ? n : avail;
        // Takes the highest bits still unwritten. With bit at 6, the five bits 10110 split into
        // 10, ending this byte, and 110, which starts the next as 0xC0.
        uint32_t chunk = (v >> (n - take)) & ((1u << take) - 1u);
        s->data[s->pos] = static_cast<uint8_t>(s->data[s->pos] | (chunk << (avail - take)));
        n -= take;
        s->bit = static_cast<uint8_t>(s->bit + take);
        if (s->bit == 8) {
            s->bit = 0;
            ++s->pos;
        }
    }
    return EXI_OK;
}

// For the bytes 0xAC 0x02, first is 44 and the second group adds 2 << 7, giving 300.
int read_unsigned_rest(exi_bitstream_t* s, uint64_t first, uint64_t* v) {
    uint64_t out = first;
    for (unsigned shift = 7;; shift += 7) {
        uint32_t octet = 0;
        int rc = read_bits(s, 8, &octet);
        if (rc != 0) {
            return rc;
        }
        uint64_t part = octet & 0x7Fu;
        // A 64-bit value takes at most ten groups; the tenth holds one bit.
        if (shift > 63 || (shift == 63 && part > 1)) {
            return EXI_ERROR_INTEGER_RANGE;
        }
        out |= part << shift;
        if ((octet & 0x80u) == 0) {
            break;
        }
    }
    *v = out;
    return EXI_OK;
}

int write_unsigned_long(exi_bitstream_t* s, uint64_t v) {
    // Runs at least once, so zero still yields one byte; 300 becomes 0xAC 0x02.
    do {
        uint32_t octet = static_cast<uint32_t>(v & 0x7Fu);
        v >>= 7;
        if (v != 0) {
            octet |= 0x80u;
        }
        int rc = write_bits(s, 8, octet);
        if (rc != 0) {
            return rc;
        }
    } while (v != 0);
    return EXI_OK;
}

void align(exi_bitstream_t* s) {
    if (s->bit != 0) {
        s->bit = 0;
        ++s->pos;
    }
}

}  // namespace exi
