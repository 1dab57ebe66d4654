#include "state/StateSessionSetup.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"

int BuildSessionSetupRes(IsoAuthContext& ctx, const iso1MessageHeaderType& header,
                         const iso1SessionSetupReqType& req, iso1SessionSetupResType& res) {
    SeccSession& s = ctx.session;
    // EVSEID is mandatory in every answer, the failed ones included.
    SetExiText(res.EVSEID, ctx.evse.m_evseID, strnlen(ctx.evse.m_evseID, sizeof ctx.evse.m_evseID));
    const int64_t now = UnixTimeNow();
    res.EVSETimeStamp = now;
    res.EVSETimeStamp_isUsed = 1;
    if (req.EVCCID.bytesLen == 0) {
        // A vehicle without an identity is refused in the answer itself, not told OK and then
        // disconnected.
        res.ResponseCode = iso1responseCodeType_FAILED;
        return ERR_V2G_EMPTY_EVCCID;
    }
    s.SetEVCC_ID(req.EVCCID.bytes, req.EVCCID.bytesLen);
    s.m_unixTimeStamp = now;

    // A SessionID of another length than 8 cannot name a paused session: ask with all zeros.
    unsigned char id[SeccSession::kSessionIdSize] = {};
    if (header.SessionID.bytesLen == SeccSession::kSessionIdSize) std::memcpy(id, header.SessionID.bytes, sizeof id);
    const int code = ctx.evse.EventSession(id);
    res.ResponseCode = static_cast<iso1responseCodeType>(
        code >= 0 && code <= kResponseCodeType_FAILED_CertificateRevoked ? code : kResponseCodeType_FAILED);
    if (code == kResponseCodeType_OK_NewSessionEstablished) {
        ctx.next = EM_SECC_STATE_SERVICE_DISCOVERY;
        return 0;
    }
    if (code == kResponseCodeType_OK_OldSessionJoined) {
        s.m_emSessionStatus = EM_SESSION_HANDED_OVER;
        ctx.next = EM_SECC_STATE_UNKNOWN;
        return ERR_V2G_SESSION_HANDED_OVER;
    }
    return ERR_V2G_FAILED;
}

int StateSessionSetup::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildSessionSetupRes(ctx, request->V2G_Message.Header,
                                            request->V2G_Message.Body.SessionSetupReq,
                                            response->V2G_Message.Body.SessionSetupRes);
    m_emNextState = ctx.next;
    return result;
}
