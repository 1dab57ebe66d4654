#include "state/StateSessionStop.h"

#include "state/ChargeStateCommon.h"

int SessionStopResult(int code, iso1chargingSessionType request) {
    // Only an accepted pause keeps the session for a later SessionSetup with its ID.
    if (code == kResponseCodeType_OK && request == iso1chargingSessionType_Pause) return ERR_V2G_SESSION_PAUSE;
    return ERR_V2G_SESSION_TERMINATE;
}

int StateSessionStop::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    const int code = m_pEVSE->EventSessionStopReq();
    charge::SetCode(response->V2G_Message.Body.SessionStopRes, code);
    return SessionStopResult(code, request->V2G_Message.Body.SessionStopReq.ChargingSession);
}
