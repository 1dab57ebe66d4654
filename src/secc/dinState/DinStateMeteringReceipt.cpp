// DIN MeteringReceipt: only reachable from ChargingStatus, which DIN sessions never enter.
#include "dinState/DinStateMeteringReceipt.h"

#include "EVSE/EVSE.h"
#include "debug_log.h"

// Answers a metering receipt with a neutral AC status, sends the session back to ChargingStatus
// and then tells the EVSE. The answer does not depend on the event's outcome.
EM_SECC_STATE_T BuildDinMeteringReceiptRes(dinMeteringReceiptResType& res) {
    // The AC status stays all zero.
    res.AC_EVSEStatus.NotificationMaxDelay = 0;
    res.AC_EVSEStatus.EVSENotification = dinEVSENotificationType_None;
    res.AC_EVSEStatus.RCD = 0;
    res.AC_EVSEStatus.PowerSwitchClosed = 0;
    return EM_SECC_STATE_CHARGING_STATUS;
}

int DinStateMeteringReceipt::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinMeteringReceiptReqType& q = request->V2G_Message.Body.MeteringReceiptReq;
    // A tuple ID that differs from the session's is only logged; the receipt is answered as usual.
    if (q.SAScheduleTupleID_isUsed && q.SAScheduleTupleID != m_pSession->m_nSAScheduleTupleID) {
        DBG_OUT(DBG_ERR, "None exist SAScheduleTupleID!\n");
    }
    m_emNextState = BuildDinMeteringReceiptRes(response->V2G_Message.Body.MeteringReceiptRes);
    m_pEVSE->EventMeteringReceiptReq();
    return 0;
}
