// SessionStopReq: the end of the session, or its pause.
#pragma once

#include "state/SeccState.h"

class StateSessionStop : public SeccState {
public:
    explicit StateSessionStop(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
