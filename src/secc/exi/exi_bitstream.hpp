// Bit stream of the EXI codec: bit-packed, most significant bit first.
#ifndef EXI_BITSTREAM_HPP
#define EXI_BITSTREAM_HPP

#include <cstddef>
#include <cstdint>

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

int read_bits(exi_bitstream_t* s, unsigned n, uint32_t* v);   // n <= 32
int write_bits(exi_bitstream_t* s, unsigned n, uint32_t v);   // n <= 32
// EXI Unsigned Integer: 7 bits per byte, least significant group first.
int read_unsigned(exi_bitstream_t* s, uint64_t* v);
int write_unsigned(exi_bitstream_t* s, uint64_t v);
// Ends the stream at the next byte boundary (the rest of the byte is zero).
void align(exi_bitstream_t* s);

}  // namespace exi

#endif
