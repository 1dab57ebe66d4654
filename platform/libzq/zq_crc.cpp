// ModBusCRC: CRC-16/MODBUS as one 16-bit value.
#include "libzq.h"

uint16_t ModBusCRC(const unsigned char* buf, unsigned len) {
    // Bit-wise form: the frames it checks are short, and it keeps the layer free of a third copy of
    // the Modbus tables (the common library and the frame codec each have theirs).
    uint16_t crc = 0xFFFF;
    if (buf == nullptr) return crc;
    for (unsigned i = 0; i < len; ++i) {
        crc ^= buf[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}
