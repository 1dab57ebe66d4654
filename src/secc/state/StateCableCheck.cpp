#include "state/StateCableCheck.h"

#include "state/ChargeStateCommon.h"

int StateCableCheck::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1CableCheckReqType& req = request->V2G_Message.Body.CableCheckReq;
    iso1CableCheckResType& res = response->V2G_Message.Body.CableCheckRes;
    m_pSession->UpdateEvStatus(charge::EvStatusOf(req.DC_EVStatus));
    const int code = m_pEVSE->EventCableCheckReq();
    charge::SetCode(res, code);
    const EVSEProcessingType processing = m_pEVSE->m_emProcess.load();
    res.EVSEProcessing = static_cast<iso1EVSEProcessingType>(processing);
    // The status after the check: the isolation level is its outcome.
    FillEVSE_Status(nullptr, &res.DC_EVSEStatus);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    if (processing == kEVSEProcessingType_Finished) m_emNextState = EM_SECC_STATE_PRE_CHARGE;
    return 0;
}
