// The register-table protocol between secc and its EVSE controller board: the register map, the
// unit conversions, the typed values of the registers and the data of the three commands. A plain
// codec without threads, logging or I/O; the frames are the FF 6A A6 frames of evse_frame.h.
//
// Commands (low byte of the function code):
//   1 multi-read   board -> secc  count, register numbers; answered with command 1: count, entries
//   3 multi-write  board -> secc  count, (number, 4-byte value)...
//   6 report       secc -> board  count, entries
// An entry of a 4-byte register is its number and value; a longer one (8, 40 or 48 bytes) is its
// number | 0x80, the value's length, the value.
//
// Registers are numbered below 83; all numbers inside are little-endian.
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

// Frame commands.
constexpr uint8_t kCmdMultiRead = 1;
constexpr uint8_t kCmdMultiWrite = 3;
constexpr uint8_t kCmdReport = 6;

// Entries longer than 4 bytes carry the number with this bit and a length byte.
constexpr uint8_t kLongRegFlag = 0x80;
constexpr int kSeccIdSize = 40;
constexpr int kBuildInfoSize = 48;
constexpr int kWriteEntrySize = 5;  // number and 4 value bytes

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
// CP voltage x 100, floored, within 0..65535 (a negative voltage gives 0).
uint16_t CpCentivolts(double volts);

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

// ---- readable registers --------------------------------------------------------------------

// Registers 0, 1 and 2: their length, or -3 when room is smaller. The texts are cut to their
// field less one and NUL-padded.
int PutVersion(uint8_t* out, int room);
int PutText(uint8_t* out, int room, int size, const char* text);

// Register 64: SLAC result, 0, the matched EV MAC (zeros for none). Its length, or -3.
int PutSlac(uint8_t* out, int room, uint8_t result, const uint8_t* mac);

// The wire values of the registers that carry the registered session (65 to 82).
struct SessionRegs {
    uint8_t handResult = 0;  // 65
    uint8_t protocol = 0;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    uint8_t evccId[8] = {};     // 66
    uint8_t sessionId[8] = {};  // 67
    uint32_t departureTime = 0;  // 68, s
    uint8_t transferMode = 0;    // 69: low 4 bits of each
    uint8_t paymentOption = 0;
    uint8_t scheduleTupleId = 0;
    int16_t evMaxVoltage = 0;  // 70, tenths
    int16_t evMaxCurrent = 0;
    int16_t evMaxPower = 0;  // 71, hundreds
    int16_t evEnergyRequest = 0;  // 72, hundreds
    int16_t evEnergyCapacity = 0;
    uint8_t fullSoc = 0;  // 73
    uint8_t bulkSoc = 0;
    uint8_t soc = 0;
    uint32_t timeToBulk = 0;  // 74, s
    uint32_t timeToFull = 0;  // 75, s
    int16_t evTargetVoltage = 0;  // 82, tenths
    int16_t evTargetCurrent = 0;
};
// The value of session register reg (65 to 82) into out: its length; all zero for a null
// session; -3 when room is smaller; 0 for a register that is no session register.
int PutSessionReg(uint8_t reg, const SessionRegs* session, uint8_t* out, int room);

// A command 1 reply or a command 6 report being built: count byte, then the entries, in at most
// limit bytes.
class EntryList {
public:
    EntryList(uint8_t* out, int limit) : m_out(out), m_limit(limit) {}
    // Where the value of reg goes, and in *room how many bytes it may take there (may be below 0).
    uint8_t* Slot(uint8_t reg, int* room);
    // The value of n bytes written at Slot(reg) becomes an entry.
    void Add(uint8_t reg, int n);
    // Writes the count byte; the size of the data.
    int Finish();
    int Count() const { return m_count; }

private:
    static int HeaderSize(uint8_t reg) { return ReadableRegLength(reg) > 4 ? 2 : 1; }
    uint8_t* m_out;
    int m_limit;
    int m_pos = 1;
    int m_count = 0;
};

// ---- commands from the board ---------------------------------------------------------------

// Command 1: the registers asked for. The count is the board's; the numbers that follow it bound
// it. -1 for fewer than 2 bytes.
struct MultiRead {
    const uint8_t* regs = nullptr;
    int count = 0;
    int Decode(const uint8_t* data, int len);
};

// Command 3: the entries in order. An entry that runs past the data ends the list (truncated).
// -1 for fewer than 2 bytes.
struct WriteEntry {
    uint8_t reg = 0;
    uint8_t value[4] = {};
};
struct MultiWrite {
    WriteEntry entries[255];
    int count = 0;
    bool truncated = false;
    int Decode(const uint8_t* data, int len);
};

// A board-written pair of 16-bit numbers (registers 32 to 35 and 49): bytes 0-1 and 2-3.
struct ValuePair {
    uint16_t lo = 0;
    uint16_t hi = 0;
    static ValuePair Of(const uint8_t value[4]) { return ValuePair{GetU16(value), GetU16(value + 2)}; }
};

// Register 16, work control.
struct WorkControl {
    uint32_t word = 0;
    int PayOptions() const { return (word >> 4) & 0x0F; }
    int ProtocolType() const { return word & 0x0F; }
    bool CertificateSupport() const { return (word & 0x8000u) != 0; }
    bool IsolateSupport() const { return (word & 0x4000u) != 0; }
    int EnergyTransMode() const { return (word >> 16) & 0xFF; }
};

// Register 80, a request of the board: cmd, para1, para2.
struct EvseRequest {
    uint8_t cmd = 0;
    uint8_t para1 = 0;
    uint16_t para2 = 0;
    static EvseRequest Of(const uint8_t value[4]) {
        return EvseRequest{value[0], value[1], GetU16(value + 2)};
    }
};

// ---- reports of secc -----------------------------------------------------------------------

// A report of register 81 alone: 01 51 type para1 para2 (6 bytes). Its size, or -1.
constexpr int kRequestReportLen = 6;
struct RequestReg {
    uint8_t type = 0;
    uint8_t para1 = 0;
    uint16_t para2 = 0;
    int Encode(uint8_t* out, int cap) const;
};

// Register 8: session state (0 without one), CP duty (percent), CP voltage x 100.
struct HeartbeatState {
    uint8_t sessionState = 0;
    uint8_t cpDuty = 0;
    uint16_t cpCentivolts = 0;
    void Put(uint8_t out[4]) const;
};
// Register 9: byte 0 bit 6 session registered, bit 5 vehicle connected (CP not State A);
// byte 1 bit 7 the board's requests enabled, bit 6 the board alive.
struct HeartbeatFlags {
    bool sessionRegistered = false;
    bool vehicleConnected = false;
    bool requestEnabled = false;
    bool boardAlive = false;
    void Put(uint8_t out[4]) const;
};
// The heartbeat report: 02 08 v v v v 09 v v v v (11 bytes). Its size, or -1.
constexpr int kHeartbeatReportLen = 11;
int EncodeHeartbeat(const uint8_t reg8[4], const uint8_t reg9[4], uint8_t* out, int cap);

}  // namespace table_regs

// The board's status register (48): byte 0 flags, byte 1 the request it works on or finished.
struct RegEVSEStatus_T {
    uint8_t flags;    // bit 7 ready, bit 6 RCD, bit 5 OnGoing, bit 4 sw, bits 0-2 isolation
    uint8_t request;  // request type (1 cable check, 2 authorization, 3 power)
    uint8_t unused[2];

    static RegEVSEStatus_T FromWord(uint32_t w) {
        return RegEVSEStatus_T{static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8),
                               {static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 24)}};
    }
    uint32_t Word() const {
        return static_cast<uint32_t>(flags) | static_cast<uint32_t>(request) << 8 |
               static_cast<uint32_t>(unused[0]) << 16 | static_cast<uint32_t>(unused[1]) << 24;
    }
    bool Ready() const { return (flags & 0x80) != 0; }
    bool RCD() const { return (flags & 0x40) != 0; }
    bool OnGoing() const { return (flags & 0x20) != 0; }
    bool Sw() const { return (flags & 0x10) != 0; }
    int Isolation() const { return flags & 0x07; }
};
