// DIN WeldingDetection: a refusal stops the PWM (100 % duty), is answered, and then holds the
// session for 3 s, so that the vehicle sees the pilot change before the connection goes.
#include "dinState/DinStateWeldDetectionReq.h"

#include "EVSE/EVSE.h"
#include "debug_log.h"

void BuildDinWeldingDetectionRes(const ChargeView& view, dinresponseCodeType code,
                                 dinWeldingDetectionResType& res) {
    res.ResponseCode = code;
    FillDinDcStatus(view, &res.DC_EVSEStatus);
    DinSetValue(&res.EVSEPresentVoltage, view.presentVoltage, kPhysicalType_V);
}

int DinStateWeldDetectionReq::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    UpdateEVStatus(request->V2G_Message.Body.WeldingDetectionReq.DC_EVStatus);
    dinWeldingDetectionResType& r = response->V2G_Message.Body.WeldingDetectionRes;
    const int code = m_pEVSE->EventWeldingDetectionReq();
    r.ResponseCode = DinCode(code);
    DBG_OUT(DBG_INFO, "DinStateWeldDetectionReq ResponseCode:%d\n", static_cast<int>(r.ResponseCode));
    BuildDinWeldingDetectionRes(ReadChargeView(*m_pSession, *m_pEVSE), r.ResponseCode, r);
    if (code == 0) return 0;
    m_pEVSE->ChgPwmDuty(100);
    m_bRefused = true;
    return ERR_V2G_EVSE_REFUSED;
}

int DinStateWeldDetectionReq::Respond(V2GTP_HEAD_T* request) {
    m_bRefused = false;
    const int result = DinSeccState::Respond(request);
    if (m_bRefused) Hold(kWeldingRefusedDelayMs);
    return result;
}
