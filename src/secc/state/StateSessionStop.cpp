#include "state/StateSessionStop.h"

#include "state/ChargeStateCommon.h"

int StateSessionStop::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const iso1SessionStopReqType& req = request->V2G_Message.Body.SessionStopReq;
    const int code = m_pEVSE->EventSessionStopReq();
    charge::SetCode(response->V2G_Message.Body.SessionStopRes, code);
    // Only an accepted pause keeps the session for a later SessionSetup with its ID.
    if (code == kResponseCodeType_OK && req.ChargingSession == iso1chargingSessionType_Pause) {
        return ERR_V2G_SESSION_PAUSE;
    }
    return ERR_V2G_SESSION_TERMINATE;
}
