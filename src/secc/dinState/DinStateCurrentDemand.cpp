// DIN CurrentDemand: the charging loop; the EVSE maxima go out only when the adapter has them.
#include "dinState/DinStateCurrentDemand.h"

#include "EVSE/EVSE.h"

int DinStateCurrentDemand::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinCurrentDemandReqType& q = request->V2G_Message.Body.CurrentDemandReq;
    dinCurrentDemandResType& r = response->V2G_Message.Body.CurrentDemandRes;
    SeccSession& s = *m_pSession;
    double voltage = 0, current = 0, evMaxCurrent = 0, evMaxVoltage = 0, evMaxPower = 0;
    int full = 0, bulk = 0;
    if (!DinRead(q.EVTargetVoltage, kPhysicalType_V, &voltage) ||
        !DinRead(q.EVTargetCurrent, kPhysicalType_A, &current) ||
        (q.EVMaximumCurrentLimit_isUsed && !DinRead(q.EVMaximumCurrentLimit, kPhysicalType_A, &evMaxCurrent)) ||
        (q.EVMaximumVoltageLimit_isUsed && !DinRead(q.EVMaximumVoltageLimit, kPhysicalType_V, &evMaxVoltage)) ||
        (q.EVMaximumPowerLimit_isUsed && !DinRead(q.EVMaximumPowerLimit, kPhysicalType_W, &evMaxPower)) ||
        (q.RemainingTimeToFullSoC_isUsed && !DinReadSeconds(q.RemainingTimeToFullSoC, &full)) ||
        (q.RemainingTimeToBulkSoC_isUsed && !DinReadSeconds(q.RemainingTimeToBulkSoC, &bulk))) {
        // Nothing of the request reaches the session or the controller.
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        FillEVSE_Status(&r.DC_EVSEStatus);
        DinSetValue(&r.EVSEPresentCurrent, m_pEVSE->m_fPresentCurrent.load(), kPhysicalType_A);
        DinSetValue(&r.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
        return ERR_V2G_EXCHANGE_PARAM;
    }
    m_pSession->SetEvRequireOutput(voltage, current);
    UpdateEVStatus(q.DC_EVStatus);
    if (q.EVMaximumCurrentLimit_isUsed) s.m_fEVMaximumCurrentLimit = evMaxCurrent;
    if (q.EVMaximumVoltageLimit_isUsed) s.m_fEVMaximumVoltageLimit = evMaxVoltage;
    if (q.EVMaximumPowerLimit_isUsed) s.m_fEVMaximumPowerLimit = evMaxPower;
    if (q.BulkChargingComplete_isUsed) s.m_bBulkChargeComplete = q.BulkChargingComplete != 0;
    if (q.RemainingTimeToFullSoC_isUsed) s.m_nRemainingTimeToFullSoC = full;
    if (q.RemainingTimeToBulkSoC_isUsed) s.m_nRemainingTimeToBulkSoC = bulk;

    const int code = m_pEVSE->EventCurrentDemandReq();
    r.ResponseCode = DinCode(code);
    FillEVSE_Status(&r.DC_EVSEStatus);
    DinSetValue(&r.EVSEPresentCurrent, m_pEVSE->m_fPresentCurrent.load(), kPhysicalType_A);
    DinSetValue(&r.EVSEPresentVoltage, m_pEVSE->m_fPresentVoltage.load(), kPhysicalType_V);
    r.EVSECurrentLimitAchieved = m_pEVSE->m_bMaximumCurrentAchieved.load();
    r.EVSEVoltageLimitAchieved = m_pEVSE->m_bMaximumVoltageAchieved.load();
    r.EVSEPowerLimitAchieved = m_pEVSE->m_bMaximumPowerAchieved.load();
    const float maxCurrent = m_pEVSE->m_fMaximumCurrentLimit.load();
    const float maxVoltage = m_pEVSE->m_fMaximumVoltageLimit.load();
    const float maxPower = m_pEVSE->m_fMaximumPowerLimit.load();
    r.EVSEMaximumCurrentLimit_isUsed = maxCurrent > 0;
    if (maxCurrent > 0) DinSetValue(&r.EVSEMaximumCurrentLimit, maxCurrent, kPhysicalType_A);
    r.EVSEMaximumVoltageLimit_isUsed = maxVoltage > 0;
    if (maxVoltage > 0) DinSetValue(&r.EVSEMaximumVoltageLimit, maxVoltage, kPhysicalType_V);
    r.EVSEMaximumPowerLimit_isUsed = maxPower > 0;
    if (maxPower > 0) DinSetValue(&r.EVSEMaximumPowerLimit, maxPower, kPhysicalType_W);
    return code != 0 ? ERR_V2G_EVSE_REFUSED : 0;
}
