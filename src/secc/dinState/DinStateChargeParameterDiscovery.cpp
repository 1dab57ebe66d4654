// DIN ChargeParameterDiscovery: DC only; the SA schedules go out only with the first Finished
// answer, each power clamped to DIN's 16-bit PMax.
#include "dinState/DinStateChargeParameterDiscovery.h"

#include <limits>

#include "EVSE/EVSE.h"
#include "debug_log.h"

namespace {

// PMax is a signed 16-bit number of watts in DIN: a larger power is clamped, never wrapped.
int16_t ClampPMax(float watts) {
    // The bounds are tested before the cast because converting a float outside the int16_t range
    // is undefined in C++. A 60000 W entry therefore becomes 32767.
    if (watts >= static_cast<float>(std::numeric_limits<int16_t>::max())) {
        return std::numeric_limits<int16_t>::max();
    }
    // The lower bound is handled the same way: -40000 W becomes -32768.
    if (watts <= static_cast<float>(std::numeric_limits<int16_t>::min())) {
        return std::numeric_limits<int16_t>::min();
    }
    // The cast drops the fraction toward zero, so 11000.7 W goes out as 11000.
    return static_cast<int16_t>(watts);
}

}  // namespace

// Analyze calls this on each of its refusing paths, so that a refused answer is completed before
// it is returned.
void DinStateChargeParameterDiscovery::FillErrorMsg(dinEXIDocument* response) {
    CompleteChargeParameterError(&response->V2G_Message.Body.ChargeParameterDiscoveryRes);
}

void BuildDinChargeParameterError(const ChargeView& view, dinChargeParameterDiscoveryResType& res) {
    // The list and the empty SASchedules element are alternatives, so exactly one of the two flags
    // is set. A refused answer has no schedule to offer and takes the empty one.
    res.SAScheduleList_isUsed = 0;
    res.SASchedules_isUsed = 1;
    res.AC_EVSEChargeParameter_isUsed = 0;
    // The codec encodes one member of the charge parameter choice: the DC one (marking the
    // generic element too would make the error answer unencodable, so nothing would be sent).
    res.EVSEChargeParameter_isUsed = 0;
    res.DC_EVSEChargeParameter_isUsed = 1;
    dinDC_EVSEChargeParameterType& dc = res.DC_EVSEChargeParameter;
    FillDinDcStatus(view, &dc.DC_EVSEStatus);
    // The limits are written as explicit zeros with their units, so a refused answer offers no
    // output and carries no leftover values.
    DinSetValue(&dc.EVSEMaximumCurrentLimit, 0, kPhysicalType_A);
    DinSetValue(&dc.EVSEMaximumVoltageLimit, 0, kPhysicalType_V);
    DinSetValue(&dc.EVSEMaximumPowerLimit, 0, kPhysicalType_W);
    // The power limit is optional in the message, so its flag has to be set or the value would not
    // be sent.
    dc.EVSEMaximumPowerLimit_isUsed = 1;
    DinSetValue(&dc.EVSEMinimumCurrentLimit, 0, kPhysicalType_A);
    DinSetValue(&dc.EVSEMinimumVoltageLimit, 0, kPhysicalType_V);
    DinSetValue(&dc.EVSEPeakCurrentRipple, 0, kPhysicalType_A);
    dc.EVSECurrentRegulationTolerance_isUsed = 0;
    dc.EVSEEnergyToBeDelivered_isUsed = 0;
}

EM_SECC_STATE_T BuildDinChargeParameterDiscoveryRes(const ChargeView& view,
                                                    dinChargeParameterDiscoveryResType& res) {
    res.DC_EVSEChargeParameter_isUsed = 1;
    res.AC_EVSEChargeParameter_isUsed = 0;
    dinDC_EVSEChargeParameterType& dc = res.DC_EVSEChargeParameter;
    // The view's status goes out even while the EVSE is Ongoing, as do the limits below; only the
    // schedules wait for Finished.
    FillDinDcStatus(view, &dc.DC_EVSEStatus);
    DinSetValue(&dc.EVSEMaximumCurrentLimit, view.maxCurrent, kPhysicalType_A);
    DinSetValue(&dc.EVSEMaximumPowerLimit, view.maxPower, kPhysicalType_W);
    dc.EVSEMaximumPowerLimit_isUsed = 1;
    DinSetValue(&dc.EVSEMaximumVoltageLimit, view.maxVoltage, kPhysicalType_V);
    DinSetValue(&dc.EVSEMinimumCurrentLimit, view.minCurrent, kPhysicalType_A);
    DinSetValue(&dc.EVSEMinimumVoltageLimit, view.minVoltage, kPhysicalType_V);
    DinSetValue(&dc.EVSEPeakCurrentRipple, view.peakRipple, kPhysicalType_A);
    dc.EVSECurrentRegulationTolerance_isUsed = 0;
    dc.EVSEEnergyToBeDelivered_isUsed = 0;

    // Any processing value other than Finished is sent as Ongoing, because DIN has no third value
    // for it.
    const bool finished = view.processing == kEVSEProcessingType_Finished;
    res.EVSEProcessing = finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing;
    // The schedules are final only once the EVSE has finished; before that the answer carries the
    // empty SASchedules element.
    if (finished && view.schedules != nullptr) {
        FillDinSAScheduleList(*view.schedules, &res.SAScheduleList);
        res.SAScheduleList_isUsed = 1;
        res.SASchedules_isUsed = 0;
    } else {
        // This branch also takes a Finished EVSE without schedules. Setting both flags in both
        // branches keeps the choice at exactly one member.
        res.SAScheduleList_isUsed = 0;
        res.SASchedules_isUsed = 1;
    }
    // The next state depends on Finished alone, not on whether a schedule list was sent. While
    // Ongoing the session stays here and the vehicle repeats the request.
    return finished ? EM_SECC_STATE_CABLE_CHECK : EM_SECC_STATE_UNKNOWN;
}

// Works in two passes: the first checks that each value present can be read in its expected unit,
// the second writes to the session. One unusable value thus returns false before any field has
// changed.
bool DinStateChargeParameterDiscovery::StoreDc(const dinDC_EVChargeParameterType& ev) {
    // These locals only receive the results of the check; the values stored below are converted
    // again through DinValue.
    double maxCurrentA = 0, maxVoltageV = 0, maxPowerW = 0, capacityWh = 0, energyWh = 0;
    // Current and voltage are mandatory. An optional value is read only when its flag is set, so
    // an absent one cannot cause a refusal.
    if (!DinRead(ev.EVMaximumCurrentLimit, kPhysicalType_A, &maxCurrentA) ||
        !DinRead(ev.EVMaximumVoltageLimit, kPhysicalType_V, &maxVoltageV) ||
        (ev.EVMaximumPowerLimit_isUsed && !DinRead(ev.EVMaximumPowerLimit, kPhysicalType_W, &maxPowerW)) ||
        (ev.EVEnergyCapacity_isUsed && !DinRead(ev.EVEnergyCapacity, kPhysicalType_Wh, &capacityWh)) ||
        (ev.EVEnergyRequest_isUsed && !DinRead(ev.EVEnergyRequest, kPhysicalType_Wh, &energyWh))) {
        return false;
    }
    SeccSession& s = *m_pSession;
    // No departure time is taken from this request, so one left from before is reset to 0.
    s.m_nEvDepartureTime = 0;
    UpdateEVStatus(ev.DC_EVStatus);
    const PhysicalValueType maxCurrent = DinValue(ev.EVMaximumCurrentLimit);
    const PhysicalValueType maxVoltage = DinValue(ev.EVMaximumVoltageLimit);
    DBG_OUT(DBG_NOTICE, "ChargeParameterReq: EVMaximumCurrentLimit:%s\n", maxCurrent.GetString().c_str());
    s.m_fEVMaximumCurrentLimit = maxCurrent.GetFloatValue();
    // An optional value that is absent leaves the session's earlier one in place; the same holds
    // for the energy and SOC fields below.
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
    return true;
}

void FillDinSAScheduleList(const SaScheduleList& schedules, dinSAScheduleListType* out) {
    // The length is reset first, so filling the same answer again replaces the tuples instead of
    // appending to them.
    out->SAScheduleTuple.arrayLen = 0;
    for (int i = 0; i < schedules.m_nScheduleCount && i < SaScheduleList::kMaxSchedules; ++i) {
        const SaSchedule* s = schedules.GetSaScheduleByIdx(i);
        // A missing schedule is skipped rather than ending the loop, and a full output array drops
        // the remaining ones.
        if (s == nullptr || out->SAScheduleTuple.arrayLen >= dinSAScheduleListType_SAScheduleTuple_ARRAY_SIZE) {
            continue;
        }
        // The output slot is claimed only after the checks, so skipped schedules leave no gaps:
        // with index 0 missing and index 1 present, the latter lands in array[0].
        dinSAScheduleTupleType& t = out->SAScheduleTuple.array[out->SAScheduleTuple.arrayLen++];
        t.SAScheduleTupleID = s->m_ID;
        // The element is mandatory in DIN: the tuple's ID names its PMax schedule too.
        t.PMaxSchedule.PMaxScheduleID = s->m_ID;
        t.SalesTariff_isUsed = 0;
        auto& entries = t.PMaxSchedule.PMaxScheduleEntry;
        entries.arrayLen = 0;
        // DIN entries carry start offsets while the adapter gives lengths, so start is the running
        // sum of the lengths. Lengths 3600, 1800 and 600 give starts 0, 3600 and 5400.
        uint32_t start = 0;
        // Entries beyond the codec's array size are cut off, which keeps the writes below inside
        // the array.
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
            // Each entry ends where the next one starts, so only the last needs a duration. With
            // lengths 3600, 1800 and 600 it starts at 5400 and lasts 600, ending the schedule at
            // 6000. If the list was cut, the last entry kept gets its own length.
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
    // The order matters: the raw number is range-checked before the session sees the converted
    // mode, and the AC question comes after the session has been given that mode.
    if (q.EVRequestedEnergyTransferType < 0 || q.EVRequestedEnergyTransferType >= kEnergyTransferModeCount ||
        !m_pSession->SetEnergyTransferMode(mode) || m_pSession->IsAcVehicle()) {
        FillErrorMsg(response);
        r.ResponseCode = dinresponseCodeType_FAILED_WrongEnergyTransferType;
        DBG_OUT(DBG_WARNIG, "EnergyTransferMode is not support!\n");
        return ERR_V2G_TRANSFER_MODE_UNSUPPORTED;
    }
    // A DC mode without the DC parameter block leaves nothing to store, so it is refused before
    // the EVSE is asked.
    if (!q.DC_EVChargeParameter_isUsed) {
        FillErrorMsg(response);
        DBG_OUT(DBG_ERR, "dinresponseCodeType_FAILED_WrongChargeParameter!\n");
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        DBG_OUT(DBG_ERR, "ERR_V2G_EXCHANGE_PARAM!\n");
        return ERR_V2G_EXCHANGE_PARAM;
    }
    // On failure the session keeps its earlier vehicle parameters, though the transfer mode has
    // already been set above.
    if (!StoreDc(q.DC_EVChargeParameter)) {
        FillErrorMsg(response);
        DBG_OUT(DBG_ERR, "dinresponseCodeType_FAILED_WrongChargeParameter!\n");
        r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
        return ERR_V2G_EXCHANGE_PARAM;
    }
    // The event runs only after the vehicle's parameters are in the session.
    const int code = m_pEVSE->EventChargeParameterDiscoveryReq();
    r.ResponseCode = DinCode(code);
    // A refusal leaves m_emNextState untouched. The code set above remains valid for the log line,
    // which prints the DIN code rather than the EVSE's own.
    if (code != 0) {
        FillErrorMsg(response);
        DBG_OUT(DBG_WARNIG, "Reject by evse, EventChargeParameter error! Responsecode = %d\n",
                static_cast<int>(r.ResponseCode));
        return ERR_V2G_EVSE_REFUSED;
    }
    // The view is read after the event, so the answer reflects what the EVSE made of the request.
    m_emNextState = BuildDinChargeParameterDiscoveryRes(ReadChargeView(*m_pSession, *m_pEVSE), r);
    return 0;
}
