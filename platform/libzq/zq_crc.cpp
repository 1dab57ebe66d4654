// ModBusCRC: CRC-16/MODBUS as one 16-bit value, the common library's.
#include "libzq.h"

uint16_t ModBusCRC(const unsigned char* buf, unsigned len) { return Crc16Modbus(buf, len); }
