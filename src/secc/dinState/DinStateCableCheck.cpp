// DIN CableCheck: repeated while the EVSE's insulation test is Ongoing.
#include "dinState/DinStateCableCheck.h"

#include "EVSE/EVSE.h"

// Stores the vehicle's DC status, lets the EVSE handle the cable check event, then answers from
// values read after it. Only an OK code together with Finished leads on to PreCharge; otherwise
// the session stays here and the vehicle asks again.
EM_SECC_STATE_T BuildDinCableCheckRes(const ChargeView& after, dinresponseCodeType code,
                                      dinCableCheckResType& res) {
    res.ResponseCode = code;
    const bool finished = after.processing == kEVSEProcessingType_Finished;
    res.EVSEProcessing = finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing;
    FillDinDcStatus(after, &res.DC_EVSEStatus);  // taken after the event
    return code == dinresponseCodeType_OK && finished ? EM_SECC_STATE_PRE_CHARGE : EM_SECC_STATE_UNKNOWN;
}

int DinStateCableCheck::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    UpdateEVStatus(request->V2G_Message.Body.CableCheckReq.DC_EVStatus);
    const int code = m_pEVSE->EventCableCheckReq();
    m_emNextState = BuildDinCableCheckRes(ReadChargeView(*m_pSession, *m_pEVSE), DinCode(code),
                                          response->V2G_Message.Body.CableCheckRes);
    // A refusal still leaves a filled answer, since the builder ran first.
    return code != 0 ? ERR_V2G_EVSE_REFUSED : 0;
}
