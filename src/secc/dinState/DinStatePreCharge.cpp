// DIN PreCharge: repeated until the EVSE reports EVSE_Ready; a refusal is not answered.
#include "dinState/DinStatePreCharge.h"

#include "EVSE/EVSE.h"

int DinStatePreCharge::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinPreChargeReqType& q = request->V2G_Message.Body.PreChargeReq;
    dinPreChargeResType& r = response->V2G_Message.Body.PreChargeRes;
    double voltage = 0, current = 0;
    if (!DinRead(q.EVTargetVoltage, kPhysicalType_V, &voltage) ||
        !DinRead(q.EVTargetCurrent, kPhysicalType_A, &current)) {
        // Refused in the answer; nothing of the request reaches the controller.
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        FillEVSE_Status(&r.DC_EVSEStatus);
        DinSetValue(&r.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
        return ERR_V2G_EXCHANGE_PARAM;
    }
    UpdateEVStatus(q.DC_EVStatus);
    FillEVSE_Status(&r.DC_EVSEStatus);  // taken before the event
    m_pSession->SetEvRequireOutput(voltage, current);
    const int code = m_pEVSE->EventPreChargeReq();
    r.ResponseCode = DinCode(code);
    DinSetValue(&r.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
    if (code != 0) {
        response->V2G_Message_isUsed = 0;
        return ERR_V2G_EVSE_REFUSED;
    }
    if (m_pEVSE->m_emStatusCode.load() == kDC_EVSEStatusCodeType_EVSE_Ready) {
        m_emNextState = EM_SECC_STATE_POWER_DELIVERY;
    }
    return 0;
}
