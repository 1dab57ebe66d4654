#include "state/StatePowerDelivery.h"

#include "debug_log.h"
#include "state/ChargeStateCommon.h"

namespace {

// The EVSE status of a stopped (or renegotiating) charge: nothing pending, output ready.
void FillStoppedStatus(bool ac, iso1PowerDeliveryResType& res) {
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
        res.DC_EVSEStatus.EVSEIsolationStatus_isUsed = 0;
        res.DC_EVSEStatus.EVSEStatusCode = iso1DC_EVSEStatusCodeType_EVSE_Ready;
    }
}

}  // namespace

int StatePowerDelivery::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1PowerDeliveryReqType& req = request->V2G_Message.Body.PowerDeliveryReq;
    iso1PowerDeliveryResType& res = response->V2G_Message.Body.PowerDeliveryRes;
    SeccSession& s = *m_pSession;
    const int gun = Gun();
    const bool ac = s.IsAcVehicle();

    if (req.DC_EVPowerDeliveryParameter_isUsed) {
        const iso1DC_EVPowerDeliveryParameterType& p = req.DC_EVPowerDeliveryParameter;
        s.UpdateEvStatus(charge::EvStatusOf(p.DC_EVStatus));
        s.m_bChargeComplete = p.ChargingComplete != 0;
        if (p.BulkChargingComplete_isUsed) s.m_bBulkChargeComplete = p.BulkChargingComplete != 0;
    }

    switch (req.ChargeProgress) {
        case iso1chargeProgressType_Start: {
            if (!s.SelectSAScheduleTupleID(req.SAScheduleTupleID)) {
                return charge::Refuse(*this, response, kResponseCodeType_FAILED_TariffSelectionInvalid,
                                      ERR_V2G_TARIFF_INVALID);
            }
            s.m_bChargingStarted = true;
            if (!ac) {
                // A vehicle that is not ready, or reports an error, must not be told OK.
                if (!s.m_bEvStatusReady.load()) {
                    return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_NOT_READY);
                }
                if (s.m_emEvStatusErrorCode != kDC_EVErrorCodeType_NO_ERROR) {
                    return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EV_ERROR);
                }
            }
            const CP_STATUS_T cp = m_pEVSE->CPStatus();
            if (cp != kCPVol_6V && cp != kCPVol_3V) {
                DBG_OUT(DBG_WARNIG, "I %d:CP Voltage Error! %d : %10.3f\n", gun, static_cast<int>(cp),
                        static_cast<double>(m_pEVSE->CpVoltage()));
            }
            if (req.ChargingProfile_isUsed) {
                s.m_ChargingProfile.CleanUp();
                const auto& entries = req.ChargingProfile.ProfileEntry;
                for (uint16_t i = 0; i < entries.arrayLen && i < iso1ChargingProfileType_ProfileEntry_ARRAY_SIZE; ++i) {
                    const iso1ProfileEntryType& e = entries.array[i];
                    double power = 0;
                    if (!charge::ReadPhysical(e.ChargingProfileEntryMaxPower, &power)) {
                        return charge::Refuse(*this, response, kResponseCodeType_FAILED_WrongChargeParameter,
                                              ERR_V2G_EXCHANGE_PARAM);
                    }
                    ProfileEntryType entry{static_cast<int>(e.ChargingProfileEntryStart),
                                           static_cast<float>(power),
                                           e.ChargingProfileEntryMaxNumberOfPhasesInUse_isUsed
                                               ? e.ChargingProfileEntryMaxNumberOfPhasesInUse
                                               : 0};
                    s.m_ChargingProfile.AddEntry(&entry);
                }
                if (!s.MatchChargeProfile()) {
                    return charge::Refuse(*this, response, kResponseCodeType_FAILED_ChargingProfileInvalid,
                                          ERR_V2G_PROFILE_INVALID);
                }
            }
            res.EVSEStatus_isUsed = 0;
            if (ac) {
                res.AC_EVSEStatus_isUsed = 1;
                res.DC_EVSEStatus_isUsed = 0;
                FillEVSE_Status(&res.AC_EVSEStatus, nullptr);
                m_emNextState = EM_SECC_STATE_CHARGING_STATUS;
            } else {
                res.AC_EVSEStatus_isUsed = 0;
                res.DC_EVSEStatus_isUsed = 1;
                FillEVSE_Status(nullptr, &res.DC_EVSEStatus);
                m_emNextState = EM_SECC_STATE_CURRENT_DEMAND;
            }
            const int code = m_pEVSE->EventPowerDeliveryReq(
                kChargeProgressType_Start, static_cast<short>(req.SAScheduleTupleID));
            if (code == kResponseCodeType_OK) return 0;
            m_emNextState = EM_SECC_STATE_UNKNOWN;
            return charge::Refuse(*this, response, code, ERR_V2G_EVSE_REFUSED);
        }
        case iso1chargeProgressType_Stop: {
            s.m_bChargingStarted = false;
            const int code = m_pEVSE->EventPowerDeliveryReq(
                kChargeProgressType_Stop, static_cast<short>(req.SAScheduleTupleID));
            if (code != kResponseCodeType_OK) {
                return charge::Refuse(*this, response, code, ERR_V2G_EVSE_REFUSED);
            }
            const CP_STATUS_T cp = m_pEVSE->CPStatus();
            if (cp != kCPVol_9V) {
                DBG_OUT(DBG_WARNIG, "I %d:CP Voltage Error! %d : %10.3f\n", gun, static_cast<int>(cp),
                        static_cast<double>(m_pEVSE->CpVoltage()));
            }
            FillStoppedStatus(ac, res);
            m_emNextState = ac ? EM_SECC_STATE_SESSION_STOP : EM_SECC_STATE_WELDING_DETECTION;
            return 0;
        }
        case iso1chargeProgressType_Renegotiate:
            if (!s.m_bChargingStarted) {
                return charge::Refuse(*this, response, kResponseCodeType_FAILED,
                                      ERR_V2G_RENEGOTIATION_REJECTED);
            }
            FillStoppedStatus(ac, res);
            m_emNextState = EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY;
            return 0;
        default:
            return 0;
    }
}
