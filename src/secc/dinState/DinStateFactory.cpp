// The DIN SPEC 70121 state classes by state number.
#include "dinState/DinStateFactory.h"

#include "dinState/DinStateAuthorization.h"
#include "dinState/DinStateCableCheck.h"
#include "dinState/DinStateChargeParameterDiscovery.h"
#include "dinState/DinStateChargingStatus.h"
#include "dinState/DinStateCurrentDemand.h"
#include "dinState/DinStateMeteringReceipt.h"
#include "dinState/DinStatePaymentServiceSelection.h"
#include "dinState/DinStatePowerDelivery.h"
#include "dinState/DinStatePreCharge.h"
#include "dinState/DinStateServiceDiscovery.h"
#include "dinState/DinStateServiceServiceDetail.h"
#include "dinState/DinStateSessionSetup.h"
#include "dinState/DinStateSessionStop.h"
#include "dinState/DinStateWeldDetectionReq.h"

// Turns a state number into a newly allocated handler bound to the given session. Each call
// creates a separate object, so whatever must outlast a state belongs in the session and not in
// the handler. No reference to the object is kept here, so the caller has to take ownership of the
// returned pointer.
SeccState* CreateDinSeccState(SeccSession* session, EM_SECC_STATE_T next) {
    switch (next) {
        case EM_SECC_STATE_SESSION_SETUP: return new DinStateSessionSetup(session);
        case EM_SECC_STATE_SERVICE_DISCOVERY: return new DinStateServiceDiscovery(session);
        case EM_SECC_STATE_SERVICE_DETAIL: return new DinStateServiceServiceDetail(session);
        case EM_SECC_STATE_PAYMENT_SERVICE_SELECTION: return new DinStatePaymentServiceSelection(session);
        case EM_SECC_STATE_AUTHORIZATION: return new DinStateAuthorization(session);
        case EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY: return new DinStateChargeParameterDiscovery(session);
        case EM_SECC_STATE_CABLE_CHECK: return new DinStateCableCheck(session);
        case EM_SECC_STATE_PRE_CHARGE: return new DinStatePreCharge(session);
        case EM_SECC_STATE_POWER_DELIVERY: return new DinStatePowerDelivery(session);
        // DIN has no AC loop, yet this number still yields an object: its Analyze logs an error
        // and returns ERR_V2G_FAILED, so the caller gets a protocol failure here instead of a null
        // pointer.
        case EM_SECC_STATE_CHARGING_STATUS: return new DinStateChargingStatus(session);
        case EM_SECC_STATE_CURRENT_DEMAND: return new DinStateCurrentDemand(session);
        case EM_SECC_STATE_METERING_RECEIPT: return new DinStateMeteringReceipt(session);
        case EM_SECC_STATE_WELDING_DETECTION: return new DinStateWeldDetectionReq(session);
        case EM_SECC_STATE_SESSION_STOP: return new DinStateSessionStop(session);
        // Numbers without a DIN class give null, so the caller must check before using the result.
        default: return nullptr;
    }
}
