// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF, no final XOR): the one
// implementation of the station. The frame codec (CRC16_Modbus) and the platform layer (ModBusCRC)
// keep their names as thin wrappers of Crc16Modbus.
#pragma once

#include <cstddef>
#include <cstdint>

// The 16-bit CRC value of `len` bytes at `data` ("123456789" gives 0x4B37); 0xFFFF for none.
uint16_t Crc16Modbus(const uint8_t* data, size_t len);

// Byte flag of CRC16: Hi gives bits 15..8 of the CRC value, Lo (or any other flag) bits 7..0.
enum CRC_BYTE_FLAG : uint8_t { Hi = 0, Lo = 1 };

// One byte of the CRC-16/MODBUS of usDataLen bytes at puchMsg ("123456789" gives 0x4B37:
// Hi 0x4B, Lo 0x37). On a Modbus RTU line the Lo byte is sent first.
uint8_t CRC16(const uint8_t* puchMsg, uint16_t usDataLen, uint8_t byte_flag);
