// Hex text conversion.
#include "HexStringConvert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One conversion to try: `size` is the room in the output buffer in bytes, not the length of
// `text`.
struct HexToBinCase {
    const char* name;
    const char* text;
    int size;
    int expected;                 // result code or byte count
    std::vector<unsigned char> bytes;  // checked when expected > 0
};

TEST(HexStringToBin, Table) {
    const HexToBinCase cases[] = {
        {"plain", "0A1b", 4, 2, {0x0A, 0x1B}},
        {"blank between bytes", "0A 1b", 4, 2, {0x0A, 0x1B}},
        {"blanks inside a byte", "0 A1 b", 4, 2, {0x0A, 0x1B}},
        {"tabs", "\tff\t00", 2, 2, {0xFF, 0x00}},
        {"exactly fills the buffer", "0102", 2, 2, {0x01, 0x02}},
        {"empty text", "", 4, 0, {}},
        {"more digits than room", "0102", 1, -2, {}},
        {"bad character", "01x2", 4, -3, {}},
        {"odd digit count", "012", 4, -4, {}},
    };
    for (const HexToBinCase& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char out[8] = {};
        // `size` is passed on as the room in `out`, so a row above 8 would let the conversion
        // write past the array.
        ASSERT_LE(c.size, 8);
        EXPECT_EQ(HexStringToBin(c.text, out, c.size), c.expected);
        if (c.expected > 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + c.expected), c.bytes);
        }
    }
    unsigned char out[2];
    EXPECT_EQ(HexStringToBin(nullptr, out, 2), -1);
    EXPECT_EQ(HexStringToBin("00", nullptr, 2), -1);
}

// The buffer size is never exceeded, even by the high nibble of a byte that does not fit.
TEST(HexStringToBin, NeverWritesBeyondSize) {
    // The third byte is a guard: the call is told of two bytes only. The fifth digit has no room
    // and also makes the count odd, and the result is -2, not the -4 of an odd count.
    unsigned char out[3] = {0x55, 0x55, 0x55};
    EXPECT_EQ(HexStringToBin("AABBC", out, 2), -2);
    EXPECT_EQ(out[2], 0x55);
}

struct BinToHexCase {
    const char* name;
    std::vector<unsigned char> data;
    // Each byte takes three characters and the NUL one more: two bytes need 2 * 3 + 1 = 7, while
    // the result, 6, leaves the NUL out.
    int textSize;
    int expected;
    const char* text;  // checked when expected >= 0
};

TEST(BinToHexString, Table) {
    const BinToHexCase cases[] = {
        {"two bytes with room for the NUL", {0x0A, 0xFF}, 7, 6, "0A FF "},
        {"no room for the NUL", {0x0A, 0xFF}, 6, -2, nullptr},
        {"no bytes", {}, 1, 0, ""},
    };
    for (const BinToHexCase& c : cases) {
        SCOPED_TRACE(c.name);
        char text[16];
        // A known fill lets the refused row show that the first character was left alone.
        std::memset(text, 'x', sizeof(text));
        const unsigned char none = 0;
        // data() of an empty vector may be null, which would give -1 instead of the 0 expected for
        // no bytes.
        const unsigned char* data = c.data.empty() ? &none : c.data.data();
        EXPECT_EQ(BinToHexString(data, static_cast<int>(c.data.size()), text, c.textSize), c.expected);
        if (c.expected >= 0) {
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text[0], 'x');  // nothing written on refusal
        }
    }
    char text[8];
    EXPECT_EQ(BinToHexString(nullptr, 1, text, 8), -1);
}

}  // namespace
