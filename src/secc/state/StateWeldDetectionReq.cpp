/*
 * Answers a welding detection request: stores the vehicle's status, asks the adapter for a code
 * and fills the answer from it.
 */
#include "state/StateWeldDetectionReq.h"

#include "state/ChargeStateCommon.h"

void BuildWeldingDetectionRes(const ChargeView& view, int code, iso1WeldingDetectionResType& res) {
    charge::SetCode(res, code);
    FillDcStatus(view, &res.DC_EVSEStatus);
    charge::WritePhysical(&res.EVSEPresentVoltage, view.presentVoltage, kPhysicalType_V);
}

int StateWeldDetectionReq::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    m_pSession->UpdateEvStatus(charge::EvStatusOf(request->V2G_Message.Body.WeldingDetectionReq.DC_EVStatus));
    const int code = m_pEVSE->EventWeldingDetectionReq();
    // The view is read after the adapter's event, so it shows the state from then on. A refusal
    // still fills the answer.
    BuildWeldingDetectionRes(ReadChargeView(*m_pSession, *m_pEVSE), code,
                             response->V2G_Message.Body.WeldingDetectionRes);
    return code == kResponseCodeType_OK ? 0 : ERR_V2G_WELDING_REFUSED;
}
