// Hex text conversion.
#include "HexStringConvert.h"

#include <cstdio>

namespace {

// Converts between hex text and bytes in buffers the caller supplies, both directions returning a
// length or a negative code. HexNibble gives HexStringToBin its digit values and turns down other
// characters with -1.
int HexNibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int HexStringToBin(const char* text, unsigned char* out, int size) {
    if (text == nullptr || out == nullptr) return -1;
    long digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') continue;
        const int nibble = HexNibble(*p);
        if (nibble < 0) return -3;
        // The digit count is checked before the write, so size 2 takes four digits and a fifth
        // returns -2.
        if (digits >= 2L * size) return -2;
        if (digits % 2 == 0) {
            out[digits / 2] = static_cast<unsigned char>(nibble << 4);
        } else {
            out[digits / 2] = static_cast<unsigned char>(out[digits / 2] | nibble);
        }
        ++digits;
    }
    if (digits % 2 != 0) return -4;
    return static_cast<int>(digits / 2);
}

int BinToHexString(const unsigned char* data, int len, char* text, int textSize) {
    if (data == nullptr || text == nullptr) return -1;
    if (len < 0) len = 0;
    // Three characters per byte plus the NUL must fit: 2 bytes need textSize 7, and 6 gives -2.
    if (3L * len >= textSize) return -2;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < len; ++i) {
        text[3 * i] = kDigits[data[i] >> 4];
        text[3 * i + 1] = kDigits[data[i] & 0x0F];
        text[3 * i + 2] = ' ';
    }
    text[3 * len] = '\0';
    return 3 * len;
}
