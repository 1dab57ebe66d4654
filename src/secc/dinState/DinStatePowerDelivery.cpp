// DIN PowerDelivery: ReadyToChargeState true starts the charging loop, false ends it.
#include "dinState/DinStatePowerDelivery.h"

#include "EVSE/EVSE.h"

// Starts or ends power delivery as the vehicle asks. On a start, Analyze first has TakeProfile
// check and store the charging profile, if one was sent; then it builds the answer and passes
// start or stop to the EVSE. Refusals of the profile or by the EVSE go through FillErrorMsg to
// this function, which leaves ResponseCode alone, so callers may set the code before or after it.
void BuildDinPowerDeliveryError(const ChargeView& view, dinPowerDeliveryResType& res) {
    // The DC member of the status choice only: with the generic one marked as well the codec
    // refuses the document and the vehicle would get no answer at all.
    res.EVSEStatus_isUsed = 0;
    res.DC_EVSEStatus_isUsed = 1;
    FillDinDcStatus(view, &res.DC_EVSEStatus);
}

EM_SECC_STATE_T BuildDinPowerDeliveryRes(const ChargeView& view, bool start, dinPowerDeliveryResType& res) {
    res.DC_EVSEStatus_isUsed = 1;
    FillDinDcStatus(view, &res.DC_EVSEStatus);
    return start ? EM_SECC_STATE_CURRENT_DEMAND : EM_SECC_STATE_WELDING_DETECTION;
}

void DinStatePowerDelivery::FillErrorMsg(dinEXIDocument* response) {
    BuildDinPowerDeliveryError(StatusView(*m_pSession), response->V2G_Message.Body.PowerDeliveryRes);
}

int DinStatePowerDelivery::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinPowerDeliveryReqType& q = request->V2G_Message.Body.PowerDeliveryReq;
    dinPowerDeliveryResType& r = response->V2G_Message.Body.PowerDeliveryRes;
    // Resetting the answer clears its flags, so only the members marked below are encoded.
    init_dinPowerDeliveryResType(&r);
    r.ResponseCode = dinresponseCodeType_OK;
    if (q.DC_EVPowerDeliveryParameter_isUsed) {
        const dinDC_EVPowerDeliveryParameterType& p = q.DC_EVPowerDeliveryParameter;
        UpdateEVStatus(p.DC_EVStatus);
        m_pSession->m_bChargeComplete = p.ChargingComplete != 0;
        if (p.BulkChargingComplete_isUsed) m_pSession->m_bBulkChargeComplete = p.BulkChargingComplete != 0;
    }
    const bool start = q.ReadyToChargeState != 0;
    // A profile matters only for a start; one sent along with a stop is ignored.
    if (start && q.ChargingProfile_isUsed) {
        const int refused = TakeProfile(q.ChargingProfile, response);
        if (refused != 0) return refused;
    }
    // The view is read before the event here, so an accepted answer carries the status from before
    // the EVSE acted.
    const EM_SECC_STATE_T next = BuildDinPowerDeliveryRes(ReadChargeView(*m_pSession, *m_pEVSE), start, r);
    m_emNextState = next;
    const int code = m_pEVSE->EventPowerDeliveryReq(start ? kChargeProgressType_Start : kChargeProgressType_Stop,
                                                    static_cast<short>(m_pSession->m_nSAScheduleTupleID));
    r.ResponseCode = DinCode(code);
    if (code == 0) return 0;
    // Overwrites the status filled in above, while the refusal code just set stays.
    FillErrorMsg(response);
    return ERR_V2G_EVSE_REFUSED;
}

int DinStatePowerDelivery::TakeProfile(const dinChargingProfileType& profile, dinEXIDocument* response) {
    dinPowerDeliveryResType& r = response->V2G_Message.Body.PowerDeliveryRes;
    // All entries are checked before anything is stored, so a negative power in the last one still
    // leaves the old profile intact.
    for (uint16_t i = 0; i < profile.ProfileEntry.arrayLen && i < dinChargingProfileType_ProfileEntry_ARRAY_SIZE; ++i) {
        // A power limit is a magnitude: a negative one is no limit the controller can use.
        if (profile.ProfileEntry.array[i].ChargingProfileEntryMaxPower < 0) {
            FillErrorMsg(response);
            r.ResponseCode = dinresponseCodeType_FAILED_WrongChargeParameter;
            return ERR_V2G_EXCHANGE_PARAM;
        }
    }
    if (!m_pSession->SelectSAScheduleTupleID(profile.SAScheduleTupleID)) {
        FillErrorMsg(response);
        r.ResponseCode = dinresponseCodeType_FAILED_TariffSelectionInvalid;
        return ERR_V2G_TARIFF_INVALID;
    }
    ChargingProfile& mine = m_pSession->m_ChargingProfile;
    // The old entries must go first, since AddEntry would otherwise extend the previous profile.
    mine.CleanUp();
    for (uint16_t i = 0; i < profile.ProfileEntry.arrayLen && i < dinChargingProfileType_ProfileEntry_ARRAY_SIZE; ++i) {
        ProfileEntryType e;
        e.start = static_cast<int>(profile.ProfileEntry.array[i].ChargingProfileEntryStart);
        e.max_power = profile.ProfileEntry.array[i].ChargingProfileEntryMaxPower;
        // DIN profile entries carry no phase count, hence 0.
        e.max_phases = 0;
        mine.AddEntry(&e);
    }
    mine.Dump();
    // The match works on the session's stored profile, so it can only run after the copy; a
    // profile refused here has already replaced the old one.
    if (!m_pSession->MatchChargeProfile()) {
        r.ResponseCode = dinresponseCodeType_FAILED_ChargingProfileInvalid;
        FillErrorMsg(response);
        return ERR_V2G_PROFILE_INVALID;
    }
    return 0;
}
