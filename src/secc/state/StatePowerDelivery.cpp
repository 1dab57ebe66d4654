/*
 * Handles the start, stop and renegotiation of power delivery. Analyze first takes over the
 * vehicle's DC status, then branches on the requested progress. Start works through schedule,
 * vehicle readiness and charging profile before it asks the EVSE adapter, while Stop asks the
 * adapter at once. The session's m_bChargingStarted links the requests: Start sets it, Stop clears
 * it and renegotiation requires it. The next state is set only on the accepted paths and depends
 * on whether the vehicle charges with AC or DC.
 */
#include "state/StatePowerDelivery.h"

#include "debug_log.h"
#include "state/ChargeStateCommon.h"

EM_SECC_STATE_T BuildPowerDeliveryStartRes(const ChargeView& view, iso1PowerDeliveryResType& res) {
    // The generic status and the AC and DC ones are alternatives in the message, so each branch
    // sets all the flags and leaves exactly one in use.
    res.EVSEStatus_isUsed = 0;
    if (view.ac) {
        res.AC_EVSEStatus_isUsed = 1;
        res.DC_EVSEStatus_isUsed = 0;
        FillAcStatus(view, &res.AC_EVSEStatus);
        return EM_SECC_STATE_CHARGING_STATUS;
    }
    res.AC_EVSEStatus_isUsed = 0;
    res.DC_EVSEStatus_isUsed = 1;
    FillDcStatus(view, &res.DC_EVSEStatus);
    return EM_SECC_STATE_CURRENT_DEMAND;
}

void BuildPowerDeliveryStoppedRes(bool ac, iso1PowerDeliveryResType& res) {
    res.EVSEStatus_isUsed = 0;
    if (ac) {
        res.DC_EVSEStatus_isUsed = 0;
        res.AC_EVSEStatus_isUsed = 1;
        res.AC_EVSEStatus = {0, iso1EVSENotificationType_None, 0};
    } else {
        res.AC_EVSEStatus_isUsed = 0;
        res.DC_EVSEStatus_isUsed = 1;
        res.DC_EVSEStatus.NotificationMaxDelay = 0;
        res.DC_EVSEStatus.EVSENotification = iso1EVSENotificationType_None;
        // The isolation status is optional and is left out once charging has stopped.
        res.DC_EVSEStatus.EVSEIsolationStatus_isUsed = 0;
        res.DC_EVSEStatus.EVSEStatusCode = iso1DC_EVSEStatusCodeType_EVSE_Ready;
    }
}

void StatePowerDelivery::CheckCp(bool charging) {
    const CP_STATUS_T cp = m_pEVSE->CPStatus();
    // While charging, the pilot should be at 6 V or 3 V, and after a stop at 9 V. A start at 9 V
    // is therefore logged, but the request still goes on, as nothing is returned.
    const bool fits = charging ? (cp == kCPVol_6V || cp == kCPVol_3V) : cp == kCPVol_9V;
    if (!fits) {
        DBG_OUT(DBG_WARNIG, "I %d:CP Voltage Error! %d : %10.3f\n", Gun(), static_cast<int>(cp),
                static_cast<double>(m_pEVSE->CpVoltage()));
    }
}

bool StatePowerDelivery::StoreProfile(const iso1ChargingProfileType& profile) {
    ChargingProfile& mine = m_pSession->m_ChargingProfile;
    // The new profile replaces the old one instead of extending it. If the second of three entries
    // is unusable, the first stays stored and the caller refuses the request.
    mine.CleanUp();
    const auto& entries = profile.ProfileEntry;
    // Bounded by the array's capacity as well as by the received length, so a length that is too
    // large cannot read past the entries.
    for (uint16_t i = 0; i < entries.arrayLen && i < iso1ChargingProfileType_ProfileEntry_ARRAY_SIZE; ++i) {
        const iso1ProfileEntryType& e = entries.array[i];
        double power = 0;
        if (!charge::ReadPhysical(e.ChargingProfileEntryMaxPower, &power)) return false;
        // A phase count of 0 stands for "not given by the vehicle".
        ProfileEntryType entry{static_cast<int>(e.ChargingProfileEntryStart), static_cast<float>(power),
                               e.ChargingProfileEntryMaxNumberOfPhasesInUse_isUsed
                                   ? e.ChargingProfileEntryMaxNumberOfPhasesInUse
                                   : 0};
        mine.AddEntry(&entry);
    }
    return true;
}

int StatePowerDelivery::Start(const iso1PowerDeliveryReqType& req, iso1EXIDocument* response) {
    SeccSession& s = *m_pSession;
    // The tuple is selected before the profile is handled, and an ID the session does not accept
    // ends the start before anything else changes.
    if (!s.SelectSAScheduleTupleID(req.SAScheduleTupleID)) {
        return charge::Refuse(*this, response, kResponseCodeType_FAILED_TariffSelectionInvalid,
                              ERR_V2G_TARIFF_INVALID);
    }
    s.m_bChargingStarted = true;
    // Only a DC vehicle is checked here. Its ready flag and error code come from this request when
    // it carries the DC parameters, otherwise from what the session already holds.
    if (!s.IsAcVehicle()) {
        // A vehicle that is not ready, or reports an error, must not be told OK.
        if (!s.m_bEvStatusReady.load()) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_NOT_READY);
        }
        if (s.m_emEvStatusErrorCode != kDC_EVErrorCodeType_NO_ERROR) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_ERROR);
        }
    }
    CheckCp(true);
    if (req.ChargingProfile_isUsed) {
        if (!StoreProfile(req.ChargingProfile)) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                                  ERR_V2G_EXCHANGE_PARAM);
        }
        // The match works on the session's own data, so the whole profile has to be stored first.
        // A vehicle that sends no profile skips both steps.
        if (!s.MatchChargeProfile()) {
            return charge::Refuse(*this, response, kResponseCodeType_FAILED_ChargingProfileInvalid,
                                  ERR_V2G_PROFILE_INVALID);
        }
    }
    // The answer is filled from a view read before the adapter's event, so it shows the status
    // from before the start. The next state is held back until the adapter accepts; a refusal
    // leaves m_emNextState alone.
    const EM_SECC_STATE_T next =
        BuildPowerDeliveryStartRes(ReadChargeView(s, *m_pEVSE), response->V2G_Message.Body.PowerDeliveryRes);
    const int code =
        m_pEVSE->EventPowerDeliveryReq(kChargeProgressType_Start, static_cast<short>(req.SAScheduleTupleID));
    if (code != kResponseCodeType_OK) return charge::Refuse(*this, response, code, ERR_V2G_EVSE_REFUSED);
    m_emNextState = next;
    return 0;
}

int StatePowerDelivery::Stop(const iso1PowerDeliveryReqType& req, iso1EXIDocument* response) {
    // Cleared before the adapter is asked, so even after a refused stop a renegotiation is
    // rejected until another Start.
    m_pSession->m_bChargingStarted = false;
    const int code =
        m_pEVSE->EventPowerDeliveryReq(kChargeProgressType_Stop, static_cast<short>(req.SAScheduleTupleID));
    if (code != kResponseCodeType_OK) return charge::Refuse(*this, response, code, ERR_V2G_EVSE_REFUSED);
    CheckCp(false);
    const bool ac = m_pSession->IsAcVehicle();
    BuildPowerDeliveryStoppedRes(ac, response->V2G_Message.Body.PowerDeliveryRes);
    // Welding detection exists only for DC charging, so an AC session goes directly to
    // SessionStop.
    m_emNextState = ac ? EM_SECC_STATE_SESSION_STOP : EM_SECC_STATE_WELDING_DETECTION;
    return 0;
}

int StatePowerDelivery::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1PowerDeliveryReqType& req = request->V2G_Message.Body.PowerDeliveryReq;
    SeccSession& s = *m_pSession;
    // Runs before the branch so that Start judges the status sent with this very request. The bulk
    // flag is optional and keeps its former value when absent.
    if (req.DC_EVPowerDeliveryParameter_isUsed) {
        const iso1DC_EVPowerDeliveryParameterType& p = req.DC_EVPowerDeliveryParameter;
        s.UpdateEvStatus(charge::EvStatusOf(p.DC_EVStatus));
        s.m_bChargeComplete = p.ChargingComplete != 0;
        if (p.BulkChargingComplete_isUsed) s.m_bBulkChargeComplete = p.BulkChargingComplete != 0;
    }
    switch (req.ChargeProgress) {
        case iso1chargeProgressType_Start:
            return Start(req, response);
        case iso1chargeProgressType_Stop:
            return Stop(req, response);
        case iso1chargeProgressType_Renegotiate:
            if (!s.m_bChargingStarted) {
                return charge::Refuse(*this, response, kResponseCodeType_FAILED,
                                      ERR_V2G_RENEGOTIATION_REJECTED);
            }
            // Renegotiation does not call the adapter and leaves m_bChargingStarted set. The
            // vehicle goes back to parameter discovery.
            BuildPowerDeliveryStoppedRes(s.IsAcVehicle(), response->V2G_Message.Body.PowerDeliveryRes);
            m_emNextState = EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY;
            return 0;
        default:
            return 0;
    }
}
