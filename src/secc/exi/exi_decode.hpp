// Runtime of the decoders: the bit reader with the stream's string table, and
// the reads of each kind of value, shared by the generated per-type decoders
// and the walk of the grammar tables (exi_decoder.cpp), so both read, refuse
// and leave the stream exactly alike.
#ifndef EXI_DECODE_HPP
#define EXI_DECODE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "exi_bitstream.hpp"
#include "exi_errors.hpp"

// The reads below are a few instructions each once their constant arguments
// are folded in: always inline them into the generated code.
#ifndef EXI_HOT
#define EXI_HOT inline __attribute__((always_inline))
#endif

// The code that tools/exigen writes for size: optimised for size and kept
// apart from the rest.
#ifndef EXI_COLD
#define EXI_COLD __attribute__((cold))
#endif

namespace exi {

// String table of one stream (W3C EXI 1.0 section 7.3): the global value
// partition in order of addition, each entry tagged with the qname whose
// local partition it also belongs to. Per call, so decoding is reentrant; the
// values share one buffer, so a stream without strings allocates nothing.
struct StringTable {
    struct Entry {
        uint16_t qname;
        uint32_t at;  // offset in text
        uint32_t size;
    };
    std::vector<Entry> entries;
    std::string text;

    void add(uint16_t qname, const char* value, size_t size) {
        entries.push_back({qname, static_cast<uint32_t>(text.size()), static_cast<uint32_t>(size)});
        text.append(value, size);
    }
    size_t local_count(uint16_t qname) const {
        size_t n = 0;
        for (const Entry& e : entries) n += e.qname == qname;
        return n;
    }
    const Entry* local(uint16_t qname, size_t index) const {
        for (const Entry& e : entries) {
            if (e.qname == qname && index-- == 0) return &e;
        }
        return nullptr;
    }
};

// The stream position is held here as one bit offset while decoding; the
// stream itself is brought up to date around the helpers that take it and at
// the end. The last bytes sit zero-padded in `tail`, so that every read is one
// 8-byte load.
class Reader {
public:
    explicit Reader(exi_bitstream_t* stream)
        : m_s(stream), m_data(stream->data), m_size(stream->size),
          m_bitpos(static_cast<uint64_t>(stream->pos) * 8 + stream->bit) {
        m_tailStart = m_size > 8 ? m_size - 8 : 0;
        if (m_size > m_tailStart) std::memcpy(m_tail, m_data + m_tailStart, m_size - m_tailStart);
    }

    exi_bitstream_t* stream() { return m_s; }
    void to_stream() {
        m_s->pos = static_cast<size_t>(m_bitpos >> 3);
        m_s->bit = static_cast<uint8_t>(m_bitpos & 7);
    }
    void from_stream() { m_bitpos = static_cast<uint64_t>(m_s->pos) * 8 + m_s->bit; }
    uint64_t bitpos() const { return m_bitpos; }
    void seek(uint64_t bitpos) { m_bitpos = bitpos; }
    // Whole bytes left from the position on.
    bool eight_bytes_left() const { return (m_bitpos >> 3) + 8 <= m_size; }

    // n <= 32.
    __attribute__((always_inline)) int read(unsigned n, uint32_t* v) {
        const uint64_t byte = m_bitpos >> 3;
        if (n == 0) {
            *v = 0;
            return EXI_OK;
        }
        const uint8_t* at;
        if (byte + 8 <= m_size) {
            at = m_data + byte;
        } else if (m_bitpos + n <= static_cast<uint64_t>(m_size) * 8) {
            at = m_tail + (byte - m_tailStart);
        } else {
            // Runs past the end: the stream ends up used, as when read bit by bit.
            if (byte < m_size) m_bitpos = static_cast<uint64_t>(m_size) * 8;
            return EXI_ERROR_END_OF_STREAM;
        }
        const uint64_t w = load_be64(at);
        *v = static_cast<uint32_t>((w << (m_bitpos & 7)) >> (64 - n));
        m_bitpos += n;
        return EXI_OK;
    }
    // The same out of line, for the code written for size (see namespace outline below).
    int read_outline(unsigned n, uint32_t* v);
    // EXI Unsigned Integer.
    __attribute__((always_inline)) int read_uns(uint64_t* v) {
        uint32_t octet = 0;
        int rc = read(8, &octet);
        if (rc != 0) return rc;
        if ((octet & 0x80u) == 0) {
            *v = octet;
            return EXI_OK;
        }
        return read_uns_rest(octet & 0x7Fu, v);
    }

    // Second-level event after the escape code of a state with `second`
    // productions: EE (where eeFirst) or an error.
    int second(unsigned second, unsigned secondBits, bool eeFirst);

    // A string (literal or string-table hit) into out[0..capacity), its length in *len.
    int string(uint16_t qname, char* out, uint16_t* len, uint32_t capacity, uint32_t maxChars);
    int binary(uint8_t* out, uint16_t* len, uint32_t capacity);
    int big_integer(uint8_t* mag, uint16_t* len, uint8_t* negative, uint32_t capacity);

private:
    int read_uns_rest(uint64_t first, uint64_t* v);

    exi_bitstream_t* m_s;
    const uint8_t* m_data;
    size_t m_size;
    uint64_t m_bitpos;
    size_t m_tailStart;  // first byte held in tail
    uint8_t m_tail[16] = {};
    StringTable m_table;
};

// ---- values --------------------------------------------------------------
// get_* read a value alone (an attribute, simple content); elem_* an element
// of simple type: CH, the value, EE, where CH and EE are code 0 of 1 bit or
// the escape to their undeclared productions. The common short forms
// (boolean, enumeration, n-bit, one-octet integer between the two codes) take
// one read. T is the member's type.

template <class T>
EXI_HOT int get_bool(Reader& r, T* out) {
    uint32_t raw = 0;
    const int rc = r.read(1, &raw);
    if (rc != 0) return rc;
    *out = static_cast<T>(raw);
    return EXI_OK;
}
template <class T>
EXI_HOT int get_enum(Reader& r, T* out, uint32_t count, unsigned nbits) {
    uint32_t raw = 0;
    const int rc = r.read(nbits, &raw);
    if (rc != 0) return rc;
    if (raw >= count) return EXI_ERROR_ENUM_RANGE;
    *out = static_cast<T>(raw);
    return EXI_OK;
}
template <class T>
EXI_HOT int get_nbit(Reader& r, T* out, int64_t min, int64_t max, unsigned nbits) {
    uint32_t raw = 0;
    const int rc = r.read(nbits, &raw);
    if (rc != 0) return rc;
    const int64_t value = min + static_cast<int64_t>(raw);
    if (value > max) return EXI_ERROR_INTEGER_RANGE;
    *out = static_cast<T>(value);
    return EXI_OK;
}
template <class T>
EXI_HOT int get_uns(Reader& r, T* out, int64_t min, uint64_t umax) {
    uint64_t u = 0;
    const int rc = r.read_uns(&u);
    if (rc != 0) return rc;
    if (u > umax || (min > 0 && u < static_cast<uint64_t>(min))) return EXI_ERROR_INTEGER_RANGE;
    *out = static_cast<T>(u);
    return EXI_OK;
}
template <class T>
EXI_HOT int get_int(Reader& r, T* out, int64_t min, int64_t max) {
    uint32_t sign = 0;
    uint64_t u = 0;
    int rc = r.read(1, &sign);
    if (rc != 0) return rc;
    if ((rc = r.read_uns(&u)) != 0) return rc;
    // Negative values carry magnitude - 1.
    if (u > static_cast<uint64_t>(INT64_MAX)) return EXI_ERROR_INTEGER_RANGE;
    const int64_t value = sign ? -static_cast<int64_t>(u) - 1 : static_cast<int64_t>(u);
    if (value < min || value > max) return EXI_ERROR_INTEGER_RANGE;
    *out = static_cast<T>(value);
    return EXI_OK;
}

// The long form of an element of simple type: get() reads the value, clear()
// empties it (an element without content).
template <class Get, class Clear>
inline int elem_long(Reader& r, Get get, Clear clear) {
    uint32_t code = 0;
    int rc = r.read(1, &code);
    if (rc != 0) return rc;
    if (code == 1) {
        // EE, AT(xsi:type), AT(xsi:nil), AT(*), SE(*), CH(untyped).
        if ((rc = r.second(6, 3, true)) != 0) return rc;
        clear();
        return EXI_OK;
    }
    if ((rc = get()) != 0) return rc;
    if ((rc = r.read(1, &code)) != 0) return rc;
    if (code == 1) return r.second(2, 1, false);
    return EXI_OK;
}

// The long forms out of line (one copy each in the library). They store the
// value where the inline forms would, into the member at out of size bytes
// (an integer or enumeration type).
namespace outline {
int long_bool(Reader& r, void* out, unsigned size);
int long_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits);
int long_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits);
int long_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax);
int long_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max);
}  // namespace outline

// The short form: width bits of code 0, raw, code 0; false (and the position
// back) where the stream holds something else.
EXI_HOT bool short_form(Reader& r, unsigned width, uint32_t* raw) {
    const uint64_t start = r.bitpos();
    uint32_t w = 0;
    if (r.read(width, &w) != 0 || (w >> (width - 1)) != 0 || (w & 1u) != 0) {
        r.seek(start);
        return false;
    }
    *raw = (w >> 1) & ((uint32_t{1} << (width - 2)) - 1u);
    return true;
}

// The short forms of each type: 1 with the value in *v, 0 where the stream
// holds the long form (the position back), or an error.
EXI_HOT int short_bool(Reader& r, uint64_t* v) {
    uint32_t raw = 0;
    if (!short_form(r, 3, &raw)) return 0;
    *v = raw;
    return 1;
}
EXI_HOT int short_enum(Reader& r, uint32_t count, unsigned nbits, uint64_t* v) {
    uint32_t raw = 0;
    if (!short_form(r, nbits + 2, &raw)) return 0;
    if (raw >= count) return EXI_ERROR_ENUM_RANGE;
    *v = raw;
    return 1;
}
EXI_HOT int short_nbit(Reader& r, int64_t min, int64_t max, unsigned nbits, int64_t* v) {
    uint32_t raw = 0;
    if (!short_form(r, nbits + 2, &raw)) return 0;
    const int64_t value = min + static_cast<int64_t>(raw);
    if (value > max) return EXI_ERROR_INTEGER_RANGE;
    *v = value;
    return 1;
}
EXI_HOT int short_uns(Reader& r, int64_t min, uint64_t umax, uint64_t* v) {
    const uint64_t start = r.bitpos();
    uint32_t raw = 0;
    if (!short_form(r, 10, &raw)) return 0;
    if ((raw & 0x80u) != 0) {
        r.seek(start);  // more groups follow
        return 0;
    }
    const uint64_t u = raw;
    if (u > umax || (min > 0 && u < static_cast<uint64_t>(min))) return EXI_ERROR_INTEGER_RANGE;
    *v = u;
    return 1;
}
EXI_HOT int short_int(Reader& r, int64_t min, int64_t max, int64_t* v) {
    const uint64_t start = r.bitpos();
    uint32_t raw = 0;
    if (!short_form(r, 11, &raw)) return 0;
    if ((raw & 0x80u) != 0) {
        r.seek(start);
        return 0;
    }
    const int64_t value = (raw & 0x100u) ? -static_cast<int64_t>(raw & 0x7Fu) - 1 : static_cast<int64_t>(raw & 0x7Fu);
    if (value < min || value > max) return EXI_ERROR_INTEGER_RANGE;
    *v = value;
    return 1;
}

// Inline: the short form; the long form is a call.
template <class T>
EXI_HOT int elem_bool(Reader& r, T* out) {
    uint64_t v = 0;
    const int s = short_bool(r, &v);
    if (s > 0) *out = static_cast<T>(v);
    return s != 0 ? (s < 0 ? s : EXI_OK) : outline::long_bool(r, out, sizeof *out);
}
template <class T>
EXI_HOT int elem_enum(Reader& r, T* out, uint32_t count, unsigned nbits) {
    uint64_t v = 0;
    const int s = short_enum(r, count, nbits, &v);
    if (s > 0) *out = static_cast<T>(v);
    return s != 0 ? (s < 0 ? s : EXI_OK) : outline::long_enum(r, out, sizeof *out, count, nbits);
}
template <class T>
EXI_HOT int elem_nbit(Reader& r, T* out, int64_t min, int64_t max, unsigned nbits) {
    int64_t v = 0;
    const int s = short_nbit(r, min, max, nbits, &v);
    if (s > 0) *out = static_cast<T>(v);
    return s != 0 ? (s < 0 ? s : EXI_OK) : outline::long_nbit(r, out, sizeof *out, min, max, nbits);
}
template <class T>
EXI_HOT int elem_uns(Reader& r, T* out, int64_t min, uint64_t umax) {
    uint64_t v = 0;
    const int s = short_uns(r, min, umax, &v);
    if (s > 0) *out = static_cast<T>(v);
    return s != 0 ? (s < 0 ? s : EXI_OK) : outline::long_uns(r, out, sizeof *out, min, umax);
}
template <class T>
EXI_HOT int elem_int(Reader& r, T* out, int64_t min, int64_t max) {
    int64_t v = 0;
    const int s = short_int(r, min, max, &v);
    if (s > 0) *out = static_cast<T>(v);
    return s != 0 ? (s < 0 ? s : EXI_OK) : outline::long_int(r, out, sizeof *out, min, max);
}
// Strings and binary values: the long form only (no short form to try).
int elem_string(Reader& r, uint16_t qname, char* out, uint16_t* len, uint32_t capacity, uint32_t maxChars);
int elem_binary(Reader& r, uint8_t* out, uint16_t* len, uint32_t capacity);
int elem_bigint(Reader& r, uint8_t* mag, uint16_t* len, uint8_t* negative, uint32_t capacity);

// ---- the same reads out of line -------------------------------------------
// The code that tools/exigen writes for size (every type outside the messages
// a session repeats) calls these: one copy of each value read in the library.
namespace outline {
int get_bool(Reader& r, void* out, unsigned size);
int get_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits);
int get_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits);
int get_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax);
int get_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max);
int elem_bool(Reader& r, void* out, unsigned size);
int elem_enum(Reader& r, void* out, unsigned size, uint32_t count, unsigned nbits);
int elem_nbit(Reader& r, void* out, unsigned size, int64_t min, int64_t max, unsigned nbits);
int elem_uns(Reader& r, void* out, unsigned size, int64_t min, uint64_t umax);
int elem_int(Reader& r, void* out, unsigned size, int64_t min, int64_t max);

template <class T>
EXI_HOT int get_bool(Reader& r, T* out) {
    return get_bool(r, out, sizeof *out);
}
template <class T>
EXI_HOT int get_enum(Reader& r, T* out, uint32_t count, unsigned nbits) {
    return get_enum(r, out, sizeof *out, count, nbits);
}
template <class T>
EXI_HOT int get_nbit(Reader& r, T* out, int64_t min, int64_t max, unsigned nbits) {
    return get_nbit(r, out, sizeof *out, min, max, nbits);
}
template <class T>
EXI_HOT int get_uns(Reader& r, T* out, int64_t min, uint64_t umax) {
    return get_uns(r, out, sizeof *out, min, umax);
}
template <class T>
EXI_HOT int get_int(Reader& r, T* out, int64_t min, int64_t max) {
    return get_int(r, out, sizeof *out, min, max);
}
template <class T>
EXI_HOT int elem_bool(Reader& r, T* out) {
    return elem_bool(r, out, sizeof *out);
}
template <class T>
EXI_HOT int elem_enum(Reader& r, T* out, uint32_t count, unsigned nbits) {
    return elem_enum(r, out, sizeof *out, count, nbits);
}
template <class T>
EXI_HOT int elem_nbit(Reader& r, T* out, int64_t min, int64_t max, unsigned nbits) {
    return elem_nbit(r, out, sizeof *out, min, max, nbits);
}
template <class T>
EXI_HOT int elem_uns(Reader& r, T* out, int64_t min, uint64_t umax) {
    return elem_uns(r, out, sizeof *out, min, umax);
}
template <class T>
EXI_HOT int elem_int(Reader& r, T* out, int64_t min, int64_t max) {
    return elem_int(r, out, sizeof *out, min, max);
}
}  // namespace outline

// A document or fragment: header, then read_root(reader, root, ctx). A stream that
// fails leaves what it decoded up to the failure in a cleared record, as
// callers that look at a partly decoded header expect: the record is cleared
// and the stream decoded again (rare, so this costs nothing).
int decode_stream(exi_bitstream_t* s, void* root, size_t size, int (*read_root)(Reader&, void*, const void*),
                  const void* ctx);

}  // namespace exi

#endif
