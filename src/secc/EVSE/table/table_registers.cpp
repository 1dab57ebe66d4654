// TableEvse: its registers. The values secc's registers read (from the request values of the
// session's last request, the SLAC result and the configuration), the report-only heartbeat
// registers, and the board's writes.
// The register layouts are the codec's (frame/table_regs.h), the value mappings table_mapping.h.
#include <cstring>

#include "EVSE/table/TableEvse.h"
#include "debug_log.h"
#include "EVSE/table/table_mapping.h"

using namespace table_regs;

namespace {
constexpr const char* kBuildText = "Nolt-SECC " __DATE__;
}  // namespace

// ---- readable registers --------------------------------------------------------------------

int TableEvse::FillVersion(unsigned char* out, int room) { return PutVersion(out, room); }

int TableEvse::FillSeccID(unsigned char* out, int room) {
    // m_evseID holds at most 36 characters and its NUL, so the field always ends in zeros.
    return PutText(out, room, kSeccIdSize, m_evseID);
}

int TableEvse::FillBuildInfo(unsigned char* out, int room) {
    return PutText(out, room, kBuildInfoSize, kBuildText);
}

int TableEvse::ExtractReg(unsigned char reg, unsigned char* out, int room) {
    const int length = ReadableRegLength(reg);
    if (length == 0) {
        DBG_OUT(DBG_WARNIG, "unkown parameter id1. %d\n", reg);
        return 0;
    }
    if (room < length) return -3;
    switch (reg) {
        case kRegVersion: return FillVersion(out, room);
        case kRegSeccId: return FillSeccID(out, room);
        case kRegBuildInfo: return FillBuildInfo(out, room);
        case kRegSlac: {
            SlacController* slac = m_pSlac.get();
            if (slac == nullptr) return PutSlac(out, room, 0, nullptr);
            // The MAC is the adapter's copy of the match (m_muteSession, held here), not the
            // controller's record, which its own thread changes under its own lock.
            return PutSlac(out, room, static_cast<uint8_t>(slac->Result()), m_usEVCCMac);
        }
        default: {
            // The rest are the registered session's values of its last request: all zero without
            // one.
            const SessionRegs regs = TableSessionRegsOf(RegisterValues());
            return PutSessionReg(reg, &regs, out, room);
        }
    }
}

bool TableEvse::AppendEntry(unsigned char reg, EntryList& list) {
    int room = 0;
    unsigned char* slot = list.Slot(reg, &room);
    const int n = ExtractReg(reg, slot, room);
    DBG_OUT(DBG_DEBUG, "Extract reg %02xX size = %d\n", reg, n);
    if (n <= 0) return false;
    list.Add(reg, n);
    return true;
}

// ---- report-only registers -----------------------------------------------------------------

void TableEvse::FillHeartbeatReg8(unsigned char out[4]) {
    HeartbeatState reg;
    reg.sessionState = m_pSession != nullptr ? static_cast<uint8_t>(m_pSession->GetState()) : 0;
    reg.cpDuty = static_cast<uint8_t>(CpPwmDuty());
    reg.cpCentivolts = CpCentivolts(static_cast<double>(CpVoltage()));
    reg.Put(out);
}

void TableEvse::FillHeartbeatReg9(unsigned char out[4]) {
    HeartbeatFlags reg;
    reg.sessionRegistered = m_pSession != nullptr;
    reg.vehicleConnected = CPStatus() != kCPVol_12V;
    reg.requestEnabled = m_bRequestEnabled.load();
    reg.boardAlive = BoardAlive();
    reg.Put(out);
}

// ---- board-written registers ---------------------------------------------------------------

bool TableEvse::ApplyWrite(unsigned char reg, const unsigned char value[4]) {
    switch (reg) {
        case kRegWorkControl: EventWorkControl(value, 4); return true;
        case kRegEvseStatus: {
            const RegEVSEStatus_T status = RegEVSEStatus_T::FromWord(GetU32(value));
            EventHeartbeat(&status);
            return true;
        }
        case kRegEvseRequest: EventEVSERequest(value); return true;
        default: break;
    }
    EvseReplyValues values;
    if (!TableWriteValues(reg, value, &values)) return false;
    ApplyReplyValues(*this, values);
    switch (reg) {
        case kRegEvseMin:
            DBG_OUT(DBG_INFO, "EvseMinCurrent %f EvseMinVoltage %f\n", m_fMinimumCurrentLimit.load(),
                    m_fMinimumVoltageLimit.load());
            break;
        case kRegEvseMax:
            DBG_OUT(DBG_INFO, "EvseMaxCurrent %f EvseMaxVoltage %f\n", m_fMaximumCurrentLimit.load(),
                    m_fMaximumVoltageLimit.load());
            break;
        case kRegEvsePower:
            DBG_OUT(DBG_INFO, "EvsePowerLimit %f EnergyToBeDelivered %f\n",
                    m_fMaximumPowerLimit.load() / 10.0, m_fEnergyToBeDelivered.load() / 10.0);
            break;
        case kRegEvseTolerance:
            DBG_OUT(DBG_INFO, "CurrentRegulationTolerance %f PeakCurrentRipple %f\n",
                    m_fCurrentRegulationTolerance.load(), m_fPeakCurrentRipple.load());
            break;
        case kRegEvsePresent:
            DBG_OUT(DBG_INFO, "EVSEPresentCurrent %f EVSEPresentVoltage %f\n", m_fPresentCurrent.load(),
                    m_fPresentVoltage.load());
            break;
        default: break;
    }
    return true;
}
