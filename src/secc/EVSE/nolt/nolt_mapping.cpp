// The Nolt adapter's mappings between the session snapshot, the board's records and the EVSE
// values.
#include "EVSE/nolt/nolt_mapping.h"

#include <cstring>

// Copies the vehicle's status out of the snapshot. It is the one mapping here that looks at
// v.present itself: with no session the record goes back as constructed. The cable check, the
// welding detection and FillEVStatus rely on this, since they pass the snapshot on without testing
// it first.
NoltEvStatus NoltEvStatusOf(const EvRequestValues& v) {
    NoltEvStatus ev;
    if (!v.present) return ev;
    ev.ready = v.evReady ? 1 : 0;
    ev.errorCode = static_cast<uint8_t>(v.errorCode);
    ev.soc = static_cast<uint8_t>(v.soc);
    return ev;
}

// Does not test v.present. EventHandshake returns before calling it when there is no session, and
// the hooks that use the other whole-snapshot mappings below do the same.
NoltHandshake NoltHandshakeOf(const EvRequestValues& v) {
    NoltHandshake m;
    m.protocol = static_cast<uint8_t>(v.protocol);
    m.versionMajor = static_cast<uint8_t>(v.versionMajor);
    m.versionMinor = static_cast<uint8_t>(v.versionMinor);
    m.result = static_cast<uint8_t>(v.handResult);
    return m;
}

NoltSessionSetup NoltSessionSetupOf(const EvRequestValues& v) {
    NoltSessionSetup m;
    // The record's field sets the length, so v.evccId must hold at least that many bytes. The id
    // is copied as raw bytes: a zero byte inside it does not end the copy.
    std::memcpy(m.evccId, v.evccId, sizeof m.evccId);
    return m;
}

NoltChargeParameter NoltChargeParameterOf(const EvRequestValues& v) {
    NoltChargeParameter m;
    m.energyTransferMode = static_cast<uint8_t>(v.transferMode);
    m.ev = NoltEvStatusOf(v);
    m.departureTime = static_cast<uint32_t>(v.departureTime);
    m.maxCurrent = NoltToTenths(v.maxCurrent);
    m.maxVoltage = NoltToTenths(v.maxVoltage);
    m.maxPower = NoltToTenths(v.maxPower);
    m.energyCapacity = NoltToTenths(v.energyCapacity);
    m.energyRequest = NoltToTenths(v.energyRequest);
    // The two SOC values are copied as they are; only the electrical quantities above are
    // converted to tenths.
    m.fullSoc = v.fullSoc;
    m.bulkSoc = v.bulkSoc;
    return m;
}

NoltPreCharge NoltPreChargeOf(const EvRequestValues& v) {
    NoltPreCharge m;
    m.ev = NoltEvStatusOf(v);
    m.targetCurrent = NoltToTenths(v.targetCurrent);
    m.targetVoltage = NoltToTenths(v.targetVoltage);
    return m;
}

// The progress and the schedule tuple come from the hook's arguments, the rest from the snapshot.
// The tuple id is narrowed to one byte, so only 0 to 255 reach the board unchanged.
NoltPowerDelivery NoltPowerDeliveryOf(const EvRequestValues& v, EMChargeProgressType progress,
                                      short saScheduleTupleId) {
    NoltPowerDelivery m;
    m.chargeProgress = static_cast<uint8_t>(progress);
    m.saScheduleTupleId = static_cast<uint8_t>(saScheduleTupleId);
    m.ev = NoltEvStatusOf(v);
    m.chargeComplete = v.chargeComplete ? 1 : 0;
    m.bulkChargeComplete = v.bulkComplete ? 1 : 0;
    return m;
}

NoltCurrentDemand NoltCurrentDemandOf(const EvRequestValues& v) {
    NoltCurrentDemand m;
    m.ev = NoltEvStatusOf(v);
    m.targetCurrent = NoltToTenths(v.targetCurrent);
    m.targetVoltage = NoltToTenths(v.targetVoltage);
    m.maxCurrent = NoltToTenths(v.maxCurrent);
    m.maxVoltage = NoltToTenths(v.maxVoltage);
    m.maxPower = NoltToTenths(v.maxPower);
    m.bulkChargeComplete = v.bulkComplete ? 1 : 0;
    m.chargeComplete = v.chargeComplete ? 1 : 0;
    // The remaining times keep the snapshot's unit and are not scaled to tenths.
    m.remainingTimeToFullSoc = v.remainingToFull;
    m.remainingTimeToBulkSoc = v.remainingToBulk;
    return m;
}

NoltAuthorization NoltAuthorizationOf(const char* id, const unsigned char* challenge) {
    NoltAuthorization m;
    m.id = id != nullptr ? id : "";
    if (challenge != nullptr) {
        const char* text = reinterpret_cast<const char*>(challenge);
        // strnlen bounds both the read and the write. An empty text copies 0 bytes and leaves the
        // field as constructed; a text of 20 characters fills all 16 bytes, with no terminator
        // stored.
        std::memcpy(m.genChallenge, text, strnlen(text, sizeof m.genChallenge));
    }
    return m;
}

NoltServiceDiscovery NoltServiceDiscoveryOf(const char* scope, EMServiceCategoryType category) {
    NoltServiceDiscovery m;
    m.scope = scope != nullptr ? scope : "";
    m.category = static_cast<uint8_t>(category);
    return m;
}

// Each bound is the enumerator taken as the last of its type, so a type that grows needs its bound
// moved here. The notification delay is not tested because it is a number, not an enumeration.
bool NoltReplyInRange(int responseCode, int processing, const NoltEvseStatus* st) {
    bool ok = responseCode >= 0 && responseCode <= kResponseCodeType_FAILED_EVSEPresentVoltageToLow;
    if (processing >= 0) {
        ok = ok && processing <= kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction;
    }
    if (st != nullptr) {
        ok = ok && st->notification <= kEVSENotificationType_ReNegotiation &&
             st->isolation <= kIsolationLevelType_No_IMD && st->statusCode <= kDC_EVSEStatusCodeType_Reserved_C;
    }
    return ok;
}

namespace {

// The casts are unchecked, so NoltReplyInRange must have accepted the block first; the hooks call
// CheckReplyEnums before they map a reply. Fields of out other than these four stay untouched.
void TakeStatus(const NoltEvseStatus& st, EvseReplyValues& out) {
    out.notification = static_cast<EVSENotificationType>(st.notification);
    out.notificationDelay = static_cast<int16_t>(st.notificationMaxDelay);
    out.isolation = static_cast<IsolationLevelType>(st.isolation);
    out.statusCode = static_cast<DC_EVSEStatusCodeType>(st.statusCode);
}

// Takes signed 16-bit tenths: 4005 becomes 400.5, and the largest value that fits is 3276.7.
float FromTenths(int16_t tenths) { return static_cast<float>(NoltFromTenths(tenths)); }

}  // namespace

EvseReplyValues NoltReplyValues(const NoltEvseStatus& status) {
    EvseReplyValues out;
    TakeStatus(status, out);
    return out;
}

// Sets the processing state alone, as this reply has no status block; the hook passes null for it
// to the range check.
EvseReplyValues NoltReplyValues(const NoltAuthorizationReply& r) {
    EvseReplyValues out;
    out.processing = static_cast<EVSEProcessingType>(r.processing);
    return out;
}

EvseReplyValues NoltReplyValues(const NoltChargeParameterReply& r) {
    EvseReplyValues out;
    out.processing = static_cast<EVSEProcessingType>(r.processing);
    TakeStatus(r.evse, out);
    // The limits are taken unconditionally here, so a 0 is stored as a limit of 0, unlike in the
    // CurrentDemand reply.
    out.maxCurrent = FromTenths(r.maxCurrent);
    out.maxVoltage = FromTenths(r.maxVoltage);
    out.maxPower = FromTenths(r.maxPower);
    out.minCurrent = FromTenths(r.minCurrent);
    out.minVoltage = FromTenths(r.minVoltage);
    out.currentRegulationTolerance = FromTenths(r.currentRegulationTolerance);
    out.peakCurrentRipple = FromTenths(r.peakCurrentRipple);
    out.energyToBeDelivered = FromTenths(r.energyToBeDelivered);
    return out;
}

EvseReplyValues NoltReplyValues(const NoltCableCheckReply& r) {
    EvseReplyValues out;
    out.processing = static_cast<EVSEProcessingType>(r.processing);
    TakeStatus(r.evse, out);
    return out;
}

EvseReplyValues NoltReplyValues(const NoltPresentVoltageReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    out.presentVoltage = FromTenths(r.presentVoltage);
    return out;
}

EvseReplyValues NoltReplyValues(const NoltPowerDeliveryReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    return out;
}

EvseReplyValues NoltReplyValues(const NoltCurrentDemandReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    out.presentCurrent = FromTenths(r.presentCurrent);
    out.presentVoltage = FromTenths(r.presentVoltage);
    // Each limit is judged on its own, in raw tenths: 1250 sets 125.0, while 0 leaves that field
    // as constructed and the other two can still change.
    if (r.maxCurrent > 0) out.maxCurrent = FromTenths(r.maxCurrent);
    if (r.maxVoltage > 0) out.maxVoltage = FromTenths(r.maxVoltage);
    if (r.maxPower > 0) out.maxPower = FromTenths(r.maxPower);
    out.currentLimitAchieved = r.currentLimitAchieved;
    out.voltageLimitAchieved = r.voltageLimitAchieved;
    out.powerLimitAchieved = r.powerLimitAchieved;
    out.saScheduleId = r.saScheduleTupleId;
    return out;
}
