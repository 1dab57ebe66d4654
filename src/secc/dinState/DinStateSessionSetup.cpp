// DIN SessionSetup: a new session every time (a DIN session never joins a paused one), with the
// DIN default EVSEID.
#include "dinState/DinStateSessionSetup.h"

#include <cstring>
#include <ctime>

#include "EVSE/EVSE.h"

int DinStateSessionSetup::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinSessionSetupReqType& q = request->V2G_Message.Body.SessionSetupReq;
    dinSessionSetupResType& r = response->V2G_Message.Body.SessionSetupRes;
    // EVSEID and the time are mandatory in every answer, the refusals included.
    std::memcpy(r.EVSEID.bytes, kDefaultEvseId, sizeof(kDefaultEvseId));
    r.EVSEID.bytesLen = sizeof(kDefaultEvseId);
    if (q.EVCCID.bytesLen == 0) {
        // A vehicle without an identity is refused in the answer itself, not told OK and then
        // disconnected.
        r.DateTimeNow = static_cast<int64_t>(std::time(nullptr));
        r.DateTimeNow_isUsed = 1;
        r.ResponseCode = dinresponseCodeType_FAILED;
        return ERR_V2G_EMPTY_EVCCID;
    }
    m_pSession->SetEVCC_ID(q.EVCCID.bytes, q.EVCCID.bytesLen);
    // No SessionID: the adapter looks for no paused session.
    const int code = m_pEVSE->EventSession(nullptr);
    std::memcpy(r.EVSEID.bytes, kDefaultEvseId, sizeof(kDefaultEvseId));
    r.EVSEID.bytesLen = sizeof(kDefaultEvseId);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    r.DateTimeNow = now;
    r.DateTimeNow_isUsed = 1;
    m_pSession->m_unixTimeStamp = now;
    if (code != kResponseCodeType_OK_NewSessionEstablished) {
        r.ResponseCode = dinresponseCodeType_FAILED;
        return ERR_V2G_FAILED;
    }
    r.ResponseCode = DinCode(code);
    m_emNextState = EM_SECC_STATE_SERVICE_DISCOVERY;
    return 0;
}
