// The station's state factory: the ISO 15118-2 and DIN SPEC 70121 request states. A next state
// that has no class for the protocol is unknown to the session (logged, current state kept).
#include "state/StateFactory.h"

#include "state/SeccState.h"
#include "dinState/DinStateFactory.h"
// ISO 15118-2 set-up states (SessionSetup to Authorization).
#include "state/StateAuthorization.h"
#include "state/StateCertificateInstallation.h"
#include "state/StateCertificateUpdate.h"
#include "state/StatePaymentDetails.h"
// ISO 15118-2 energy-transfer states (ChargeParameterDiscovery to SessionStop).
#include "state/StateCableCheck.h"
#include "state/StateChargeParameterDiscovery.h"
#include "state/StateChargingStatus.h"
#include "state/StateCurrentDemand.h"
#include "state/StateMeteringReceipt.h"
#include "state/StatePowerDelivery.h"
#include "state/StatePreCharge.h"
#include "state/StateSessionStop.h"
#include "state/StateWeldingDetection.h"
#include "state/StatePaymentServiceSelection.h"
#include "state/StateServiceDetail.h"
#include "state/StateServiceDiscovery.h"
#include "state/StateSessionSetup.h"

namespace {

// Indexed by state number 2..18.
const StateTraits kTraits[] = {
    /* 2 */ {1500, 18000, "StateSessionSetup", "DinStateSessionSetup"},
    /* 3 */ {1500, 0, "StateServiceDiscovery", "StateServiceDiscovery"},
    /* 4 */ {4500, 0, "StateServiceServiceDetail", "StateServiceServiceDetail"},
    /* 5 */ {1500, 0, "StatePaymentServiceSelection", "StatePaymentServiceSelection"},
    /* 6 */ {4500, 0, "StateCertificateInstallation", nullptr},
    /* 7 */ {4500, 0, "StateCertificateUpdate", nullptr},
    /* 8 */ {4500, 0, "StatePaymentDetails", nullptr},
    /* 9 */ {1500, 0, "StateAuthorization", "StateAuthorization"},
    /* 10 */ {1500, 0, "StateChargeParameterDiscovery", "StateChargeParameterDiscovery"},
    /* 11 */ {1500, 0, "StateCableCheck", "StateCableCheck"},
    /* 12 */ {1500, 0, "StatePreCharge", "StatePreCharge"},
    /* 13 */ {4500, 0, "StatePowerDelivery", "StatePowerDelivery"},
    /* 14 */ {1500, 0, "StateChargingStatus", "StateChargingStatus"},
    /* 15 */ {250, 0, "StateCurrentDemand", "StateCurrentDemand"},
    /* 16 */ {1500, 0, "StateMeteringReceipt", "StateMeteringReceipt"},
    /* 17 */ {1500, 0, "StateWeldDetectionReq", "StateWeldDetectionReq"},
    /* 18 */ {1500, 0, "StateSessionStop", "StateSessionStop"},
};

}  // namespace

bool LookupStateTraits(EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol, StateTraits* traits) {
    if (next < EM_SECC_STATE_SESSION_SETUP || next > EM_SECC_STATE_SESSION_STOP) return false;
    const StateTraits& t = kTraits[next - EM_SECC_STATE_SESSION_SETUP];
    if (protocol == kProtocol15118) {
        *traits = t;
        return true;
    }
    if (protocol == kProtocol70121 && t.dinName != nullptr) {
        *traits = t;
        // The DIN SessionSetup keeps the default wait of 60 s.
        traits->sequenceMs = 0;
        traits->isoName = t.dinName;
        return true;
    }
    return false;
}

void ConfigureState(SeccState* state, EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol) {
    StateTraits traits{};
    if (state == nullptr || !LookupStateTraits(next, protocol, &traits)) return;
    state->m_nMaxPerformaceTime = traits.budgetMs;
    if (traits.sequenceMs > 0) {
        state->m_nSeccSquencePerformaceTime = traits.sequenceMs;
        state->SetAlarm(static_cast<unsigned long>(traits.sequenceMs));
    }
    state->StateComment(traits.isoName);
    state->m_selfState = next;
}

SeccState* CreateSeccState(SeccSession* session, EM_PROTOCOL_TYPE protocol, EM_SECC_STATE_T next) {
    StateTraits traits{};
    if (!LookupStateTraits(next, protocol, &traits)) return nullptr;
    SeccState* state = nullptr;
    // One case per request state class, e.g.
    //   case EM_SECC_STATE_SESSION_SETUP: state = iso ? new StateSessionSetup(session)
    //                                                 : new DinStateSessionSetup(session);
    const bool iso = protocol == kProtocol15118;
    switch (next) {
        case EM_SECC_STATE_SESSION_SETUP: state = iso ? new StateSessionSetup(session) : nullptr; break;
        case EM_SECC_STATE_SERVICE_DISCOVERY: state = iso ? new StateServiceDiscovery(session) : nullptr; break;
        case EM_SECC_STATE_SERVICE_DETAIL: state = iso ? new StateServiceServiceDetail(session) : nullptr; break;
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION: state = iso ? new StatePaymentServiceSelection(session) : nullptr; break;
        case EM_SECC_STATE_CERTIFICATE_INSTALLATION: state = iso ? new StateCertificateInstallation(session) : nullptr; break;
        case EM_SECC_STATE_CERTIFICATE_UPDATE: state = iso ? new StateCertificateUpdate(session) : nullptr; break;
        case EM_SECC_STATE_PAYMENT_DETAILS: state = iso ? new StatePaymentDetails(session) : nullptr; break;
        case EM_SECC_STATE_AUTHORIZATION: state = iso ? new StateAuthorization(session) : nullptr; break;
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY: state = iso ? new StateChargeParameterDiscovery(session) : nullptr; break;
        case EM_SECC_STATE_CABLE_CHECK: state = iso ? new StateCableCheck(session) : nullptr; break;
        case EM_SECC_STATE_PRE_CHARGE: state = iso ? new StatePreCharge(session) : nullptr; break;
        case EM_SECC_STATE_POWER_DELIVERY: state = iso ? new StatePowerDelivery(session) : nullptr; break;
        case EM_SECC_STATE_CHARGING_STATUS: state = iso ? new StateChargingStatus(session) : nullptr; break;
        case EM_SECC_STATE_CURRENT_DEMAND: state = iso ? new StateCurrentDemand(session) : nullptr; break;
        case EM_SECC_STATE_METERING_RECEIPT: state = iso ? new StateMeteringReceipt(session) : nullptr; break;
        case EM_SECC_STATE_WELDING_DETECTION: state = iso ? new StateWeldDetectionReq(session) : nullptr; break;
        case EM_SECC_STATE_SESSION_STOP: state = iso ? new StateSessionStop(session) : nullptr; break;
        default: break;
    }
    if (protocol == kProtocol70121) state = CreateDinSeccState(session, next);
    if (state != nullptr) ConfigureState(state, next, protocol);
    return state;
}
