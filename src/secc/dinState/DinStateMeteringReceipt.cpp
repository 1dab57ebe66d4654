// DIN MeteringReceipt: only reachable from ChargingStatus, which DIN sessions never enter.
#include "dinState/DinStateMeteringReceipt.h"

#include "EVSE/EVSE.h"
#include "debug_log.h"

int DinStateMeteringReceipt::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinMeteringReceiptReqType& q = request->V2G_Message.Body.MeteringReceiptReq;
    dinMeteringReceiptResType& r = response->V2G_Message.Body.MeteringReceiptRes;
    if (q.SAScheduleTupleID_isUsed && q.SAScheduleTupleID != m_pSession->m_nSAScheduleTupleID) {
        DBG_OUT(DBG_ERR, "None exist SAScheduleTupleID!\n");
    }
    // The AC status stays all zero.
    r.AC_EVSEStatus.NotificationMaxDelay = 0;
    r.AC_EVSEStatus.EVSENotification = dinEVSENotificationType_None;
    r.AC_EVSEStatus.RCD = 0;
    r.AC_EVSEStatus.PowerSwitchClosed = 0;
    m_emNextState = EM_SECC_STATE_CHARGING_STATUS;
    m_pEVSE->EventMeteringReceiptReq();
    return 0;
}
