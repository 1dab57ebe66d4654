// The station's state factory: the handshake and the ISO 15118-2 request states here, the DIN
// SPEC 70121 ones from the maker handed in; a state that a protocol has no class for is none,
// which the session treats as unknown (logged, current state kept).
#include "state/StateFactory.h"

#include "state/SeccState.h"
#include "state/StateSupportAPP.h"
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
#include "state/StateWeldDetectionReq.h"
#include "state/StatePaymentServiceSelection.h"
#include "state/StateServiceServiceDetail.h"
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

// Copies the table row of a state and adapts it to the protocol. On false *traits is left
// untouched, so a caller must test the result before using it.
bool LookupStateTraits(EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol, StateTraits* traits) {
    // Guards the table index below: state 2 is row 0 and state 18 is row 16, the last one.
    if (next < EM_SECC_STATE_SESSION_SETUP || next > EM_SECC_STATE_SESSION_STOP) return false;
    // The row is the state number minus 2: CurrentDemand, number 15, reads row 13 and gets its
    // budget of 250 ms. A row added or moved in the table shifts this mapping.
    const StateTraits& t = kTraits[next - EM_SECC_STATE_SESSION_SETUP];
    if (protocol == kProtocol15118) {
        *traits = t;
        return true;
    }
    // A DIN name marks the states that DIN has. Rows 6, 7 and 8, the two certificate states and
    // PaymentDetails, have none and end in false.
    if (protocol == kProtocol70121 && t.dinName != nullptr) {
        *traits = t;
        // The DIN SessionSetup keeps the default wait of 60 s.
        traits->sequenceMs = 0;
        // The DIN name moves into isoName, so ConfigureState can read the same member for both
        // protocols. State 2 becomes DinStateSessionSetup this way.
        traits->isoName = t.dinName;
        return true;
    }
    // Reached by a DIN session asking for a state without a DIN name, and by a protocol value that
    // is neither of the two.
    return false;
}

// Does nothing for a null state or for a number without traits, so the object then keeps the
// values of its constructor.
void ConfigureState(SeccState* state, EM_SECC_STATE_T next, EM_PROTOCOL_TYPE protocol) {
    StateTraits traits{};
    if (state == nullptr || !LookupStateTraits(next, protocol, &traits)) return;
    state->m_nMaxPerformaceTime = traits.budgetMs;
    // Only ISO SessionSetup gets here, with 18000 ms: the wait is both recorded and set as the
    // alarm. The other rows have 0, and DIN SessionSetup was set to 0 by the lookup, so their
    // default wait is not touched.
    if (traits.sequenceMs > 0) {
        state->m_nSeccSquencePerformaceTime = traits.sequenceMs;
        state->SetAlarm(static_cast<unsigned long>(traits.sequenceMs));
    }
    state->StateComment(traits.isoName);
    // Records the number under which the state was made, the same one that selected its traits.
    state->m_selfState = next;
}

namespace {

// Each call makes a new object and nothing here keeps the pointer, so the caller has to take it
// over. A state needs both a case here and a row in kTraits; with only one of them CreateSeccState
// cannot deliver it.
SeccState* CreateIsoSeccState(SeccSession* session, EM_SECC_STATE_T next) {
    switch (next) {
        case EM_SECC_STATE_SESSION_SETUP: return new StateSessionSetup(session);
        case EM_SECC_STATE_SERVICE_DISCOVERY: return new StateServiceDiscovery(session);
        case EM_SECC_STATE_SERVICE_DETAIL: return new StateServiceServiceDetail(session);
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION: return new StatePaymentServiceSelection(session);
        case EM_SECC_STATE_CERTIFICATE_INSTALLATION: return new StateCertificateInstallation(session);
        case EM_SECC_STATE_CERTIFICATE_UPDATE: return new StateCertificateUpdate(session);
        case EM_SECC_STATE_PAYMENT_DETAILS: return new StatePaymentDetails(session);
        case EM_SECC_STATE_AUTHORIZATION: return new StateAuthorization(session);
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY: return new StateChargeParameterDiscovery(session);
        case EM_SECC_STATE_CABLE_CHECK: return new StateCableCheck(session);
        case EM_SECC_STATE_PRE_CHARGE: return new StatePreCharge(session);
        case EM_SECC_STATE_POWER_DELIVERY: return new StatePowerDelivery(session);
        case EM_SECC_STATE_CHARGING_STATUS: return new StateChargingStatus(session);
        case EM_SECC_STATE_CURRENT_DEMAND: return new StateCurrentDemand(session);
        case EM_SECC_STATE_METERING_RECEIPT: return new StateMeteringReceipt(session);
        case EM_SECC_STATE_WELDING_DETECTION: return new StateWeldDetectionReq(session);
        case EM_SECC_STATE_SESSION_STOP: return new StateSessionStop(session);
        // CreateSeccState has already turned away numbers outside the table, so this answers only
        // a number that has no case of its own.
        default: return nullptr;
    }
}

}  // namespace

// Sets the members by hand instead of through ConfigureState, because the handshake has no row in
// kTraits and no protocol is agreed yet at this point.
SeccState* CreateFirstSeccState(SeccSession* session) {
    auto* first = new StateSupportAPP(session);
    first->m_nMaxPerformaceTime = SeccSession::kHandshakeBudgetMs;
    // Kept for the record; the wait in force stays the default 60 s for the handshake request.
    first->m_nSeccSquencePerformaceTime = SeccSession::kHandshakeSequenceMs;
    first->m_selfState = EM_SECC_STATE_SUPPORTED_APP_PROTOCOL;
    first->StateComment("StateSupportAPP");
    return first;
}

// The lookup comes first, so no object is made for a state that the protocol does not have.
// Example: a DIN session asking for state 8 gets null before its maker is called.
SeccState* CreateSeccState(SeccSession* session, EM_PROTOCOL_TYPE protocol, EM_SECC_STATE_T next,
                           DinStateMaker din) {
    StateTraits traits{};
    // The traits serve only as a gate here; ConfigureState looks them up again for the finished
    // object.
    if (!LookupStateTraits(next, protocol, &traits)) return nullptr;
    SeccState* state = nullptr;
    if (protocol == kProtocol15118) {
        state = CreateIsoSeccState(session, next);
    } else if (din != nullptr) {
        // The maker may itself return null for a state it does not know. Without a maker, state
        // stays null for every DIN number.
        state = din(session, next);
    }
    // Comes last because it writes into the finished object. A null state skips it and is passed
    // on to the caller as it is.
    if (state != nullptr) ConfigureState(state, next, protocol);
    return state;
}

// Takes no protocol, since the handshake is what settles it; MakeState is given the result.
SessionState* StationStateFactory::FirstState(SeccSession* session) const {
    return CreateFirstSeccState(session);
}

// Passes on the maker that was set at construction, so all sessions using this factory get their
// DIN states from the same one.
SessionState* StationStateFactory::MakeState(SeccSession* session, EM_PROTOCOL_TYPE protocol,
                                             EM_SECC_STATE_T next) const {
    return CreateSeccState(session, protocol, next, m_din);
}
