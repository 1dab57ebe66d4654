/*
 * Passes the vehicle's target voltage and current to the EVSE and reports how far the output has
 * come. Analyze reads the charge view twice, around the adapter's event, and BuildPreChargeRes
 * combines the two.
 */
#include "state/StatePreCharge.h"

#include "state/ChargeStateCommon.h"

EM_SECC_STATE_T BuildPreChargeRes(const ChargeView& before, const ChargeView& after, int code,
                                  iso1PreChargeResType& res) {
    // The status before the event: the vehicle sees the state in which its request arrived.
    FillDcStatus(before, &res.DC_EVSEStatus);
    charge::SetCode(res, code);
    charge::WritePhysical(&res.EVSEPresentVoltage, after.presentVoltage, kPhysicalType_V);
    // An accepted code with a status other than EVSE_Ready is no error: the state stays and the
    // vehicle asks again.
    if (code != kResponseCodeType_OK || after.statusCode != kDC_EVSEStatusCodeType_EVSE_Ready) {
        return EM_SECC_STATE_UNKNOWN;
    }
    return EM_SECC_STATE_POWER_DELIVERY;
}

int StatePreCharge::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1PreChargeReqType& req = request->V2G_Message.Body.PreChargeReq;
    double voltage = 0, current = 0;
    // Both values are read before the session changes, so an unusable one leaves the earlier
    // targets in force.
    if (!charge::ReadPhysical(req.EVTargetVoltage, &voltage) ||
        !charge::ReadPhysical(req.EVTargetCurrent, &current)) {
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                              ERR_V2G_EXCHANGE_PARAM);
    }
    m_pSession->UpdateEvStatus(charge::EvStatusOf(req.DC_EVStatus));
    // Must be read before the targets are set and the event runs, or the answer would lose the
    // state the request found.
    const ChargeView before = ReadChargeView(*m_pSession, *m_pEVSE);
    m_pSession->SetEvRequireOutput(voltage, current);
    const int code = m_pEVSE->EventPreChargeReq();
    m_emNextState = BuildPreChargeRes(before, ReadChargeView(*m_pSession, *m_pEVSE), code,
                                      response->V2G_Message.Body.PreChargeRes);
    return code == kResponseCodeType_OK ? 0 : ERR_V2G_EVSE_REFUSED;
}
