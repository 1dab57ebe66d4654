/*
 * Answers CableCheckReq by passing the vehicle's status to the session, triggering the adapter's
 * check and reporting its progress.
 */
#include "state/StateCableCheck.h"

#include "state/ChargeStateCommon.h"

EM_SECC_STATE_T BuildCableCheckRes(const ChargeView& after, int code, iso1CableCheckResType& res) {
    charge::SetCode(res, code);
    res.EVSEProcessing = static_cast<iso1EVSEProcessingType>(after.processing);
    // The status after the check: the isolation level is its outcome.
    FillDcStatus(after, &res.DC_EVSEStatus);
    // Both conditions are needed: an accepted check that is still Ongoing keeps the state, so the
    // vehicle polls again.
    if (code != kResponseCodeType_OK || after.processing != kEVSEProcessingType_Finished) {
        return EM_SECC_STATE_UNKNOWN;
    }
    return EM_SECC_STATE_PRE_CHARGE;
}

int StateCableCheck::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    m_pSession->UpdateEvStatus(charge::EvStatusOf(request->V2G_Message.Body.CableCheckReq.DC_EVStatus));
    const int code = m_pEVSE->EventCableCheckReq();
    // The view is read after the event, so processing and isolation level show this check's
    // outcome.
    m_emNextState = BuildCableCheckRes(ReadChargeView(*m_pSession, *m_pEVSE), code,
                                       response->V2G_Message.Body.CableCheckRes);
    return code == kResponseCodeType_OK ? 0 : ERR_V2G_EVSE_REFUSED;
}
