// The session snapshot of a board request and the storing of a board's reply.
#include "EVSE/board_values.h"

#include <cstring>

#include "EVSE/EVSE.h"
#include "session/session.h"

EvRequestValues RequestValuesOf(const SeccSession* s) {
    EvRequestValues v;
    if (s == nullptr) return v;
    v.present = true;
    v.state = s->GetState();
    v.evReady = s->m_bEvStatusReady.load();
    v.errorCode = s->m_emEvStatusErrorCode;
    v.soc = s->m_nEvStatusSoc;
    v.protocol = s->m_emPotocol;
    v.versionMajor = s->m_versionNumberMajor;
    v.versionMinor = s->m_versionNumberMinor;
    v.handResult = s->m_handResult;
    std::memcpy(v.evccId, s->m_evccID, sizeof v.evccId);
    std::memcpy(v.sessionId, s->m_sessionID, sizeof v.sessionId);
    v.paymentOption = s->m_emPaymentOption;
    v.scheduleTupleId = s->m_nSAScheduleTupleID;
    v.transferMode = s->m_eEnergyTransferMode;
    v.departureTime = s->m_nEvDepartureTime;
    v.maxCurrent = s->m_fEVMaximumCurrentLimit;
    v.maxPower = s->m_fEVMaximumPowerLimit;
    v.maxVoltage = s->m_fEVMaximumVoltageLimit;
    v.energyCapacity = s->m_fEVEnergyCapcity;
    v.energyRequest = s->m_fEVEnergyRequest;
    v.fullSoc = s->m_ucEVFullSSOC;
    v.bulkSoc = s->m_ucEVBulkSSOC;
    v.targetVoltage = s->m_fEVTargetVoltage;
    v.targetCurrent = s->m_fEVTargetCurrent;
    v.bulkComplete = s->m_bBulkChargeComplete;
    v.chargeComplete = s->m_bChargeComplete;
    v.remainingToFull = s->m_nRemainingTimeToFullSoC;
    v.remainingToBulk = s->m_nRemainingTimeToBulkSoC;
    return v;
}

namespace {
template <class T, class U>
void Store(const std::optional<T>& value, U& target) {
    if (value) target = *value;
}
}  // namespace

void ApplyReplyValues(EvseInterface& e, const EvseReplyValues& v) {
    Store(v.processing, e.m_emProcess);
    Store(v.isolation, e.m_emIsolationLevel);
    Store(v.statusCode, e.m_emStatusCode);
    if (v.notification) e.SetNotification(*v.notification, v.notificationDelay);
    Store(v.maxCurrent, e.m_fMaximumCurrentLimit);
    Store(v.maxVoltage, e.m_fMaximumVoltageLimit);
    Store(v.maxPower, e.m_fMaximumPowerLimit);
    Store(v.minCurrent, e.m_fMinimumCurrentLimit);
    Store(v.minVoltage, e.m_fMinimumVoltageLimit);
    Store(v.currentRegulationTolerance, e.m_fCurrentRegulationTolerance);
    Store(v.peakCurrentRipple, e.m_fPeakCurrentRipple);
    Store(v.energyToBeDelivered, e.m_fEnergyToBeDelivered);
    Store(v.presentVoltage, e.m_fPresentVoltage);
    Store(v.presentCurrent, e.m_fPresentCurrent);
    Store(v.currentLimitAchieved, e.m_bMaximumCurrentAchieved);
    Store(v.voltageLimitAchieved, e.m_bMaximumVoltageAchieved);
    Store(v.powerLimitAchieved, e.m_bMaximumPowerAchieved);
    Store(v.saScheduleId, e.m_nSAScheduleID);
}
