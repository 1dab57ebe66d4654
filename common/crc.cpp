// CRC-16/MODBUS, table-driven.
//
// The classic Modbus serial-line code keeps two byte registers and two 256-entry byte tables
// (auchCRCHi beginning 0x00 0xC1 0x81 0x40, auchCRCLo beginning 0x00 0xC0 0xC1 0x01). Those two
// tables are the low and high bytes of the one 16-bit table of the reflected polynomial 0xA001,
// which is what is built here at compile time; the result is the same CRC value.
#include "crc.h"

#include <array>

namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001u) : static_cast<uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> kCrcTable = MakeTable();
static_assert((kCrcTable[1] & 0xFF) == 0xC1 && (kCrcTable[1] >> 8) == 0xC0, "Modbus table");
static_assert((kCrcTable[3] & 0xFF) == 0x40 && (kCrcTable[3] >> 8) == 0x01, "Modbus table");

}  // namespace

uint16_t Crc16Modbus(const uint8_t* data, size_t len) {
    uint16_t crc = 0xFFFF;
    if (data == nullptr) return crc;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFFu]);
    }
    return crc;
}

uint8_t CRC16(const uint8_t* puchMsg, uint16_t usDataLen, uint8_t byte_flag) {
    const uint16_t crc = Crc16Modbus(puchMsg, usDataLen);
    return byte_flag == Hi ? static_cast<uint8_t>(crc >> 8) : static_cast<uint8_t>(crc & 0xFF);
}
