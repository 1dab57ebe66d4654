/*
 * Checks the signature of a metering receipt against the session's contract certificate and, when
 * it holds, sends the vehicle back into its charging loop. A refused signature returns early: the
 * session's receipt flag stays as it was and the adapter is not told.
 */
#include "state/StateMeteringReceipt.h"

#include <memory>
#include <string>

#include "debug_log.h"
#include "state/ChargeStateCommon.h"

// Returns the loop to resume: ChargingStatus for AC, CurrentDemand for DC. Only the status element
// of that mode is flagged as used.
EM_SECC_STATE_T BuildMeteringReceiptRes(const ChargeView& view, iso1MeteringReceiptResType& res) {
    res.EVSEStatus_isUsed = 0;
    if (view.ac) {
        res.DC_EVSEStatus_isUsed = 0;
        res.AC_EVSEStatus_isUsed = 1;
        res.AC_EVSEStatus = {0, iso1EVSENotificationType_None, 0};
        return EM_SECC_STATE_CHARGING_STATUS;
    }
    res.AC_EVSEStatus_isUsed = 0;
    res.DC_EVSEStatus_isUsed = 1;
    res.DC_EVSEStatus.NotificationMaxDelay = 0;
    res.DC_EVSEStatus.EVSENotification = iso1EVSENotificationType_None;
    // Isolation and status code are cast number for number, so the view's values must match the
    // ISO enumerations.
    res.DC_EVSEStatus.EVSEIsolationStatus = static_cast<iso1isolationLevelType>(view.status.EVSEIsolationStatus);
    res.DC_EVSEStatus.EVSEIsolationStatus_isUsed = 1;
    res.DC_EVSEStatus.EVSEStatusCode = static_cast<iso1DC_EVSEStatusCodeType>(view.status.EVSEStatusCode);
    return EM_SECC_STATE_CURRENT_DEMAND;
}

int StateMeteringReceipt::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1MeteringReceiptReqType& req = request->V2G_Message.Body.MeteringReceiptReq;
    iso1MeteringReceiptResType& res = response->V2G_Message.Body.MeteringReceiptRes;
    SeccSession& s = *m_pSession;
    const int gun = Gun();

    res.ResponseCode = iso1responseCodeType_OK;
    if (req.SAScheduleTupleID_isUsed && req.SAScheduleTupleID != s.m_nSAScheduleTupleID) {
        DBG_OUT(DBG_ERR, "None exist SAScheduleTupleID!\n");
    }

    // The signed element is MeteringReceiptReq itself, referenced by its Id.
    auto fragment = std::make_unique<iso1EXIFragment>();
    // Clears the element flags and so has to run before the request is put in, which is then the
    // only element flagged.
    init_iso1EXIFragment(fragment.get());
    fragment->MeteringReceiptReq = req;
    fragment->MeteringReceiptReq_isUsed = 1;
    // The Id characters carry a length and need not be terminated, so the string is built from
    // charactersLen.
    const std::string id = req.Id_isUsed ? std::string(reinterpret_cast<const char*>(req.Id.characters),
                                                       req.Id.charactersLen)
                                         : std::string();
    if (!charge::VerifyRequestSignature(*request, id.c_str(), *fragment, s.m_contractCert, gun)) {
        DBG_OUT(DBG_ERR, "I %d:MeteringReceipt signature refused\n", gun);
        return charge::Refuse(*this, response, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED);
    }

    m_emNextState = BuildMeteringReceiptRes(ReadChargeView(s, *m_pEVSE), res);
    // Cleared only after the signature was accepted.
    s.SetMeterReceiptReqFlag(false);
    (void)m_pEVSE->EventMeteringReceiptReq();
    return 0;
}
