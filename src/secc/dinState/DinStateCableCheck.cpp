// DIN CableCheck: repeated while the EVSE's insulation test is Ongoing.
#include "dinState/DinStateCableCheck.h"

#include "EVSE/EVSE.h"

int DinStateCableCheck::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    UpdateEVStatus(request->V2G_Message.Body.CableCheckReq.DC_EVStatus);
    dinCableCheckResType& r = response->V2G_Message.Body.CableCheckRes;
    const int code = m_pEVSE->EventCableCheckReq();
    r.ResponseCode = DinCode(code);
    const bool finished = m_pEVSE->m_emProcess.load() == kEVSEProcessingType_Finished;
    r.EVSEProcessing = finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing;
    FillEVSE_Status(&r.DC_EVSEStatus);  // taken after the event
    if (code != 0) return ERR_V2G_EVSE_REFUSED;
    if (finished) m_emNextState = EM_SECC_STATE_PRE_CHARGE;
    return 0;
}
