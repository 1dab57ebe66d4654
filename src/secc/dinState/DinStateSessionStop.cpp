// DIN SessionStop: always the end of the session (DIN sessions are never paused).
#include "dinState/DinStateSessionStop.h"

#include "EVSE/EVSE.h"

int DinStateSessionStop::Analyze(const dinEXIDocument* /*request*/, dinEXIDocument* response) {
    response->V2G_Message.Body.SessionStopRes.ResponseCode = DinCode(m_pEVSE->EventSessionStopReq());
    return ERR_V2G_SESSION_TERMINATE;
}
