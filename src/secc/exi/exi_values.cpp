/*
 * Converts values between the form the records store and the forms used in EXI streams and XML
 * text: UTF-8, base64, hex and big integers. Decoders write into a caller's buffer of a given
 * capacity and report the length used through a pointer. Big integers are stored as a big-endian
 * magnitude plus a sign flag, but the stream functions work on a little-endian copy, where bit n
 * is simply bit n % 8 of byte n / 8.
 */
#include "exi_values.hpp"

#include <cstring>
#include <vector>

#include "base64.h"

#include "exi_errors.hpp"

namespace exi {

namespace {
// Returns -1 for a non-hex character. Lower case is accepted although hex_encode writes upper case
// only.
int hex_index(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace


// False is kept for surrogates and values above 0x10FFFF; lack of room is reported through *len
// instead. Example: 0x20AC takes the three-byte branch and gives E2 82 AC.
bool utf8_append(uint32_t cp, char* out, size_t cap, size_t* len) {
    char buf[4];
    size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        return false;
    }
    // Once *len is cap + 1 this test holds for every further call, so the overflow mark stays and
    // nothing more is written.
    if (*len + n > cap) {
        *len = cap + 1;  // tells the caller the value does not fit
        return true;
    }
    std::memcpy(out + *len, buf, n);
    *len += n;
    return true;
}

// The caller must ensure *i < len, because the lead byte is read before any length check. *i and
// *cp change only on success.
bool utf8_next(const char* s, size_t len, size_t* i, uint32_t* cp) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b = byte(*i);
    size_t n;
    uint32_t v;
    if (b < 0x80) { n = 1; v = b; }
    else if ((b & 0xE0) == 0xC0) { n = 2; v = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; v = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; v = b & 0x07; }
    else return false;
    if (*i + n > len) return false;
    for (size_t k = 1; k < n; ++k) {
        uint8_t c = byte(*i + k);
        if ((c & 0xC0) != 0x80) return false;
        v = (v << 6) | (c & 0x3F);
    }
    // Smallest value allowed for each sequence length, which rejects overlong forms: C0 AF yields
    // 0x2F, below the 0x80 needed for two bytes.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    *i += n;
    *cp = v;
    return true;
}

std::string base64_encode(const uint8_t* p, size_t n) { return Base64Encode(p, n, 0); }

bool base64_decode(const std::string& text, uint8_t* out, size_t cap, size_t* n) {
    std::vector<uint8_t> bytes;
    if (!Base64Decode(text.data(), text.size(), Base64Rules::kStrict, &bytes) || bytes.size() > cap) return false;
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *n = bytes.size();
    return true;
}

std::string hex_encode(const uint8_t* p, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

// Size is checked up front, so the loop cannot overrun. A bad digit midway leaves earlier bytes in
// out, but *n is not set.
bool hex_decode(const std::string& text, uint8_t* out, size_t cap, size_t* n) {
    if (text.size() % 2 != 0 || text.size() / 2 > cap) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int a = hex_index(text[i]), b = hex_index(text[i + 1]);
        if (a < 0 || b < 0) return false;
        out[i / 2] = static_cast<uint8_t>(a * 16 + b);
    }
    *n = text.size() / 2;
    return true;
}

// Reads a sign bit, then octets of seven value bits, lowest group first, with the top bit meaning
// more follow. Example: AC 02 sets le to 2C 01, so mag becomes 01 2C, which is 300.
int read_big_integer(exi_bitstream_t* s, uint8_t* mag, size_t cap, uint16_t* len, uint8_t* negative) {
    if (cap > kMaxBigBytes) return EXI_ERROR_INVALID_ARGUMENT;
    uint32_t sign = 0;
    int rc = read_bits(s, 1, &sign);
    if (rc != 0) return rc;
    // One byte more than cap, to take the carry of the increment below. With cap 1, a negative 255
    // becomes 00 01, two bytes, and is refused as out of range.
    uint8_t le[kMaxBigBytes + 1] = {};
    const size_t maxBits = (cap + 1) * 8;
    for (size_t bit = 0;; bit += 7) {
        uint32_t octet = 0;
        if ((rc = read_bits(s, 8, &octet)) != 0) return rc;
        for (unsigned k = 0; k < 7; ++k) {
            // Only set bits are checked against the limit, so zero padding beyond it is tolerated
            // up to the cut-off at the end of the loop.
            if (octet & (1u << k)) {
                if (bit + k >= maxBits) return EXI_ERROR_INTEGER_RANGE;
                le[(bit + k) / 8] = static_cast<uint8_t>(le[(bit + k) / 8] | (1u << ((bit + k) % 8)));
            }
        }
        if ((octet & 0x80u) == 0) break;
        if (bit > maxBits + 64) return EXI_ERROR_INTEGER_RANGE;  // runs of zero groups
    }
    if (sign) {
        for (size_t i = 0; i <= cap; ++i) {  // magnitude = value + 1
            if (++le[i] != 0) break;
        }
    }
    size_t n = cap + 1;
    while (n > 0 && le[n - 1] == 0) --n;
    if (n > cap) return EXI_ERROR_INTEGER_RANGE;
    for (size_t i = 0; i < n; ++i) mag[i] = le[n - 1 - i];
    *len = static_cast<uint16_t>(n);
    *negative = sign ? 1 : 0;
    return EXI_OK;
}

// Inverse of read_big_integer; range errors return before any bit is written. Example: -256 has
// magnitude 01 00, minus one is 255, sent as sign 1 and octets FF 01.
int write_big_integer(exi_bitstream_t* s, const uint8_t* mag, size_t len, bool negative) {
    if (len > kMaxBigBytes) return EXI_ERROR_INTEGER_RANGE;
    if (negative && len == 0) return EXI_ERROR_INTEGER_RANGE;  // no negative zero
    uint8_t le[kMaxBigBytes] = {};
    for (size_t i = 0; i < len; ++i) le[i] = mag[len - 1 - i];
    if (negative) {
        for (size_t i = 0; i < len; ++i) {  // write magnitude - 1
            // A zero byte wraps to FF and the borrow moves on to the next byte; a nonzero byte
            // absorbs it and ends the loop.
            if (le[i]-- != 0) break;
        }
    }
    size_t bits = len * 8;
    while (bits > 0 && !(le[(bits - 1) / 8] & (1u << ((bits - 1) % 8)))) --bits;
    // Zero still needs one octet. Otherwise the bit count is rounded up to groups of seven, so the
    // last group can reach past the magnitude, hence the bound on b below.
    size_t groups = bits == 0 ? 1 : (bits + 6) / 7;
    int rc = write_bits(s, 1, negative ? 1 : 0);
    for (size_t g = 0; rc == 0 && g < groups; ++g) {
        uint32_t octet = 0;
        for (unsigned k = 0; k < 7; ++k) {
            size_t b = g * 7 + k;
            if (b < len * 8 && (le[b / 8] & (1u << (b % 8)))) octet |= 1u << k;
        }
        if (g + 1 < groups) octet |= 0x80u;
        rc = write_bits(s, 8, octet);
    }
    return rc;
}

// Long division by 10, repeated on a copy because each pass overwrites the number with its
// quotient. Remainders come out lowest digit first and are put in front: 01 2C gives 0, 0, 3, read
// as 300. An empty magnitude gives "0" without a sign.
std::string big_to_decimal(const uint8_t* mag, size_t len, bool negative) {
    uint8_t work[kMaxBigBytes];
    size_t n = len < kMaxBigBytes ? len : kMaxBigBytes;
    std::memcpy(work, mag, n);
    std::string digits;
    for (;;) {
        bool zero = true;
        unsigned rem = 0;
        for (size_t i = 0; i < n; ++i) {
            unsigned cur = rem * 256 + work[i];
            work[i] = static_cast<uint8_t>(cur / 10);
            rem = cur % 10;
            zero = zero && work[i] == 0;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rem));
        if (zero) break;
    }
    return (negative && len > 0 ? "-" : "") + digits;
}

// Builds the number right-aligned in cap bytes, multiplying by 10 and adding each digit. mag and
// *len are written only on success, whereas *negative is set early. A sign without digits is
// refused.
bool big_from_decimal(const std::string& text, uint8_t* mag, size_t cap, uint16_t* len, uint8_t* negative) {
    size_t i = 0;
    *negative = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        *negative = text[0] == '-';
        i = 1;
    }
    if (i >= text.size() || cap > kMaxBigBytes) return false;
    uint8_t be[kMaxBigBytes] = {};
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        unsigned carry = static_cast<unsigned>(text[i] - '0');
        for (size_t k = cap; k-- > 0;) {
            unsigned cur = be[k] * 10u + carry;
            be[k] = static_cast<uint8_t>(cur & 0xFF);
            carry = cur >> 8;
        }
        // A carry out of the top byte means the number needs more than cap bytes: with cap 1,
        // "256" computes 25 * 10 + 6 and leaves carry 1.
        if (carry != 0) return false;
    }
    size_t skip = 0;
    while (skip < cap && be[skip] == 0) ++skip;
    *len = static_cast<uint16_t>(cap - skip);
    std::memcpy(mag, be + skip, cap - skip);
    // "-0" becomes plain zero, since write_big_integer refuses a negative empty magnitude.
    if (*len == 0) *negative = 0;
    return true;
}

}  // namespace exi
