// DIN SessionSetup: a new session every time (a DIN session never joins a paused one), with the
// DIN default EVSEID.
#include "dinState/DinStateSessionSetup.h"

#include <cstring>
#include <ctime>

#include "EVSE/EVSE.h"

int BuildDinSessionSetupRes(int code, int64_t now, dinSessionSetupResType& r, EM_SECC_STATE_T* next) {
    // EVSEID and the time are mandatory in every answer, the refusals included.
    std::memcpy(r.EVSEID.bytes, DinSeccState::kDefaultEvseId, sizeof(DinSeccState::kDefaultEvseId));
    r.EVSEID.bytesLen = sizeof(DinSeccState::kDefaultEvseId);
    r.DateTimeNow = now;
    r.DateTimeNow_isUsed = 1;
    if (code != kResponseCodeType_OK_NewSessionEstablished) {
        r.ResponseCode = dinresponseCodeType_FAILED;
        return ERR_V2G_FAILED;
    }
    r.ResponseCode = DinSeccState::DinCodeOf(code);
    *next = EM_SECC_STATE_SERVICE_DISCOVERY;
    return 0;
}

int DinStateSessionSetup::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinSessionSetupReqType& q = request->V2G_Message.Body.SessionSetupReq;
    dinSessionSetupResType& r = response->V2G_Message.Body.SessionSetupRes;
    if (q.EVCCID.bytesLen == 0) {
        // A vehicle without an identity is refused in the answer itself, not told OK and then
        // disconnected.
        BuildDinSessionSetupRes(kResponseCodeType_FAILED, static_cast<int64_t>(std::time(nullptr)), r, &m_emNextState);
        return ERR_V2G_EMPTY_EVCCID;
    }
    m_pSession->SetEVCC_ID(q.EVCCID.bytes, q.EVCCID.bytesLen);
    // No SessionID: the adapter looks for no paused session.
    const int code = m_pEVSE->EventSession(nullptr);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    m_pSession->m_unixTimeStamp = now;
    return BuildDinSessionSetupRes(code, now, r, &m_emNextState);
}
