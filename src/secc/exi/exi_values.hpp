// Helpers of the codec runtime: scalar access by C type, UTF-8, base64, hex.
#ifndef EXI_VALUES_HPP
#define EXI_VALUES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "exi_grammar.hpp"

namespace exi {

// Reads/writes a scalar member; signed values as int64, unsigned as uint64.
int64_t load_signed(CType t, const uint8_t* p);
uint64_t load_unsigned(CType t, const uint8_t* p);
void store_signed(CType t, uint8_t* p, int64_t v);
void store_unsigned(CType t, uint8_t* p, uint64_t v);
bool is_unsigned(CType t);

inline uint16_t load_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Appends the UTF-8 form of a code point; false for a non-scalar value.
bool utf8_append(uint32_t cp, char* out, size_t cap, size_t* len);
// Next code point of UTF-8 text; false for malformed text.
bool utf8_next(const char* s, size_t len, size_t* i, uint32_t* cp);

std::string base64_encode(const uint8_t* p, size_t n);
bool base64_decode(const std::string& text, uint8_t* out, size_t cap, size_t* n);
std::string hex_encode(const uint8_t* p, size_t n);
bool hex_decode(const std::string& text, uint8_t* out, size_t cap, size_t* n);

// Big integers: magnitude big-endian without leading zero bytes, at most
// 64 bytes. EXI writes them as Integer: sign bit, then the magnitude (minus
// one for negative values) as an Unsigned Integer of any length.
constexpr size_t kMaxBigBytes = 64;
int read_big_integer(exi_bitstream_t* s, uint8_t* mag, size_t cap, uint16_t* len, uint8_t* negative);
int write_big_integer(exi_bitstream_t* s, const uint8_t* mag, size_t len, bool negative);
std::string big_to_decimal(const uint8_t* mag, size_t len, bool negative);
bool big_from_decimal(const std::string& text, uint8_t* mag, size_t cap, uint16_t* len, uint8_t* negative);

// Slot of a field's value: the member, or array element i.
inline const uint8_t* field_slot(const FieldDesc& f, const uint8_t* base, unsigned i) {
    return base + f.offset + static_cast<size_t>(i) * f.stride;
}
// Number of values a field holds in a struct: 0/1, or the array count.
inline unsigned field_count(const FieldDesc& f, const uint8_t* base) {
    switch (f.occurs) {
        case kOccursOne:
            return 1;
        case kOccursOptional:
            return base[f.used] != 0 ? 1 : 0;
        default:
            return load_u16(base + f.used);
    }
}

}  // namespace exi

#endif
