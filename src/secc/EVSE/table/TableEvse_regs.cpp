// TableEvse: the register map (reading secc's registers, applying the board's writes) and the
// unit conversions of the table protocol.
#include "EVSE/table/TableEvse_regs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "EVSE/table/TableEvse.h"
#include "debug_log.h"

using namespace table_regs;

namespace table_regs {

// Translates between the adapter's values and the table's register bytes in both directions.
// Outgoing, AppendEntry takes the size from ReadableRegLength, chooses the entry header from it
// and lets ExtractReg fill the value from the SLAC controller, the registered session or a Fill
// helper. A register without a length here is refused before ExtractReg's switches run, so a new
// readable register needs an entry in both places. Incoming, ApplyWrite splits the four value
// bytes into two halves and stores them scaled, or passes them to an event handler. The heartbeat
// registers have no length here and are built by their own two fillers.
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
// NaN has to be caught first, because it fails both range comparisons and would reach the cast.
// Converting a double outside the target range to an integer is undefined behaviour, so the limits
// are applied while the value is still a double.
int16_t SaturateInt16(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(v);
}
}  // namespace

// 400.5 becomes 4005, while 4000.0 would be 40000 and is held at 32767.
int16_t ToTenths(double value) { return SaturateInt16(value * 10.0); }
// Divides by 100 despite the name: 150000 becomes 1500, and anything from 3276700 up reads as
// 32767.
int16_t ToHundredths(double value) { return SaturateInt16(value / 100.0); }

int32_t SaturateInt32(long long value) {
    if (value > 2147483647LL) return 2147483647;
    // The lower limit is spelled as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int constant.
    if (value < -2147483647LL - 1) return -2147483647 - 1;
    return static_cast<int32_t>(value);
}

// The division is done on integers before the cast, so 2500 and 2509 both give 250 and the largest
// result is 6553.
float FromTenths(uint16_t raw) { return static_cast<float>(raw / 10); }
// The largest result, 6553500, is below 2^24, so a float holds every result exactly.
float FromHundreds(uint16_t raw) { return static_cast<float>(raw) * 100.0f; }

}  // namespace table_regs

// ---- readable registers --------------------------------------------------------------------

int TableEvse::FillVersion(unsigned char* out, int room) {
    if (room < 4) return -3;
    const unsigned char version[4] = {0x01, 0x00, 0x00, 0x00};
    std::memcpy(out, version, 4);
    return 4;
}

int TableEvse::FillSeccID(unsigned char* out, int room) {
    if (room < kSeccIdSize) return -3;
    std::memset(out, 0, kSeccIdSize);
    // m_evseID holds at most 36 characters and its NUL, so the field always ends in zeros.
    std::memcpy(out, m_evseID, std::strlen(m_evseID));
    return kSeccIdSize;
}

int TableEvse::FillBuildInfo(unsigned char* out, int room) {
    if (room < kBuildInfoSize) return -3;
    std::memset(out, 0, kBuildInfoSize);
    // The text is 21 characters, so it fits with its NUL and the rest of the field stays zero.
    // __DATE__ is the day this source file was compiled; rebuilding other files alone does not
    // change it.
    std::snprintf(reinterpret_cast<char*>(out), kBuildInfoSize, "Nolt-SECC %s", __DATE__);
    return kBuildInfoSize;
}

int TableEvse::ExtractReg(unsigned char reg, unsigned char* out, int room) {
    const int length = ReadableRegLength(reg);
    if (length == 0) {
        DBG_OUT(DBG_WARNIG, "unkown parameter id1. %d\n", reg);
        return 0;
    }
    // Checked before anything is written, so a refused register leaves the buffer untouched. A
    // negative room is refused here too.
    if (room < length) return -3;
    switch (reg) {
        case kRegVersion: return FillVersion(out, room);
        case kRegSeccId: return FillSeccID(out, room);
        case kRegBuildInfo: return FillBuildInfo(out, room);
        // Answered ahead of the session check, so the matching result can be read while no session
        // is registered. Byte 1 stays zero, and the MAC fills bytes 2 to 7 once there is one.
        case kRegSlac: {
            std::memset(out, 0, 8);
            SlacController* slac = m_pSlac.get();
            if (slac != nullptr) {
                out[0] = static_cast<unsigned char>(slac->Result());
                const unsigned char* mac = slac->MatchedEVMAC();
                if (mac != nullptr) std::memcpy(out + 2, mac, 6);
            }
            return 8;
        }
        default: break;
    }

    // The rest are the registered session's values: all zero without one.
    std::memset(out, 0, static_cast<size_t>(length));
    const SeccSession* s = m_pSession;
    if (s == nullptr) return length;
    switch (reg) {
        case kRegHandshake:
            out[0] = static_cast<unsigned char>(s->m_handResult);
            out[1] = static_cast<unsigned char>(s->m_emPotocol);
            out[2] = static_cast<unsigned char>(s->m_versionNumberMajor);
            out[3] = static_cast<unsigned char>(s->m_versionNumberMinor);
            break;
        case kRegEvccId: std::memcpy(out, s->m_evccID, 8); break;
        case kRegSessionId: std::memcpy(out, s->m_sessionID, 8); break;
        case kRegDepartureTime: PutU32(out, static_cast<uint32_t>(s->m_nEvDepartureTime)); break;
        case kRegChargeMode:
            // Two 4-bit fields share the byte: transfer mode 3 with payment option 1 gives 0x13.
            // The masks keep a larger value from spilling into its neighbour.
            out[0] = static_cast<unsigned char>((s->m_eEnergyTransferMode & 0x0F) |
                                                (s->m_emPaymentOption & 0x0F) << 4);
            out[1] = static_cast<unsigned char>((s->m_nSAScheduleTupleID & 0x0F) << 4);
            break;
        case kRegEvMaxVI:
            PutU16(out, static_cast<uint16_t>(ToTenths(s->m_fEVMaximumVoltageLimit)));
            PutU16(out + 2, static_cast<uint16_t>(ToTenths(s->m_fEVMaximumCurrentLimit)));
            break;
        case kRegEvMaxPower:
            // The power sits in the upper half; bytes 0 and 1 keep the zeros from the memset
            // above.
            PutU16(out + 2, static_cast<uint16_t>(ToHundredths(s->m_fEVMaximumPowerLimit)));
            break;
        case kRegEvEnergy:
            PutU16(out, static_cast<uint16_t>(ToHundredths(s->m_fEVEnergyRequest)));
            PutU16(out + 2, static_cast<uint16_t>(ToHundredths(s->m_fEVEnergyCapcity)));
            break;
        case kRegEvSoc:
            // Byte 0 is unused and stays zero.
            out[1] = s->m_ucEVFullSSOC;
            out[2] = s->m_ucEVBulkSSOC;
            out[3] = static_cast<unsigned char>(s->m_nEvStatusSoc);
            break;
        case kRegTimeToBulk: PutU32(out, static_cast<uint32_t>(s->m_nRemainingTimeToBulkSoC)); break;
        case kRegTimeToFull: PutU32(out, static_cast<uint32_t>(s->m_nRemainingTimeToFullSoC)); break;
        case kRegAcValue: break;  // no V2G request fills the value it would carry
        case kRegEvTarget:
            PutU16(out, static_cast<uint16_t>(ToTenths(s->m_fEVTargetVoltage)));
            PutU16(out + 2, static_cast<uint16_t>(ToTenths(s->m_fEVTargetCurrent)));
            break;
        default: break;
    }
    return length;
}

bool TableEvse::AppendEntry(unsigned char reg, unsigned char* out, int* pos, int limit) {
    const int length = ReadableRegLength(reg);
    // The short form is the number and 4 bytes; the long form adds a length byte. The SECC ID
    // therefore starts 0x81, 40 and takes 42 bytes in all.
    const int header = length > 4 ? 2 : 1;
    // Goes negative when the list is nearly full, which ExtractReg answers with -3.
    const int room = limit - *pos - header;
    const int n = ExtractReg(reg, out + *pos + header, room);
    DBG_OUT(DBG_DEBUG, "Extract reg %02xX size = %d\n", reg, n);
    // The header and *pos are written only after the value succeeded, so on failure the list still
    // ends at its last complete entry.
    if (n <= 0) return false;
    if (header == 2) {
        out[*pos] = static_cast<unsigned char>(reg | kLongRegFlag);
        out[*pos + 1] = static_cast<unsigned char>(n);
    } else {
        out[*pos] = reg;
    }
    *pos += header + n;
    return true;
}

// ---- report-only registers -----------------------------------------------------------------

void TableEvse::FillHeartbeatReg8(unsigned char out[4]) {
    out[0] = m_pSession != nullptr ? static_cast<unsigned char>(m_pSession->GetState()) : 0;
    out[1] = static_cast<unsigned char>(CpPwmDuty());
    // Computed in a double and clamped to 0..65535 before the cast: 6.0 V is sent as 600, bytes 58
    // 02. A negative voltage or NaN fails both comparisons below and is sent as 0.
    const double centivolts = std::floor(static_cast<double>(CpVoltage()) * 100.0);
    uint16_t cp = 0;
    if (centivolts > 65535.0) {
        cp = 65535;
    } else if (centivolts > 0.0) {
        cp = static_cast<uint16_t>(centivolts);
    }
    PutU16(out + 2, cp);
}

void TableEvse::FillHeartbeatReg9(unsigned char out[4]) {
    // With a session registered, CP away from 12 V, requests enabled and the board alive, the
    // register reads 60 C0 00 00.
    out[0] = static_cast<unsigned char>((m_pSession != nullptr ? 0x40 : 0) |
                                        (CPStatus() != kCPVol_12V ? 0x20 : 0));
    out[1] = static_cast<unsigned char>((m_bRequestEnabled.load() ? 0x80 : 0) |
                                        (BoardAlive() ? 0x40 : 0));
    out[2] = 0;
    out[3] = 0;
}

// ---- board-written registers ---------------------------------------------------------------

bool TableEvse::ApplyWrite(unsigned char reg, const unsigned char value[4]) {
    // Bytes 0 and 1 are the low half, which carries the voltage in the limit and present-value
    // registers; bytes 2 and 3 carry the current. Bytes 88 13 are 5000, stored as 500.
    const uint16_t lo = GetU16(value);
    const uint16_t hi = GetU16(value + 2);
    switch (reg) {
        case kRegWorkControl: EventWorkControl(value, 4); return true;
        case kRegEvseMin:
            m_fMinimumVoltageLimit = FromTenths(lo);
            m_fMinimumCurrentLimit = FromTenths(hi);
            DBG_OUT(DBG_INFO, "EvseMinCurrent %f EvseMinVoltage %f\n", m_fMinimumCurrentLimit.load(),
                    m_fMinimumVoltageLimit.load());
            return true;
        case kRegEvseMax:
            m_fMaximumVoltageLimit = FromTenths(lo);
            m_fMaximumCurrentLimit = FromTenths(hi);
            DBG_OUT(DBG_INFO, "EvseMaxCurrent %f EvseMaxVoltage %f\n", m_fMaximumCurrentLimit.load(),
                    m_fMaximumVoltageLimit.load());
            return true;
        case kRegEvsePower:
            // Here the low half is energy and the high half power, both in hundreds: 1500 is
            // stored as 150000.
            m_fEnergyToBeDelivered = FromHundreds(lo);
            m_fMaximumPowerLimit = FromHundreds(hi);
            DBG_OUT(DBG_INFO, "EvsePowerLimit %f EnergyToBeDelivered %f\n",
                    m_fMaximumPowerLimit.load() / 10.0, m_fEnergyToBeDelivered.load() / 10.0);
            return true;
        case kRegEvseTolerance:
            m_fPeakCurrentRipple = FromTenths(lo);
            m_fCurrentRegulationTolerance = FromTenths(hi);
            DBG_OUT(DBG_INFO, "CurrentRegulationTolerance %f PeakCurrentRipple %f\n",
                    m_fCurrentRegulationTolerance.load(), m_fPeakCurrentRipple.load());
            return true;
        case kRegEvseStatus: {
            const RegEVSEStatus_T status = RegEVSEStatus_T::FromWord(GetU32(value));
            // The handler gets a pointer to a local, valid only for the duration of the call.
            EventHeartbeat(&status);
            return true;
        }
        case kRegEvsePresent:
            m_fPresentVoltage = FromTenths(lo);
            m_fPresentCurrent = FromTenths(hi);
            DBG_OUT(DBG_INFO, "EVSEPresentCurrent %f EVSEPresentVoltage %f\n", m_fPresentCurrent.load(),
                    m_fPresentVoltage.load());
            return true;
        case kRegEvseRequest: EventEVSERequest(value); return true;
        default: return false;
    }
}
