// The Tul adapter's mappings between the session snapshot, the board's messages and the EVSE
// values.
#include "EVSE/tul/tul_mapping.h"

#include "config/PhysicalValue.h"

// PhysicalValueType alone picks the multiplier: it writes the four wire bytes and Get reads the
// same bytes back into the record. No scaling is done here, so a record built this way and one
// read from a frame have the same form.
TulPhysical TulPhysicalOf(double value, UnitSymbolType unit) {
    uint8_t bytes[4];
    PhysicalValueType(value, unit).ToBinaryDin70121(bytes);
    TulPhysical p;
    p.Get(bytes);
    return p;
}

// Runs TulPhysicalOf backwards: the record is put into its four bytes and the DIN SPEC 70121
// reader decides whether they make a value. The result is narrowed from double to float.
std::optional<float> TulValueOf(const TulPhysical& p) {
    uint8_t bytes[4];
    p.Put(bytes);
    PhysicalValueType value;
    if (!value.FromBinaryDin70121(bytes)) return std::nullopt;
    return static_cast<float>(value.GetFloatValue());
}

// Builds the vehicle status block shared by the request records below; cable check and welding
// detection send it as their only content. Error code and state of charge travel as one byte each,
// so they must already fit 0 to 255.
TulEvStatus TulEvStatusOf(const EvRequestValues& v) {
    TulEvStatus ev;
    ev.ready = v.evReady ? 1 : 0;
    ev.errorCode = static_cast<uint8_t>(v.errorCode);
    ev.soc = static_cast<uint8_t>(v.soc);
    return ev;
}

TulSessionSetup TulSessionSetupOf(const EvRequestValues& v) {
    TulSessionSetup m;
    // The loop takes its bound from the message but uses the same index on the snapshot. With
    // unequal sizes it would read past the snapshot's ID or leave out its last bytes, so a
    // mismatch stops the build.
    static_assert(sizeof m.evccId == sizeof v.evccId, "EVCC ID sizes");
    for (size_t i = 0; i < sizeof m.evccId; ++i) m.evccId[i] = v.evccId[i];
    return m;
}

TulChargeParameter TulChargeParameterOf(const EvRequestValues& v) {
    TulChargeParameter m;
    m.transferMode = static_cast<uint8_t>(v.transferMode);
    m.ev = TulEvStatusOf(v);
    // The unit is part of the wire form, so each quantity is converted with its own unit symbol,
    // and each gets its own multiplier.
    m.maxCurrent = TulPhysicalOf(v.maxCurrent, kPhysicalType_A);
    m.maxPower = TulPhysicalOf(v.maxPower, kPhysicalType_W);
    m.maxVoltage = TulPhysicalOf(v.maxVoltage, kPhysicalType_V);
    m.energyCapacity = TulPhysicalOf(v.energyCapacity, kPhysicalType_Wh);
    m.energyRequest = TulPhysicalOf(v.energyRequest, kPhysicalType_Wh);
    m.fullSoc = v.fullSoc;
    m.bulkSoc = v.bulkSoc;
    return m;
}

TulPreCharge TulPreChargeOf(const EvRequestValues& v) {
    TulPreCharge m;
    m.ev = TulEvStatusOf(v);
    m.targetVoltage = TulPhysicalOf(v.targetVoltage, kPhysicalType_V);
    m.targetCurrent = TulPhysicalOf(v.targetCurrent, kPhysicalType_A);
    return m;
}

// The progress comes from the caller and not from the snapshot, because it belongs to this one
// request; the status and the two completion flags come from the snapshot.
TulPowerDelivery TulPowerDeliveryOf(const EvRequestValues& v, EMChargeProgressType progress) {
    TulPowerDelivery m;
    // Stop is the fallback: a progress value other than Start or Renegotiate goes to the board as
    // a stop, never as a start.
    m.progress = progress == kChargeProgressType_Start         ? kTulProgressStart
                 : progress == kChargeProgressType_Renegotiate ? kTulProgressRenegotiate
                                                               : kTulProgressStop;
    m.ev = TulEvStatusOf(v);
    m.bulkChargeComplete = v.bulkComplete ? 1 : 0;
    m.chargeComplete = v.chargeComplete ? 1 : 0;
    return m;
}

// The assignments fill named fields, so their order here does not set the byte order of the frame;
// the record's Encode does that.
TulCurrentDemand TulCurrentDemandOf(const EvRequestValues& v) {
    TulCurrentDemand m;
    m.ev = TulEvStatusOf(v);
    m.targetCurrent = TulPhysicalOf(v.targetCurrent, kPhysicalType_A);
    m.maxVoltage = TulPhysicalOf(v.maxVoltage, kPhysicalType_V);
    m.maxCurrent = TulPhysicalOf(v.maxCurrent, kPhysicalType_A);
    m.maxPower = TulPhysicalOf(v.maxPower, kPhysicalType_W);
    m.bulkChargeComplete = v.bulkComplete ? 1 : 0;
    m.chargeComplete = v.chargeComplete ? 1 : 0;
    m.remainingToFull = TulPhysicalOf(v.remainingToFull, kPhysicalType_s);
    m.remainingToBulk = TulPhysicalOf(v.remainingToBulk, kPhysicalType_s);
    m.targetVoltage = TulPhysicalOf(v.targetVoltage, kPhysicalType_V);
    return m;
}

namespace {

// One comparison with the last enumerator is enough only while the enumeration runs from 0 without
// gaps. A new enumerator at the end needs this bound moved, or its byte is dropped.
void TakeProcessing(uint8_t b, EvseReplyValues& out) {
    if (b <= kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction) {
        out.processing = static_cast<EVSEProcessingType>(b);
    }
}

// The three status bytes are checked separately, so one that is out of range does not cost the
// other two.
void TakeStatus(const TulEvseStatus& s, EvseReplyValues& out) {
    if (s.isolation <= kIsolationLevelType_No_IMD) out.isolation = static_cast<IsolationLevelType>(s.isolation);
    if (s.statusCode <= kDC_EVSEStatusCodeType_Reserved_C) {
        out.statusCode = static_cast<DC_EVSEStatusCodeType>(s.statusCode);
    }
    // The delay belongs to its notification and is taken only together with it; otherwise a new
    // delay would be stored beside an older notification.
    if (s.notification <= kEVSENotificationType_ReNegotiation) {
        out.notification = static_cast<EVSENotificationType>(s.notification);
        out.notificationDelay = s.notificationMaxDelay;
    }
}

}  // namespace

// The response code is not copied in any of these overloads: it stays in the reply record, from
// which the event returns it.
EvseReplyValues TulReplyValues(const TulAuthorizationReply& r) {
    EvseReplyValues out;
    TakeProcessing(r.processing, out);
    return out;
}

EvseReplyValues TulReplyValues(const TulChargeParameterReply& r) {
    EvseReplyValues out;
    TakeProcessing(r.processing, out);
    TakeStatus(r.evse, out);
    // Each limit is converted on its own, so a refused one leaves just its own field empty.
    out.maxCurrent = TulValueOf(r.maxCurrent);
    out.maxPower = TulValueOf(r.maxPower);
    out.maxVoltage = TulValueOf(r.maxVoltage);
    out.minCurrent = TulValueOf(r.minCurrent);
    out.minVoltage = TulValueOf(r.minVoltage);
    out.currentRegulationTolerance = TulValueOf(r.currentRegulationTolerance);
    out.peakCurrentRipple = TulValueOf(r.peakCurrentRipple);
    out.energyToBeDelivered = TulValueOf(r.energyToBeDelivered);
    return out;
}

EvseReplyValues TulReplyValues(const TulCableCheckReply& r) {
    EvseReplyValues out;
    TakeProcessing(r.processing, out);
    TakeStatus(r.evse, out);
    return out;
}

// No processing state is taken from this reply, so that field stays empty.
EvseReplyValues TulReplyValues(const TulPresentVoltageReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    out.presentVoltage = TulValueOf(r.presentVoltage);
    return out;
}

EvseReplyValues TulReplyValues(const TulPowerDeliveryReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    return out;
}

EvseReplyValues TulReplyValues(const TulCurrentDemandReply& r) {
    EvseReplyValues out;
    TakeStatus(r.evse, out);
    out.presentVoltage = TulValueOf(r.presentVoltage);
    out.presentCurrent = TulValueOf(r.presentCurrent);
    out.currentLimitAchieved = r.currentLimitAchieved;
    out.voltageLimitAchieved = r.voltageLimitAchieved;
    out.powerLimitAchieved = r.powerLimitAchieved;
    // These are the same fields that the charge parameter reply fills, so the board can change its
    // limits while charging is under way.
    out.maxVoltage = TulValueOf(r.maxVoltage);
    out.maxCurrent = TulValueOf(r.maxCurrent);
    out.maxPower = TulValueOf(r.maxPower);
    return out;
}
