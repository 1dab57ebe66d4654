// The register-table protocol: register values, entry lists, the board's commands and the reports.
#include "table_regs.h"

#include <cmath>
#include <cstring>

namespace table_regs {

// Gives the size of the value alone, without the entry header. 0 marks a register that cannot be
// read, so a new readable register needs a case here as well as one in the function that fills it.
int ReadableRegLength(uint8_t reg) {
    switch (reg) {
        case kRegSeccId: return kSeccIdSize;
        case kRegBuildInfo: return kBuildInfoSize;
        case kRegSlac:
        case kRegEvccId:
        case kRegSessionId: return 8;
        case kRegVersion:
        case kRegHandshake:
        case kRegDepartureTime:
        case kRegChargeMode:
        case kRegEvMaxVI:
        case kRegEvMaxPower:
        case kRegEvEnergy:
        case kRegEvSoc:
        case kRegTimeToBulk:
        case kRegTimeToFull:
        case kRegAcValue:
        case kRegEvTarget: return 4;
        default: return 0;
    }
}

namespace {
// Truncation comes before the range tests, so 32767.9 still counts as 32767. NaN is handled first
// because it would pass both comparisons and reach a cast that is undefined for it.
int16_t SaturateInt16(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(v);
}
}  // namespace

int16_t ToTenths(double value) { return SaturateInt16(value * 10.0); }
// Divides by 100, so the result counts whole hundreds: 80000 gives 800, and 150050 gives 1500 with
// the remainder dropped. FromHundreds is the way back.
int16_t ToHundredths(double value) { return SaturateInt16(value / 100.0); }

int32_t SaturateInt32(long long value) {
    if (value > 2147483647LL) return 2147483647;
    // The minimum is written as a subtraction because 2147483648 does not fit an int, so its
    // negated literal would have a wider type.
    if (value < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int32_t>(value);
}

float FromTenths(uint16_t raw) { return static_cast<float>(raw / 10); }
// Even 65535 gives 6553500, which a float still holds exactly.
float FromHundreds(uint16_t raw) { return static_cast<float>(raw) * 100.0f; }

uint16_t CpCentivolts(double volts) {
    // Rounds down before the range tests: 8.996 V becomes 899. A negative voltage such as -12 V
    // ends up as 0, since the register value is unsigned.
    const double centivolts = std::floor(volts * 100.0);
    if (centivolts > 65535.0) return 65535;
    if (centivolts > 0.0) return static_cast<uint16_t>(centivolts);
    return 0;  // negative, zero or NaN
}

// ---- readable registers --------------------------------------------------------------------

int PutVersion(uint8_t* out, int room) {
    // -3 means the value does not fit and nothing was written. It differs from 0, which
    // PutSessionReg returns for a register it does not serve.
    if (room < 4) return -3;
    const uint8_t version[4] = {0x01, 0x00, 0x00, 0x00};
    std::memcpy(out, version, 4);
    return 4;
}

int PutText(uint8_t* out, int room, int size, const char* text) {
    if (room < size) return -3;
    std::memset(out, 0, static_cast<size_t>(size));
    // At most size - 1 characters are copied, so the last byte stays zero as terminator. This
    // needs a size of at least 1. A null text leaves the field all zero and still returns the full
    // size.
    if (text != nullptr) std::memcpy(out, text, strnlen(text, static_cast<size_t>(size - 1)));
    return size;
}

int PutSlac(uint8_t* out, int room, uint8_t result, const uint8_t* mac) {
    if (room < 8) return -3;
    // Clearing first leaves byte 1 at zero, and also the six address bytes when mac is null.
    std::memset(out, 0, 8);
    out[0] = result;
    if (mac != nullptr) std::memcpy(out + 2, mac, 6);
    return 8;
}

// The first switch admits only session registers, the second fills them. Others give 0 even if
// they are readable, such as kRegVersion, because they have their own Put functions. A new session
// register has to be added to both switches and to ReadableRegLength.
int PutSessionReg(uint8_t reg, const SessionRegs* s, uint8_t* out, int room) {
    switch (reg) {
        case kRegHandshake:
        case kRegEvccId:
        case kRegSessionId:
        case kRegDepartureTime:
        case kRegChargeMode:
        case kRegEvMaxVI:
        case kRegEvMaxPower:
        case kRegEvEnergy:
        case kRegEvSoc:
        case kRegTimeToBulk:
        case kRegTimeToFull:
        case kRegAcValue:
        case kRegEvTarget: break;
        default: return 0;
    }
    const int length = ReadableRegLength(reg);
    if (room < length) return -3;
    // The zeros are the answer when there is no session: the register keeps its full length. They
    // also supply the bytes some cases leave alone, such as the first two of kRegEvMaxPower.
    std::memset(out, 0, static_cast<size_t>(length));
    if (s == nullptr) return length;
    switch (reg) {
        case kRegHandshake:
            out[0] = s->handResult;
            out[1] = s->protocol;
            out[2] = s->versionMajor;
            out[3] = s->versionMinor;
            break;
        case kRegEvccId: std::memcpy(out, s->evccId, 8); break;
        case kRegSessionId: std::memcpy(out, s->sessionId, 8); break;
        case kRegDepartureTime: PutU32(out, s->departureTime); break;
        case kRegChargeMode:
            // Two four-bit values share the byte, transfer mode low and payment option high: mode
            // 3 with option 1 gives 0x13. The masks keep a larger value from spilling into its
            // neighbour.
            out[0] = static_cast<uint8_t>((s->transferMode & 0x0F) | (s->paymentOption & 0x0F) << 4);
            out[1] = static_cast<uint8_t>((s->scheduleTupleId & 0x0F) << 4);
            break;
        case kRegEvMaxVI:
            PutU16(out, static_cast<uint16_t>(s->evMaxVoltage));
            PutU16(out + 2, static_cast<uint16_t>(s->evMaxCurrent));
            break;
        case kRegEvMaxPower: PutU16(out + 2, static_cast<uint16_t>(s->evMaxPower)); break;
        case kRegEvEnergy:
            PutU16(out, static_cast<uint16_t>(s->evEnergyRequest));
            PutU16(out + 2, static_cast<uint16_t>(s->evEnergyCapacity));
            break;
        case kRegEvSoc:
            out[1] = s->fullSoc;
            out[2] = s->bulkSoc;
            out[3] = s->soc;
            break;
        case kRegTimeToBulk: PutU32(out, s->timeToBulk); break;
        case kRegTimeToFull: PutU32(out, s->timeToFull); break;
        case kRegAcValue: break;  // no V2G request fills the value it would carry
        case kRegEvTarget:
            PutU16(out, static_cast<uint16_t>(s->evTargetVoltage));
            PutU16(out + 2, static_cast<uint16_t>(s->evTargetCurrent));
            break;
        default: break;
    }
    return length;
}

// Offers the place for the next value, behind the space its header will need. Nothing is committed
// until Add, so a value that failed can simply be left out. The room may come out negative, which
// the Put functions answer with -3.
uint8_t* EntryList::Slot(uint8_t reg, int* room) {
    const int header = HeaderSize(reg);
    *room = m_limit - m_pos - header;
    return m_out + m_pos + header;
}

// Call it after the value was written through Slot, with the same reg and the positive length the
// Put function returned. The long header also stores that length in one byte, so an 8-byte value
// moves the position by 10.
void EntryList::Add(uint8_t reg, int n) {
    if (HeaderSize(reg) == 2) {
        m_out[m_pos] = static_cast<uint8_t>(reg | kLongRegFlag);
        m_out[m_pos + 1] = static_cast<uint8_t>(n);
    } else {
        m_out[m_pos] = reg;
    }
    m_pos += HeaderSize(reg) + n;
    ++m_count;
}

int EntryList::Finish() {
    // The count is known only after the last Add, so the first byte is filled in here.
    m_out[0] = static_cast<uint8_t>(m_count);
    return m_pos;
}

// ---- commands from the board ---------------------------------------------------------------

int MultiRead::Decode(const uint8_t* data, int len) {
    if (data == nullptr || len < 2) return -1;
    count = data[0];
    // A count larger than the data is reduced to what arrived: 5 announced in a 4-byte message
    // gives 3.
    if (count > len - 1) count = len - 1;
    // Points into the caller's data without copying, so that buffer must stay valid while regs is
    // used.
    regs = data + 1;
    return 0;
}

int MultiWrite::Decode(const uint8_t* data, int len) {
    // Reset before the check, so a failed decode does not leave entries of an earlier message
    // counted.
    count = 0;
    truncated = false;
    if (data == nullptr || len < 2) return -1;
    const int n = data[0];
    int pos = 1;
    for (int i = 0; i < n; ++i) {
        // An incomplete entry ends the loop, but the complete ones before it stay and the result
        // is still 0. Callers have to look at truncated to notice the loss.
        if (pos + kWriteEntrySize > len) {
            truncated = true;
            break;
        }
        entries[count].reg = data[pos];
        std::memcpy(entries[count].value, data + pos + 1, 4);
        ++count;
        pos += kWriteEntrySize;
    }
    return 0;
}

// ---- reports of secc -----------------------------------------------------------------------

int RequestReg::Encode(uint8_t* out, int cap) const {
    if (out == nullptr || cap < kRequestReportLen) return -1;
    // The report is an entry list with one entry: the count, the register number, then its four
    // value bytes, made up of type, para1 and the two bytes of para2.
    out[0] = 1;
    out[1] = kRegRequest;
    out[2] = type;
    out[3] = para1;
    PutU16(out + 4, para2);
    return kRequestReportLen;
}

void HeartbeatState::Put(uint8_t out[4]) const {
    out[0] = sessionState;
    out[1] = cpDuty;
    PutU16(out + 2, cpCentivolts);
}

void HeartbeatFlags::Put(uint8_t out[4]) const {
    // Each flag has its own bit, so a registered session with a connected vehicle gives 0x60.
    out[0] = static_cast<uint8_t>((sessionRegistered ? 0x40 : 0) | (vehicleConnected ? 0x20 : 0));
    out[1] = static_cast<uint8_t>((requestEnabled ? 0x80 : 0) | (boardAlive ? 0x40 : 0));
    out[2] = 0;
    out[3] = 0;
}

// Joins two register values that are already encoded, in the form HeartbeatState::Put and
// HeartbeatFlags::Put produce. After the count of 2, each entry takes one register byte and four
// value bytes, so the second starts at 6 and the last byte written is 10.
int EncodeHeartbeat(const uint8_t reg8[4], const uint8_t reg9[4], uint8_t* out, int cap) {
    if (out == nullptr || cap < kHeartbeatReportLen) return -1;
    out[0] = 2;
    out[1] = kRegHeartbeatState;
    std::memcpy(out + 2, reg8, 4);
    out[6] = kRegHeartbeatFlags;
    std::memcpy(out + 7, reg9, 4);
    return kHeartbeatReportLen;
}

}  // namespace table_regs
