#include "state/StatePreCharge.h"

#include "state/ChargeStateCommon.h"

int StatePreCharge::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1PreChargeReqType& req = request->V2G_Message.Body.PreChargeReq;
    iso1PreChargeResType& res = response->V2G_Message.Body.PreChargeRes;
    double voltage = 0, current = 0;
    if (!charge::ReadPhysical(req.EVTargetVoltage, &voltage) ||
        !charge::ReadPhysical(req.EVTargetCurrent, &current)) {
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                              ERR_V2G_EXCHANGE_PARAM);
    }
    m_pSession->UpdateEvStatus(charge::EvStatusOf(req.DC_EVStatus));
    // The status before the event: the vehicle sees the state in which its request arrived.
    FillEVSE_Status(nullptr, &res.DC_EVSEStatus);
    m_pSession->SetEvRequireOutput(voltage, current);
    const int code = m_pEVSE->EventPreChargeReq();
    charge::SetCode(res, code);
    charge::WritePhysical(&res.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    if (m_pEVSE->m_emStatusCode.load() == kDC_EVSEStatusCodeType_EVSE_Ready) {
        m_emNextState = EM_SECC_STATE_POWER_DELIVERY;
    }
    return 0;
}
