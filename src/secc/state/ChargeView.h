// The narrow view that the response builders of the energy-transfer states (ISO 15118-2 and DIN)
// work on: the adapter's values that an answer carries and the few session values it needs, read
// at one moment. A state reads it where its answer must show the adapter (before or after the
// event); the builders are plain functions of the view, so they are tested as tables.
#pragma once

#include <string>

#include "exi_codec.hpp"
#include "session/session.h"

class EvseInterface;

struct ChargeView {
    bool ac = false;            // the session's vehicle charges AC
    DC_EVSEStatusType status{};  // SeccSession::EvseDcStatus
    EVSEProcessingType processing = kEVSEProcessingType_Finished;
    DC_EVSEStatusCodeType statusCode = kDC_EVSEStatusCodeType_EVSE_NotReady;
    float maxCurrent = 0, maxPower = 0, maxVoltage = 0;  // A, W, V
    float minCurrent = 0, minVoltage = 0, peakRipple = 0;  // A, V, A
    float presentVoltage = 0, presentCurrent = 0;          // V, A
    bool currentAchieved = false, voltageAchieved = false, powerAchieved = false;
    bool rcd = false;
    std::string evseId;
    const SaScheduleList* schedules = nullptr;  // the adapter's, none when it has none
    int tupleId = 0;                            // the session's selected SAScheduleTupleID
    // The session wants a metering receipt and can get one (only a contract key signs it).
    bool receiptRequired = false;
};

ChargeView ReadChargeView(const SeccSession& session, const EvseInterface& evse);
// Only the vehicle's kind and the EVSE status (what the status elements need), without the adapter.
ChargeView StatusView(const SeccSession& session);

// The EVSE status elements as SeccState::FillEVSE_Status fills them: the AC one only for an AC
// vehicle, the DC one only for a DC vehicle (the other is left as it is).
void FillAcStatus(const ChargeView& view, iso1AC_EVSEStatusType* out);
void FillDcStatus(const ChargeView& view, iso1DC_EVSEStatusType* out);
// DIN's DC status (DIN is DC only): the isolation status is not marked present.
void FillDinDcStatus(const ChargeView& view, dinDC_EVSEStatusType* out);
