// Shared helpers of the energy-transfer states (ChargeParameterDiscovery to SessionStop): physical
// values in and out of the codec's records, the vehicle's DC status for the session, the SA
// schedules of the ChargeParameterDiscovery answer and the metering-receipt signature check. The
// session's setters themselves are SeccSession's, shared with the DIN states.
#pragma once

#include <cstdint>
#include <cstring>

#include "EVSE/EVSE.h"
#include "exi_codec.hpp"
#include "config/result_codes.h"
#include "config/secc_types.h"
#include "session/session.h"
#include "state/SeccState.h"

namespace charge {

// A request value as a number. False when it cannot be held: a multiplier outside -3..3 (the EXI
// field can carry 4), a unit code outside the table, or a negative Value (every quantity of these
// requests is a magnitude, and the program's value type is unsigned: -1 would read as 65535).
bool ReadPhysical(const iso1PhysicalValueType& value, double* out);
// A time quantity in whole seconds; false as ReadPhysical, and for a unit other than h, m or s.
bool ReadSeconds(const iso1PhysicalValueType& value, int* out);
// An adapter value into a response record (multiplier chosen so that it fits 16 bits).
void WritePhysical(iso1PhysicalValueType* target, double value, UnitSymbolType unit);

// The SAScheduleTupleID that a response carries: the session's, or 1 while none was selected
// (the element is mandatory and 0 lies outside its 1..255).
inline uint8_t ResponseTupleId(int sessionTupleId) {
    return sessionTupleId >= 1 && sessionTupleId <= 255 ? static_cast<uint8_t>(sessionTupleId) : 1;
}

// A request's DC_EVStatus for SeccSession::UpdateEvStatus.
DC_EVStatusType EvStatusOf(const iso1DC_EVStatusType& status);

// The SAScheduleList of ChargeParameterDiscoveryRes from the adapter's schedules: one tuple per
// schedule (at most 3), at most 5 PMax and tariff entries each (the codec's bound).
void FillSAScheduleList(const SaScheduleList& list, iso1SAScheduleListType* out);

// The adapter's EVSE ID text into a codec string.
template <typename T>
void CopyEvseId(const EvseInterface& evse, T& target) {
    size_t n = strnlen(evse.m_evseID, sizeof(evse.m_evseID));
    if (n > sizeof(target.characters)) n = sizeof(target.characters);
    std::memcpy(target.characters, evse.m_evseID, n);
    target.charactersLen = static_cast<uint16_t>(n);
}

// The XML signature of the signed MeteringReceiptReq `element` in the header of `request`, checked
// with CheckSignedElement (state/ContractTrust.h) against the contract certificate. True when it
// holds.
bool VerifyRequestSignature(const iso1EXIDocument& request, const char* id,
                            const iso1EXIFragment& element, const PLC_Certificate& cert, int gun);

// ResponseCode from an adapter's code; ISO 15118-2 knows 0..25, anything else is answered FAILED.
template <typename T>
void SetCode(T& message, int code) {
    if (code < 0 || code > kResponseCodeType_FAILED_CertificateRevoked) code = kResponseCodeType_FAILED;
    message.ResponseCode = static_cast<iso1responseCodeType>(code);
}

// Replaces `response` by the prepared answer of `state` with `code` (with the mandatory parts that
// an error answer needs) and returns `result`.
int Refuse(SeccState& state, iso1EXIDocument* response, int code, int result);

}  // namespace charge
