// The DIN SPEC 70121 state base: response codes, EVSE status and EV status, the thread's hold and
// DIN's physical values. The request cycle on din documents is DinProtocol.cpp.
#include "dinState/DinSeccState.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "EVSE/EVSE.h"
#include "debug_log.h"
#include "dinState/DinStateChargeParameterDiscovery.h"
#include "state/ChargeView.h"

constexpr unsigned char DinSeccState::kDefaultEvseId[5];

PhysicalValueType DinValue(const dinPhysicalValueType& v) {
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit);
    raw.Value = static_cast<uint16_t>(v.Value);
    return PhysicalValueType(&raw, kProtocol70121);
}

bool DinRead(const dinPhysicalValueType& v, UnitSymbolType unit, double* out) {
    if (v.Value < 0) return false;
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit_isUsed ? static_cast<int>(v.Unit)
                                                  : static_cast<int>(PhysicalValueType::UnitIso1ToDin(unit)));
    raw.Value = static_cast<uint16_t>(v.Value);
    const PhysicalValueType pv(&raw, kProtocol70121);
    if (!pv.IsValid() || pv.m_unit != unit) return false;
    *out = pv.GetFloatValue();
    return true;
}

bool DinReadSeconds(const dinPhysicalValueType& v, int* out) {
    if (v.Value < 0) return false;
    PhysicalValue_T raw;
    raw.Multiplier = v.Multiplier;
    raw.Unit = static_cast<uint8_t>(v.Unit_isUsed ? v.Unit : dinunitSymbolType_s);
    raw.Value = static_cast<uint16_t>(v.Value);
    const PhysicalValueType pv(&raw, kProtocol70121);
    const UnitSymbolType u = pv.m_unit;
    if (!pv.IsValid() || (u != kPhysicalType_h && u != kPhysicalType_m && u != kPhysicalType_s)) return false;
    *out = pv.GetSecond();
    return true;
}

void DinSetValue(dinPhysicalValueType* target, double value, UnitSymbolType unit) {
    PhysicalValueType(value, unit).CopyTo70121(target);
}

dinresponseCodeType DinSeccState::DinCodeOf(int code) {
    // DIN's enumeration ends at 22 and numbers two codes differently from ISO 15118-2.
    if ((code >= kResponseCodeType_OK && code <= kResponseCodeType_FAILED_ChargingProfileInvalid) ||
        code == kResponseCodeType_FAILED_WrongEnergyTransferMode) {
        return static_cast<dinresponseCodeType>(code);
    }
    if (code == kResponseCodeType_FAILED_MeteringSignatureNotValid) return dinresponseCodeType_FAILED_MeteringSignatureNotValid;
    if (code == 26) return dinresponseCodeType_FAILED_EVSEPresentVoltageToLow;
    return dinresponseCodeType_FAILED;
}

ResponseCodeType DinSeccState::ConvertResponseCode(ResponseCodeType code) {
    return static_cast<ResponseCodeType>(DinCodeOf(code));
}

void DinSeccState::Hold(int ms) {
    // A deadline on the session's clock, so that a test clock that moves covers the hold. The
    // clock counts whole milliseconds: one more keeps the hold from ending a fraction early.
    station::MonoDeadline deadline(*m_pClock);
    deadline.Start(ms + 1);
    while (!deadline.Expired()) {
        const int64_t step = deadline.RemainingMs() < kHoldStepMs ? deadline.RemainingMs() : kHoldStepMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
}

void DinSeccState::UpdateEVStatus(const dinDC_EVStatusType& status) {
    // DIN's DC_EVErrorCodeType has the ISO numbering. The DIN states have always logged an
    // error code as its number (the ISO states by name); kept as it is.
    const DC_EVStatusType ev{static_cast<int8_t>(status.EVReady != 0 ? 1 : 0),
                             static_cast<DC_EVErrorCodeType>(status.EVErrorCode), status.EVRESSSOC};
    m_pSession->UpdateEvStatus(ev);
}

int DinSeccState::FillEVSE_Status(dinDC_EVSEStatusType* dc) {
    FillDinDcStatus(StatusView(*m_pSession), dc);
    return 0;
}

void DinSeccState::FillErrorMsg(dinEXIDocument* /*response*/) {}

int DinSeccState::convert_EVSEID(unsigned char* buffer, int length) {
    if (buffer == nullptr || length <= 0 || m_pEVSE == nullptr) return 0;
    const int n = static_cast<int>(strnlen(m_pEVSE->m_evseID, sizeof(m_pEVSE->m_evseID)));
    const int copied = n < length ? n : length;
    std::memcpy(buffer, m_pEVSE->m_evseID, static_cast<size_t>(copied));
    return copied;
}

void DinSeccState::CompleteChargeParameterError(dinChargeParameterDiscoveryResType* r) {
    BuildDinChargeParameterError(StatusView(*m_pSession), *r);
}
