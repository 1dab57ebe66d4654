/*
 * Takes the vehicle's charge parameters into the session and answers with the EVSE's own. Analyze
 * works in a fixed order: set the energy transfer mode, check that the matching AC or DC element
 * is there, store it through StoreAc or StoreDc, let the adapter handle the event, then build the
 * answer from a view read afterwards. A failure at one of these steps leaves through
 * charge::Refuse, so the later steps do not run. The session carries the vehicle's values from the
 * store step to the code that runs after it, and the built answer also decides the next state.
 */
#include "state/StateChargeParameterDiscovery.h"

#include "debug_log.h"
#include "state/ChargeStateCommon.h"

using charge::ReadPhysical;
using charge::WritePhysical;

namespace {

// Log text of a value with its unit: Text(400, "V") gives "400.000000V", because %f prints six
// decimals. snprintf cuts text beyond 63 characters and still terminates it.
std::string Text(double value, const char* unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%f%s", value, unit);
    return text;
}

}  // namespace

// Exactly one of the AC and DC elements is flagged as used, and the other flag is cleared
// explicitly, so the result does not depend on what the structure held before.
EM_SECC_STATE_T BuildChargeParameterDiscoveryRes(const ChargeView& view,
                                                 iso1ChargeParameterDiscoveryResType& res) {
    // The general element stays out; the AC or DC element below takes its place in the message.
    res.EVSEChargeParameter_isUsed = 0;
    if (view.ac) {
        res.DC_EVSEChargeParameter_isUsed = 0;
        res.AC_EVSEChargeParameter_isUsed = 1;
        iso1AC_EVSEChargeParameterType& out = res.AC_EVSEChargeParameter;
        FillAcStatus(view, &out.AC_EVSEStatus);
        // An AC station answers the nominal 230 V / 32 A, not the controller's limits.
        out.EVSENominalVoltage = {0, iso1unitSymbolType_V, 230};
        // The members are multiplier, unit and value: 32 times 10 to the power 0 gives 32 A.
        out.EVSEMaxCurrent = {0, iso1unitSymbolType_A, 32};
    } else {
        res.AC_EVSEChargeParameter_isUsed = 0;
        res.DC_EVSEChargeParameter_isUsed = 1;
        iso1DC_EVSEChargeParameterType& out = res.DC_EVSEChargeParameter;
        FillDcStatus(view, &out.DC_EVSEStatus);
        WritePhysical(&out.EVSEMaximumCurrentLimit, view.maxCurrent, kPhysicalType_A);
        WritePhysical(&out.EVSEMaximumPowerLimit, view.maxPower, kPhysicalType_W);
        WritePhysical(&out.EVSEMaximumVoltageLimit, view.maxVoltage, kPhysicalType_V);
        WritePhysical(&out.EVSEMinimumCurrentLimit, view.minCurrent, kPhysicalType_A);
        WritePhysical(&out.EVSEMinimumVoltageLimit, view.minVoltage, kPhysicalType_V);
        WritePhysical(&out.EVSEPeakCurrentRipple, view.peakRipple, kPhysicalType_A);
        // Optional elements that this answer does not carry. The encoder goes by the flags, so
        // they have to be 0.
        out.EVSECurrentRegulationTolerance_isUsed = 0;
        out.EVSEEnergyToBeDelivered_isUsed = 0;
    }
    // The cast passes the number through unchanged, so the view's processing values and the ISO
    // enumeration have to keep the same numbering.
    res.EVSEProcessing = static_cast<iso1EVSEProcessingType>(view.processing);
    res.SASchedules_isUsed = 0;
    res.SAScheduleList_isUsed = 0;
    if (view.schedules != nullptr) {
        charge::FillSAScheduleList(*view.schedules, &res.SAScheduleList);
        // The list goes out only with at least one tuple in it, because the schema does not allow
        // an empty one. Without schedules in the view the flag keeps the 0 set above.
        res.SAScheduleList_isUsed = res.SAScheduleList.SAScheduleTuple.arrayLen > 0 ? 1 : 0;
    }
    // While the EVSE is still working the vehicle repeats this request, so no next state is named,
    // for AC and DC alike.
    if (view.processing != kEVSEProcessingType_Finished) return EM_SECC_STATE_UNKNOWN;
    // CableCheck and the PreCharge after it exist only for DC; an AC vehicle goes straight to
    // PowerDelivery.
    return view.ac ? EM_SECC_STATE_POWER_DELIVERY : EM_SECC_STATE_CABLE_CHECK;
}

// All four values are read into locals before the session is touched, so a false result leaves the
// session as it was. EVMinCurrent must be readable too, although it is only logged.
bool StateChargeParameterDiscovery::StoreAc(const iso1AC_EVChargeParameterType& p) {
    SeccSession& s = *m_pSession;
    double amount = 0, maxVoltage = 0, maxCurrent = 0, minCurrent = 0;
    if (!ReadPhysical(p.EAmount, &amount) || !ReadPhysical(p.EVMaxVoltage, &maxVoltage) ||
        !ReadPhysical(p.EVMaxCurrent, &maxCurrent) || !ReadPhysical(p.EVMinCurrent, &minCurrent)) {
        return false;
    }
    // A missing departure time is stored as 0, which replaces the time of an earlier request.
    s.m_nEvDepartureTime = p.DepartureTime_isUsed ? static_cast<int>(p.DepartureTime) : 0;
    DBG_OUT(DBG_NOTICE, "I %d:ChargeParameterReq: EAmount        :%s\n", Gun(), Text(amount, "Wh").c_str());
    DBG_OUT(DBG_NOTICE, "                    EVMaxVoltage   :%s\n", Text(maxVoltage, "V").c_str());
    DBG_OUT(DBG_NOTICE, "                    EVMaxCurrent   :%s\n", Text(maxCurrent, "A").c_str());
    DBG_OUT(DBG_NOTICE, "                    EVMinCurrent   :%s\n", Text(minCurrent, "A").c_str());
    s.m_fEVMaximumCurrentLimit = maxCurrent;
    s.m_fEVMaximumVoltageLimit = maxVoltage;
    // EAmount goes into the same session field as the DC EVEnergyRequest, so that field holds the
    // requested energy in either mode.
    s.m_fEVEnergyRequest = amount;
    return true;
}

// Works like StoreAc: everything is read first and stored only when all of it is usable. Optional
// values that are missing leave the session's earlier ones in place, except for the departure
// time, which falls back to 0.
bool StateChargeParameterDiscovery::StoreDc(const iso1DC_EVChargeParameterType& p) {
    SeccSession& s = *m_pSession;
    double maxCurrent = 0, maxPower = 0, maxVoltage = 0, capacity = 0, energy = 0;
    // Current and voltage limits are mandatory. For the others the flag is tested before
    // ReadPhysical: with EVMaximumPowerLimit_isUsed at 0 the && stops there, the value is not
    // read, and its absence does not count as an error.
    if (!ReadPhysical(p.EVMaximumCurrentLimit, &maxCurrent) ||
        !ReadPhysical(p.EVMaximumVoltageLimit, &maxVoltage) ||
        (p.EVMaximumPowerLimit_isUsed && !ReadPhysical(p.EVMaximumPowerLimit, &maxPower)) ||
        (p.EVEnergyCapacity_isUsed && !ReadPhysical(p.EVEnergyCapacity, &capacity)) ||
        (p.EVEnergyRequest_isUsed && !ReadPhysical(p.EVEnergyRequest, &energy))) {
        return false;
    }
    s.m_nEvDepartureTime = p.DepartureTime_isUsed ? static_cast<int>(p.DepartureTime) : 0;
    // Done after the checks above, so the EV status of a request with unusable values is not taken
    // over.
    s.UpdateEvStatus(charge::EvStatusOf(p.DC_EVStatus));
    DBG_OUT(DBG_NOTICE, "I %d:ChargeParameterReq: EVMaximumCurrentLimit:%s\n", Gun(),
            Text(maxCurrent, "A").c_str());
    s.m_fEVMaximumCurrentLimit = maxCurrent;
    if (p.EVMaximumPowerLimit_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    EVMaximumPowerLimit:%s\n", Text(maxPower, "W").c_str());
        s.m_fEVMaximumPowerLimit = maxPower;
    }
    DBG_OUT(DBG_NOTICE, "                    EVMaximumVoltageLimit:%s\n", Text(maxVoltage, "V").c_str());
    s.m_fEVMaximumVoltageLimit = maxVoltage;
    if (p.EVEnergyCapacity_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    EVEnergyCapacity:%s\n", Text(capacity, "Wh").c_str());
        s.m_fEVEnergyCapcity = capacity;
    }
    if (p.EVEnergyRequest_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    EVEnergyRequest:%s\n", Text(energy, "Wh").c_str());
        s.m_fEVEnergyRequest = energy;
    }
    if (p.FullSOC_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    FullSOC:%d\n", static_cast<int>(p.FullSOC));
        s.m_ucEVFullSSOC = static_cast<uint8_t>(p.FullSOC);
    }
    if (p.BulkSOC_isUsed) {
        DBG_OUT(DBG_NOTICE, "                    BulkSOC:%d\n", static_cast<int>(p.BulkSOC));
        s.m_ucEVBulkSSOC = static_cast<uint8_t>(p.BulkSOC);
    }
    return true;
}

int StateChargeParameterDiscovery::Analyze(const iso1EXIDocument* request,
                                           iso1EXIDocument* response) {
    const iso1ChargeParameterDiscoveryReqType& req =
        request->V2G_Message.Body.ChargeParameterDiscoveryReq;
    SeccSession& s = *m_pSession;
    const int gun = Gun();

    // Must come before IsAcVehicle is asked below, so that the AC or DC choice follows the mode of
    // this request.
    if (!s.SetEnergyTransferMode(static_cast<EnergyTransferModeType>(req.RequestedEnergyTransferMode))) {
        DBG_OUT(DBG_ERR, "I %d:EnergyTransferMode is not support!\n", gun);
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongEnergyTransferMode,
                              ERR_V2G_TRANSFER_MODE_UNSUPPORTED);
    }
    const bool ac = s.IsAcVehicle();
    // The element has to fit the mode: an AC vehicle that sends only the DC element is refused,
    // and the reverse as well. An additional element of the other kind is simply not looked at.
    if ((ac && !req.AC_EVChargeParameter_isUsed) || (!ac && !req.DC_EVChargeParameter_isUsed)) {
        DBG_OUT(DBG_ERR, "I %d:No EVChargeParameter have been provided!\n", gun);
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                              ERR_V2G_EXCHANGE_PARAM);
    }
    // Runs before the adapter's event, so the adapter is not called for a request whose values
    // cannot be used.
    if (!(ac ? StoreAc(req.AC_EVChargeParameter) : StoreDc(req.DC_EVChargeParameter))) {
        DBG_OUT(DBG_ERR, "I %d:ChargeParameterReq: value out of range\n", gun);
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                              ERR_V2G_EXCHANGE_PARAM);
    }
    // The adapter's event builds the SA schedule list, for AC vehicles too: without it an AC
    // vehicle would be offered no schedule (or the previous vehicle's), and its PowerDelivery
    // Start could only be refused with FAILED_TariffSelectionInvalid. The AC values stay the
    // nominal ones. A refusal's answer carries the mandatory parameters so that it encodes.
    const int code = m_pEVSE->EventChargeParameterDiscoveryReq();
    if (code != kResponseCodeType_OK) return charge::Refuse(*this, response, code, ERR_V2G_EVSE_REFUSED);
    // The view is read only now, after the event, so that it can include the schedule list the
    // event has built.
    m_emNextState = BuildChargeParameterDiscoveryRes(ReadChargeView(s, *m_pEVSE),
                                                     response->V2G_Message.Body.ChargeParameterDiscoveryRes);
    return 0;
}
