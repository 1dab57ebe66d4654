// DIN CurrentDemand: the charging loop; the EVSE maxima go out only when the adapter has them.
#include "dinState/DinStateCurrentDemand.h"

#include "EVSE/EVSE.h"
#include "dinState/DinProtocol.h"

// Handles one turn of the DC charging loop: the vehicle's targets and limits go into the session,
// the EVSE reacts, and its measured output goes back. Analyze first reads all numbers into locals,
// so an unusable one refuses the request before anything is changed. After the event it reads a
// new view and hands it to this builder, which treats a maximum of 0 or less as unknown and leaves
// it out. Analyze sets no next state.
void BuildDinCurrentDemandRes(const ChargeView& view, dinresponseCodeType code, dinCurrentDemandResType& res) {
    res.ResponseCode = code;
    FillDinDcStatus(view, &res.DC_EVSEStatus);
    DinSetValue(&res.EVSEPresentCurrent, view.presentCurrent, kPhysicalType_A);
    DinSetValue(&res.EVSEPresentVoltage, view.presentVoltage, kPhysicalType_V);
    res.EVSECurrentLimitAchieved = view.currentAchieved;
    res.EVSEVoltageLimitAchieved = view.voltageAchieved;
    res.EVSEPowerLimitAchieved = view.powerAchieved;
    res.EVSEMaximumCurrentLimit_isUsed = view.maxCurrent > 0;
    if (view.maxCurrent > 0) DinSetValue(&res.EVSEMaximumCurrentLimit, view.maxCurrent, kPhysicalType_A);
    res.EVSEMaximumVoltageLimit_isUsed = view.maxVoltage > 0;
    if (view.maxVoltage > 0) DinSetValue(&res.EVSEMaximumVoltageLimit, view.maxVoltage, kPhysicalType_V);
    res.EVSEMaximumPowerLimit_isUsed = view.maxPower > 0;
    if (view.maxPower > 0) DinSetValue(&res.EVSEMaximumPowerLimit, view.maxPower, kPhysicalType_W);
}

int DinStateCurrentDemand::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinCurrentDemandReqType& q = request->V2G_Message.Body.CurrentDemandReq;
    dinCurrentDemandResType& r = response->V2G_Message.Body.CurrentDemandRes;
    SeccSession& s = *m_pSession;
    double voltage = 0, current = 0, evMaxCurrent = 0, evMaxVoltage = 0, evMaxPower = 0;
    int full = 0, bulk = 0;
    // The two targets are mandatory and always checked; the optional values only when their flags
    // are set. The first failure ends the evaluation.
    if (!DinRead(q.EVTargetVoltage, kPhysicalType_V, &voltage) ||
        !DinRead(q.EVTargetCurrent, kPhysicalType_A, &current) ||
        (q.EVMaximumCurrentLimit_isUsed && !DinRead(q.EVMaximumCurrentLimit, kPhysicalType_A, &evMaxCurrent)) ||
        (q.EVMaximumVoltageLimit_isUsed && !DinRead(q.EVMaximumVoltageLimit, kPhysicalType_V, &evMaxVoltage)) ||
        (q.EVMaximumPowerLimit_isUsed && !DinRead(q.EVMaximumPowerLimit, kPhysicalType_W, &evMaxPower)) ||
        (q.RemainingTimeToFullSoC_isUsed && !DinReadSeconds(q.RemainingTimeToFullSoC, &full)) ||
        (q.RemainingTimeToBulkSoC_isUsed && !DinReadSeconds(q.RemainingTimeToBulkSoC, &bulk))) {
        // Nothing of the request reaches the session or the controller.
        const ChargeView now = ReadChargeView(s, *m_pEVSE);
        // The refused answer still gets the status and the present values, as these are mandatory
        // elements of the message.
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        FillDinDcStatus(now, &r.DC_EVSEStatus);
        DinSetValue(&r.EVSEPresentCurrent, now.presentCurrent, kPhysicalType_A);
        DinSetValue(&r.EVSEPresentVoltage, now.presentVoltage, kPhysicalType_V);
        return ERR_V2G_EXCHANGE_PARAM;
    }
    // From here on all values have been read successfully, so the session is not left half updated
    // by a bad one.
    m_pSession->SetEvRequireOutput(voltage, current);
    UpdateEVStatus(q.DC_EVStatus);
    // The vehicle's status is passed on, never refused here.
    static_assert(!DinProtocol::kCurrentDemandChecksEvReady, "DIN's CurrentDemand has no EV-ready check");
    // A limit missing from this request keeps the value stored earlier, for example by
    // ChargeParameterDiscovery, which writes the same fields.
    if (q.EVMaximumCurrentLimit_isUsed) s.m_fEVMaximumCurrentLimit = evMaxCurrent;
    if (q.EVMaximumVoltageLimit_isUsed) s.m_fEVMaximumVoltageLimit = evMaxVoltage;
    if (q.EVMaximumPowerLimit_isUsed) s.m_fEVMaximumPowerLimit = evMaxPower;
    if (q.BulkChargingComplete_isUsed) s.m_bBulkChargeComplete = q.BulkChargingComplete != 0;
    if (q.RemainingTimeToFullSoC_isUsed) s.m_nRemainingTimeToFullSoC = full;
    if (q.RemainingTimeToBulkSoC_isUsed) s.m_nRemainingTimeToBulkSoC = bulk;

    // The event comes after the session update and before the view is read, so the answer shows
    // the state after the EVSE's reaction, also when it refuses.
    const int code = m_pEVSE->EventCurrentDemandReq();
    BuildDinCurrentDemandRes(ReadChargeView(s, *m_pEVSE), DinCode(code), r);
    return code != 0 ? ERR_V2G_EVSE_REFUSED : 0;
}
