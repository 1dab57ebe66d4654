// Register map of the table protocol (TableEvse) and its unit conversions.
//
// Registers are numbered below 83; most hold 4 bytes, a few 8, 40 or 48. All numbers inside are
// little-endian.
//   readable (multi-read, and reported when a hook queued them)
//     0  version 01 00 00 00            1  SECC ID, 40 bytes          2  build text, 48 bytes
//     64 SLAC result and EV MAC, 8      65 handshake                  66 EVCC ID, 8
//     67 SessionID, 8                   68 departure time (s)         69 transfer mode, payment, tuple
//     70 EV max voltage, current /10    71 EV max power / 100         72 EV energy request, capacity / 100
//     73 full, bulk, present SoC        74 / 75 remaining time to bulk / full SoC (s)
//     76 a value in tenths no request fills (reads 0)                 82 EV target voltage, current /10
//   report-only: 8 session state, CP duty, CP voltage x 100; 9 connection flags; 81 request
//   board-written: 16 work control, 32 EVSE min V/I, 33 EVSE max V/I (tenths), 34 energy and
//     power (hundreds), 35 ripple and tolerance (tenths), 48 EVSE status, 49 present V/I (tenths),
//     80 EVSE request
// A register that reads a session value reads all zero without a registered session.
#pragma once

#include <cstdint>

namespace table_regs {

constexpr uint8_t kRegVersion = 0x00;
constexpr uint8_t kRegSeccId = 0x01;
constexpr uint8_t kRegBuildInfo = 0x02;
constexpr uint8_t kRegHeartbeatState = 0x08;
constexpr uint8_t kRegHeartbeatFlags = 0x09;
constexpr uint8_t kRegWorkControl = 0x10;
constexpr uint8_t kRegEvseMin = 0x20;
constexpr uint8_t kRegEvseMax = 0x21;
constexpr uint8_t kRegEvsePower = 0x22;
constexpr uint8_t kRegEvseTolerance = 0x23;
constexpr uint8_t kRegEvseStatus = 0x30;
constexpr uint8_t kRegEvsePresent = 0x31;
constexpr uint8_t kRegSlac = 0x40;
constexpr uint8_t kRegHandshake = 0x41;
constexpr uint8_t kRegEvccId = 0x42;
constexpr uint8_t kRegSessionId = 0x43;
constexpr uint8_t kRegDepartureTime = 0x44;
constexpr uint8_t kRegChargeMode = 0x45;
constexpr uint8_t kRegEvMaxVI = 0x46;
constexpr uint8_t kRegEvMaxPower = 0x47;
constexpr uint8_t kRegEvEnergy = 0x48;
constexpr uint8_t kRegEvSoc = 0x49;
constexpr uint8_t kRegTimeToBulk = 0x4A;
constexpr uint8_t kRegTimeToFull = 0x4B;
constexpr uint8_t kRegAcValue = 0x4C;
constexpr uint8_t kRegEvseRequest = 0x50;
constexpr uint8_t kRegRequest = 0x51;
constexpr uint8_t kRegEvTarget = 0x52;

// Entries longer than 4 bytes carry the number with this bit and a length byte.
constexpr uint8_t kLongRegFlag = 0x80;
constexpr int kSeccIdSize = 40;
constexpr int kBuildInfoSize = 48;

// Value length of a readable register, 0 for one that cannot be read.
int ReadableRegLength(uint8_t reg);

// secc -> board: value x 10 (tenths) or value / 100, truncated toward zero and saturated to a
// signed 16-bit number (a value beyond it must not wrap to the opposite sign on the board).
int16_t ToTenths(double value);
int16_t ToHundredths(double value);
// A 32-bit count saturated to the signed 32-bit range.
int32_t SaturateInt32(long long value);
// board -> secc: an unsigned 16-bit number in tenths (the remainder is dropped: 2505 is 250) and
// in hundreds.
float FromTenths(uint16_t raw);
float FromHundreds(uint16_t raw);

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace table_regs
