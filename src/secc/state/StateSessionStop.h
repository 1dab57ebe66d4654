// SessionStopReq: the end of the session, or its pause.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The session's end on the adapter's code: only an accepted pause keeps the session
// (ERR_V2G_SESSION_PAUSE), everything else ends it (ERR_V2G_SESSION_TERMINATE).
int SessionStopResult(int code, iso1chargingSessionType request);

class StateSessionStop : public SeccState {
public:
    explicit StateSessionStop(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
