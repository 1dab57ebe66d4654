// DIN ChargeParameterDiscovery: DC only; the SA schedules go out only with the first Finished
// answer, each power clamped to DIN's 16-bit PMax.
#include "dinState/DinStateChargeParameterDiscovery.h"

#include <limits>

#include "EVSE/EVSE.h"
#include "debug_log.h"

namespace {

// PMax is a signed 16-bit number of watts in DIN: a larger power is clamped, never wrapped.
int16_t ClampPMax(float watts) {
    if (watts >= static_cast<float>(std::numeric_limits<int16_t>::max())) {
        return std::numeric_limits<int16_t>::max();
    }
    if (watts <= static_cast<float>(std::numeric_limits<int16_t>::min())) {
        return std::numeric_limits<int16_t>::min();
    }
    return static_cast<int16_t>(watts);
}

}  // namespace

void DinStateChargeParameterDiscovery::FillErrorMsg(dinEXIDocument* response) {
    CompleteChargeParameterError(&response->V2G_Message.Body.ChargeParameterDiscoveryRes);
}

void FillDinSAScheduleList(const SaScheduleList& schedules, dinSAScheduleListType* out) {
    out->SAScheduleTuple.arrayLen = 0;
    for (int i = 0; i < schedules.m_nScheduleCount && i < SaScheduleList::kMaxSchedules; ++i) {
        const SaSchedule* s = schedules.GetSaScheduleByIdx(i);
        if (s == nullptr || out->SAScheduleTuple.arrayLen >= dinSAScheduleListType_SAScheduleTuple_ARRAY_SIZE) {
            continue;
        }
        dinSAScheduleTupleType& t = out->SAScheduleTuple.array[out->SAScheduleTuple.arrayLen++];
        t.SAScheduleTupleID = s->m_ID;
        // The element is mandatory in DIN: the tuple's ID names its PMax schedule too.
        t.PMaxSchedule.PMaxScheduleID = s->m_ID;
        t.SalesTariff_isUsed = 0;
        auto& entries = t.PMaxSchedule.PMaxScheduleEntry;
        entries.arrayLen = 0;
        uint32_t start = 0;
        const size_t n = s->m_scheduleVect.size() < dinPMaxScheduleType_PMaxScheduleEntry_ARRAY_SIZE
                             ? s->m_scheduleVect.size()
                             : dinPMaxScheduleType_PMaxScheduleEntry_ARRAY_SIZE;
        for (size_t k = 0; k < n; ++k) {
            const PMaxScheduleEntry_T& e = s->m_scheduleVect[k];
            dinPMaxScheduleEntryType& o = entries.array[entries.arrayLen++];
            o.PMax = ClampPMax(e.powerMax);
            o.TimeInterval_isUsed = 0;
            o.RelativeTimeInterval_isUsed = 1;
            o.RelativeTimeInterval.start = start;
            o.RelativeTimeInterval.duration_isUsed = 0;
            if (k + 1 == n) {
                o.RelativeTimeInterval.duration = static_cast<uint32_t>(e.relativeTimes);
                o.RelativeTimeInterval.duration_isUsed = 1;
            }
            start += static_cast<uint32_t>(e.relativeTimes);
        }
    }
}

int DinStateChargeParameterDiscovery::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinChargeParameterDiscoveryReqType& q = request->V2G_Message.Body.ChargeParameterDiscoveryReq;
    dinChargeParameterDiscoveryResType& r = response->V2G_Message.Body.ChargeParameterDiscoveryRes;
    // DIN's requested transfer types have the program's numbering.
    const auto mode = static_cast<EnergyTransferModeType>(q.EVRequestedEnergyTransferType);
    if (q.EVRequestedEnergyTransferType < 0 || q.EVRequestedEnergyTransferType >= kEnergyTransferModeCount ||
        !m_pSession->SetEnergyTransferMode(mode) || m_pSession->IsAcVehicle()) {
        FillErrorMsg(response);
        r.ResponseCode = dinresponseCodeType_FAILED_WrongEnergyTransferType;
        DBG_OUT(DBG_WARNIG, "EnergyTransferMode is not support!\n");
        return ERR_V2G_TRANSFER_MODE_UNSUPPORTED;
    }
    if (!q.DC_EVChargeParameter_isUsed) {
        FillErrorMsg(response);
        DBG_OUT(DBG_ERR, "dinresponseCodeType_FAILED_WrongChargeParameter!\n");
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        DBG_OUT(DBG_ERR, "ERR_V2G_EXCHANGE_PARAM!\n");
        return ERR_V2G_EXCHANGE_PARAM;
    }
    const dinDC_EVChargeParameterType& ev = q.DC_EVChargeParameter;
    double maxCurrentA = 0, maxVoltageV = 0, maxPowerW = 0, capacityWh = 0, energyWh = 0;
    if (!DinRead(ev.EVMaximumCurrentLimit, kPhysicalType_A, &maxCurrentA) ||
        !DinRead(ev.EVMaximumVoltageLimit, kPhysicalType_V, &maxVoltageV) ||
        (ev.EVMaximumPowerLimit_isUsed && !DinRead(ev.EVMaximumPowerLimit, kPhysicalType_W, &maxPowerW)) ||
        (ev.EVEnergyCapacity_isUsed && !DinRead(ev.EVEnergyCapacity, kPhysicalType_Wh, &capacityWh)) ||
        (ev.EVEnergyRequest_isUsed && !DinRead(ev.EVEnergyRequest, kPhysicalType_Wh, &energyWh))) {
        FillErrorMsg(response);
        DBG_OUT(DBG_ERR, "dinresponseCodeType_FAILED_WrongChargeParameter!\n");
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        return ERR_V2G_EXCHANGE_PARAM;
    }
    m_pSession->m_nEvDepartureTime = 0;
    UpdateEVStatus(ev.DC_EVStatus);
    SeccSession& s = *m_pSession;
    const PhysicalValueType maxCurrent = DinValue(ev.EVMaximumCurrentLimit);
    const PhysicalValueType maxVoltage = DinValue(ev.EVMaximumVoltageLimit);
    DBG_OUT(DBG_NOTICE, "ChargeParameterReq: EVMaximumCurrentLimit:%s\n", maxCurrent.GetString().c_str());
    s.m_fEVMaximumCurrentLimit = maxCurrent.GetFloatValue();
    if (ev.EVMaximumPowerLimit_isUsed) {
        const PhysicalValueType v = DinValue(ev.EVMaximumPowerLimit);
        DBG_OUT(DBG_NOTICE, "                    EVMaximumPowerLimit:%s\n", v.GetString().c_str());
        s.m_fEVMaximumPowerLimit = v.GetFloatValue();
    }
    DBG_OUT(DBG_NOTICE, "                    EVMaximumVoltageLimit:%s\n", maxVoltage.GetString().c_str());
    s.m_fEVMaximumVoltageLimit = maxVoltage.GetFloatValue();
    if (ev.EVEnergyCapacity_isUsed) {
        const PhysicalValueType v = DinValue(ev.EVEnergyCapacity);
        DBG_OUT(DBG_NOTICE, "                    EVEnergyCapacity:%s\n", v.GetString().c_str());
        s.m_fEVEnergyCapcity = v.GetFloatValue();
    }
    if (ev.EVEnergyRequest_isUsed) {
        const PhysicalValueType v = DinValue(ev.EVEnergyRequest);
        DBG_OUT(DBG_NOTICE, "                    EVEnergyRequest:%s\n", v.GetString().c_str());
        s.m_fEVEnergyRequest = v.GetFloatValue();
    }
    if (ev.FullSOC_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    FullSOC:%d\n", ev.FullSOC);
        s.m_ucEVFullSSOC = static_cast<uint8_t>(ev.FullSOC);
    }
    if (ev.BulkSOC_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    BulkSOC:%d\n", ev.BulkSOC);
        s.m_ucEVBulkSSOC = static_cast<uint8_t>(ev.BulkSOC);
    }

    r.DC_EVSEChargeParameter_isUsed = 1;
    r.AC_EVSEChargeParameter_isUsed = 0;
    const int code = m_pEVSE->EventChargeParameterDiscoveryReq();
    r.ResponseCode = DinCode(code);
    if (code != 0) {
        FillErrorMsg(response);
        DBG_OUT(DBG_WARNIG, "Reject by evse, EventChargeParameter error! Responsecode = %d\n",
                static_cast<int>(r.ResponseCode));
        return ERR_V2G_EVSE_REFUSED;
    }
    dinDC_EVSEChargeParameterType& dc = r.DC_EVSEChargeParameter;
    FillEVSE_Status(&dc.DC_EVSEStatus);
    DinSetValue(&dc.EVSEMaximumCurrentLimit, m_pEVSE->m_fMaximumCurrentLimit.load(), kPhysicalType_A);
    DinSetValue(&dc.EVSEMaximumPowerLimit, m_pEVSE->m_fMaximumPowerLimit.load(), kPhysicalType_W);
    dc.EVSEMaximumPowerLimit_isUsed = 1;
    DinSetValue(&dc.EVSEMaximumVoltageLimit, m_pEVSE->m_fMaximumVoltageLimit.load(), kPhysicalType_V);
    DinSetValue(&dc.EVSEMinimumCurrentLimit, m_pEVSE->m_fMinimumCurrentLimit.load(), kPhysicalType_A);
    DinSetValue(&dc.EVSEMinimumVoltageLimit, m_pEVSE->m_fMinimumVoltageLimit.load(), kPhysicalType_V);
    DinSetValue(&dc.EVSEPeakCurrentRipple, m_pEVSE->m_fPeakCurrentRipple.load(), kPhysicalType_A);
    dc.EVSECurrentRegulationTolerance_isUsed = 0;
    dc.EVSEEnergyToBeDelivered_isUsed = 0;

    const bool finished = m_pEVSE->m_emProcess.load() == kEVSEProcessingType_Finished;
    r.EVSEProcessing = finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing;
    // The schedules are final only once the EVSE has finished; before that the answer carries the
    // empty SASchedules element.
    if (finished && m_pEVSE->m_SaScheduleList.m_nScheduleCount > 0) {
        FillDinSAScheduleList(m_pEVSE->m_SaScheduleList, &r.SAScheduleList);
        r.SAScheduleList_isUsed = 1;
        r.SASchedules_isUsed = 0;
    } else {
        r.SAScheduleList_isUsed = 0;
        r.SASchedules_isUsed = 1;
    }
    if (finished) m_emNextState = EM_SECC_STATE_CABLE_CHECK;
    return 0;
}
