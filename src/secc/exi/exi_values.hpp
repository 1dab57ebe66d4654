// Helpers of the codec runtime: scalar access by C type, UTF-8, base64, hex.
#ifndef EXI_VALUES_HPP
#define EXI_VALUES_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "exi_grammar.hpp"

namespace exi {

template <class T>
T scalar_load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void scalar_store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Reads/writes a scalar member; signed values as int64, unsigned as uint64.
inline uint64_t load_unsigned(CType t, const uint8_t* p);
inline void store_unsigned(CType t, uint8_t* p, uint64_t v);
inline bool is_unsigned(CType t) { return t == CType::U8 || t == CType::U16 || t == CType::U32 || t == CType::U64; }

inline int64_t load_signed(CType t, const uint8_t* p) {
    switch (t) {
        case CType::I8: return scalar_load<int8_t>(p);
        case CType::I16: return scalar_load<int16_t>(p);
        case CType::I32: return scalar_load<int32_t>(p);
        case CType::I64: return scalar_load<int64_t>(p);
        case CType::Int: return scalar_load<int>(p);
        default: return static_cast<int64_t>(load_unsigned(t, p));
    }
}

inline uint64_t load_unsigned(CType t, const uint8_t* p) {
    switch (t) {
        case CType::U8: return scalar_load<uint8_t>(p);
        case CType::U16: return scalar_load<uint16_t>(p);
        case CType::U32: return scalar_load<uint32_t>(p);
        case CType::U64: return scalar_load<uint64_t>(p);
        default: return static_cast<uint64_t>(load_signed(t, p));
    }
}

inline void store_signed(CType t, uint8_t* p, int64_t v) {
    switch (t) {
        case CType::I8: scalar_store<int8_t>(p, static_cast<int8_t>(v)); break;
        case CType::I16: scalar_store<int16_t>(p, static_cast<int16_t>(v)); break;
        case CType::I32: scalar_store<int32_t>(p, static_cast<int32_t>(v)); break;
        case CType::I64: scalar_store<int64_t>(p, v); break;
        case CType::Int: scalar_store<int>(p, static_cast<int>(v)); break;
        default: store_unsigned(t, p, static_cast<uint64_t>(v)); break;
    }
}

inline void store_unsigned(CType t, uint8_t* p, uint64_t v) {
    switch (t) {
        case CType::U8: scalar_store<uint8_t>(p, static_cast<uint8_t>(v)); break;
        case CType::U16: scalar_store<uint16_t>(p, static_cast<uint16_t>(v)); break;
        case CType::U32: scalar_store<uint32_t>(p, static_cast<uint32_t>(v)); break;
        case CType::U64: scalar_store<uint64_t>(p, v); break;
        default: store_signed(t, p, static_cast<int64_t>(v)); break;
    }
}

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
