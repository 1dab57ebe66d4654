// CRC-16/MODBUS check values.
#include "crc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct CrcCase {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t hi;
    uint8_t lo;
};

TEST(Crc16, KnownValues) {
    const std::string digits = "123456789";
    const CrcCase cases[] = {
        {"check input 123456789", std::vector<uint8_t>(digits.begin(), digits.end()), 0x4B, 0x37},
        // Modbus read-holding-registers request; on the line the CRC goes out as 84 0A.
        {"modbus 01 03 00 00 00 01", {0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x0A, 0x84},
        {"no bytes", {}, 0xFF, 0xFF},
        {"single zero byte", {0x00}, 0x40, 0xBF},
    };
    for (const CrcCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto len = static_cast<uint16_t>(c.data.size());
        EXPECT_EQ(CRC16(c.data.data(), len, Hi), c.hi);
        EXPECT_EQ(CRC16(c.data.data(), len, Lo), c.lo);
    }
}

TEST(Crc16, AnyFlagOtherThanHiGivesLowByte) {
    const uint8_t data[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CRC16(data, sizeof(data), 7), 0x37);
}

// Appending the CRC low byte first (Modbus order) gives a residue of zero over the whole frame:
// catches a swapped table or swapped result bytes on long inputs.
TEST(Crc16, FrameWithItsCrcHasZeroResidue) {
    std::vector<uint8_t> frame;
    for (int i = 0; i < 1000; ++i) frame.push_back(static_cast<uint8_t>(i * 7 + 3));
    const auto len = static_cast<uint16_t>(frame.size());
    const uint8_t lo = CRC16(frame.data(), len, Lo);
    const uint8_t hi = CRC16(frame.data(), len, Hi);
    frame.push_back(lo);
    frame.push_back(hi);
    EXPECT_EQ(CRC16(frame.data(), static_cast<uint16_t>(frame.size()), Hi), 0x00);
    EXPECT_EQ(CRC16(frame.data(), static_cast<uint16_t>(frame.size()), Lo), 0x00);
}

}  // namespace
