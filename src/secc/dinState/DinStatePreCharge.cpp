// DIN PreCharge: repeated until the EVSE reports EVSE_Ready; a refusal is not answered.
#include "dinState/DinStatePreCharge.h"

#include "EVSE/EVSE.h"

EM_SECC_STATE_T BuildDinPreChargeRes(const ChargeView& before, const ChargeView& after,
                                     dinresponseCodeType code, dinPreChargeResType& res) {
    FillDinDcStatus(before, &res.DC_EVSEStatus);  // taken before the event
    res.ResponseCode = code;
    DinSetValue(&res.EVSEPresentVoltage, after.presentVoltage, kPhysicalType_V);
    // Both conditions must hold before the next state is reported: an OK code while the status is
    // anything but EVSE_Ready still returns UNKNOWN, so the vehicle repeats PreChargeReq.
    if (code != dinresponseCodeType_OK || after.statusCode != kDC_EVSEStatusCodeType_EVSE_Ready) {
        return EM_SECC_STATE_UNKNOWN;
    }
    return EM_SECC_STATE_POWER_DELIVERY;
}

int DinStatePreCharge::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinPreChargeReqType& q = request->V2G_Message.Body.PreChargeReq;
    dinPreChargeResType& r = response->V2G_Message.Body.PreChargeRes;
    double voltage = 0, current = 0;
    if (!DinRead(q.EVTargetVoltage, kPhysicalType_V, &voltage) ||
        !DinRead(q.EVTargetCurrent, kPhysicalType_A, &current)) {
        // Refused in the answer; nothing of the request reaches the controller.
        const ChargeView now = ReadChargeView(*m_pSession, *m_pEVSE);
        // No event has run, so one view serves as both before and after. The returned state is
        // dropped and m_emNextState stays untouched.
        BuildDinPreChargeRes(now, now, dinresponseCodeType_FAILED_WrongChargeParameter, r);
        return ERR_V2G_EXCHANGE_PARAM;
    }
    UpdateEVStatus(q.DC_EVStatus);
    const ChargeView before = ReadChargeView(*m_pSession, *m_pEVSE);
    // The event takes no arguments, so the requested voltage and current have to be in the session
    // before it is raised.
    m_pSession->SetEvRequireOutput(voltage, current);
    const int code = m_pEVSE->EventPreChargeReq();
    // The second view is read only after the event, so that voltage and status code show its
    // effect.
    m_emNextState = BuildDinPreChargeRes(before, ReadChargeView(*m_pSession, *m_pEVSE), DinCode(code), r);
    if (code != 0) {
        // Clearing the flag withholds the answer just built, unlike the parameter refusal above,
        // which leaves it set.
        response->V2G_Message_isUsed = 0;
        return ERR_V2G_EVSE_REFUSED;
    }
    return 0;
}
