#include "state/StateWeldDetectionReq.h"

#include "state/ChargeStateCommon.h"

int StateWeldDetectionReq::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1WeldingDetectionReqType& req = request->V2G_Message.Body.WeldingDetectionReq;
    iso1WeldingDetectionResType& res = response->V2G_Message.Body.WeldingDetectionRes;
    m_pSession->UpdateEvStatus(charge::EvStatusOf(req.DC_EVStatus));
    const int code = m_pEVSE->EventWeldingDetectionReq();
    charge::SetCode(res, code);
    FillEVSE_Status(nullptr, &res.DC_EVSEStatus);
    charge::WritePhysical(&res.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
    return code == kResponseCodeType_OK ? 0 : ERR_V2G_WELDING_REFUSED;
}
