/*
 * Simulates the station side of a charging session by filling in the adapter's status, limit and
 * present-value fields. The request handlers call their base-class version first and go on only
 * when its result lets them, so the base can end a request before simulated values are written.
 * Parameter discovery, pre-charge and current demand also read the vehicle's figures from the
 * registered session. One request counter runs through authorization, parameter discovery and
 * cable check, and its value decides when the simulated isolation test ends.
 */
#include "EVSE/dummy/dummyEVSE.h"

#include "debug_log.h"

DummyInterface::~DummyInterface() {
    // The adapter thread calls this object's overrides: stop it while they still exist.
    TerminateObserveThread();
}

int DummyInterface::Initialize() {
    const int result = EvseInterface::Initialize();
    if (result < 0) return result;
    EnableSLAC(true);  // no board to ask: SLAC is allowed from the start
    // These full ratings stand until a ChargeParameterDiscovery request replaces the three maxima
    // with values fitted to the vehicle.
    m_fMaximumCurrentLimit = kMaxCurrentA;
    m_fMaximumPowerLimit = kMaxPowerW;
    m_fMaximumVoltageLimit = kMaxVoltageV;
    m_fMinimumCurrentLimit = kMinCurrentA;
    m_fMinimumVoltageLimit = kMinVoltageV;
    return result;
}

int DummyInterface::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    const int r = EvseInterface::EventSLAC(result, attenuation, mac);
    if (r < 0) return r;
    // Any result other than a match passes false here, so an earlier match does not leave HLC
    // enabled.
    EnableHLC(result == kSLACStateMatched);
    return r;
}

int DummyInterface::EventServiceDiscovery(const char* scope, EMServiceCategoryType category) {
    return EvseInterface::EventServiceDiscovery(scope, category);
}

int DummyInterface::EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) {
    return EvseInterface::EventStatePaymentServiceSelection(option);
}

int DummyInterface::EventPaymentDetailsReq() {
    const int r = EvseInterface::EventPaymentDetailsReq();
    if (r < 0) return r;
    return 0;
}

int DummyInterface::EventAuthorizationReq(const char* id, const unsigned char* challenge) {
    const int r = EvseInterface::EventAuthorizationReq(id, challenge);
    if (r < 0) return r;
    // Authorization finishes on the first accepted request; the id and challenge go to the base
    // handler and play no part here.
    m_emProcess = kEVSEProcessingType_Finished;
    ++m_nRequestCount;
    return 0;
}

int DummyInterface::EventChargeParameterDiscoveryReq() {
    const int r = EvseInterface::EventChargeParameterDiscoveryReq();
    if (r != 0) return r;
    EvseSession* s = RegisteredSession();
    // Without a registered session there are no vehicle values to answer from, so the request
    // fails before the pointer is used.
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    m_emProcess = kEVSEProcessingType_Finished;
    // Isolation counts as unproven until the cable check completes and sets it to valid.
    m_emIsolationLevel = kIsolationLevelType_Invalid;
    m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    SetNotification(kEVSENotificationType_None, 0);
    // The EVSE offers what the vehicle asks for, up to its own ratings.
    m_fMaximumCurrentLimit = v.maxCurrent < kMaxCurrentA
                                 ? static_cast<float>(v.maxCurrent) : kMaxCurrentA;
    // The smaller value wins: a vehicle maximum of 50000 W is offered as 50000 W, one of 100000 W
    // as 80000 W.
    m_fMaximumPowerLimit = v.maxPower < kMaxPowerW
                               ? static_cast<float>(v.maxPower) : kMaxPowerW;
    m_fMaximumVoltageLimit = v.maxVoltage < kMaxVoltageV
                                 ? static_cast<float>(v.maxVoltage) : kMaxVoltageV;
    m_fMinimumCurrentLimit = kMinCurrentA;
    m_fMinimumVoltageLimit = kMinVoltageV;
    m_fCurrentRegulationTolerance = kRegulationToleranceA;
    m_fPeakCurrentRipple = kPeakCurrentRippleA;
    m_fEnergyToBeDelivered = kEnergyToBeDeliveredWh;
    ++m_nRequestCount;
    return 0;
}

int DummyInterface::EventCableCheckReq() {
    const int r = EvseInterface::EventCableCheckReq();
    if (r != 0) return r;
    SetNotification(kEVSENotificationType_None, 0);
    ++m_nRequestCount;
    // The counter is not restarted for a cable check, so the number of rounds depends on earlier
    // requests. After one authorization and one parameter discovery from zero it stands at 2:
    // seven cable checks (3 to 9) answer Ongoing and the eighth, reaching 10, answers Finished.
    if (m_nRequestCount % kCableCheckEvery == 0) {
        m_emProcess = kEVSEProcessingType_Finished;
        m_emIsolationLevel = kIsolationLevelType_Valid;
        m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    } else {
        m_emProcess = kEVSEProcessingType_Ongoing;
        m_emIsolationLevel = kIsolationLevelType_Invalid;
        m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive;
    }
    return 0;
}

// Leaves m_emProcess and the present voltage and current alone; callers set those themselves where
// needed.
void DummyInterface::SetReadyStatus(IsolationLevelType isolation) {
    m_emIsolationLevel = isolation;
    m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
    SetNotification(kEVSENotificationType_None, 0);
}

int DummyInterface::EventPreChargeReq() {
    const int r = EvseInterface::EventPreChargeReq();
    if (r != 0) return r;
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    SetReadyStatus(kIsolationLevelType_Valid);
    m_fPresentVoltage = static_cast<float>(v.targetVoltage);  // the output follows at once
    return 0;
}

int DummyInterface::EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) {
    const int r = EvseInterface::EventPowerDeliveryReq(progress, saScheduleTupleId);
    if (r != 0) return r;
    SetReadyStatus(kIsolationLevelType_Valid);
    return 0;
}

int DummyInterface::EventCurrentDemandReq() {
    const int r = EvseInterface::EventCurrentDemandReq();
    if (r < 0) return r;
    EvseSession* s = RegisteredSession();
    if (!DBG_ASSERT(s != nullptr)) return kResponseCodeType_FAILED;
    const EvRequestValues v = s->RequestValues();
    m_emIsolationLevel = kIsolationLevelType_Valid;
    SetNotification(kEVSENotificationType_None, 0);
    // Voltage and current are stored together as one pair taken from the same request.
    m_present.store(VoltageCurrent{static_cast<float>(v.targetVoltage), static_cast<float>(v.targetCurrent)});
    m_bMaximumCurrentAchieved = false;
    m_bMaximumPowerAchieved = false;
    m_bMaximumVoltageAchieved = false;
    return 0;
}

int DummyInterface::EventWeldingDetectionReq() {
    const int r = EvseInterface::EventWeldingDetectionReq();
    if (r != 0) return r;
    SetReadyStatus(kIsolationLevelType_Valid);
    m_fPresentCurrent = 0.0f;
    return 0;
}
