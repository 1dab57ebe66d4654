#include "state/StateChargingStatus.h"

#include "state/ChargeStateCommon.h"

int StateChargingStatus::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* response) {
    iso1ChargingStatusResType& res = response->V2G_Message.Body.ChargingStatusRes;
    charge::SetCode(res, m_pEVSE->EventChargingStatusReq());
    // A receipt can only be signed with a contract key: never asked for in an EIM session.
    if (m_pSession->m_bMeteringReceiptReqFlag && m_pSession->m_emPaymentOption == EM_PAYMENT_CONTRACT) {
        res.ReceiptRequired = 1;
        res.ReceiptRequired_isUsed = 1;
    } else {
        res.ReceiptRequired_isUsed = 0;
    }
    charge::CopyEvseId(*m_pEVSE, res.EVSEID);
    FillEVSE_Status(&res.AC_EVSEStatus, nullptr);
    res.AC_EVSEStatus.RCD = m_pEVSE->m_bRCD.load() ? 1 : 0;
    res.SAScheduleTupleID = charge::ResponseTupleId(m_pSession->m_nSAScheduleTupleID);
    res.EVSEMaxCurrent_isUsed = 0;
    res.MeterInfo_isUsed = 0;
    // A refusal of the controller is answered, and the loop goes on.
    return 0;
}
