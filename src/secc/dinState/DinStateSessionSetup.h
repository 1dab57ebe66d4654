// DinStateSessionSetup: the DIN SPEC 70121 state that answers SessionSetupReq.
#pragma once

#include "dinState/DinSeccState.h"

// The answer to the adapter's code at `now` (seconds since 1970): the fixed EVSEID and the time in
// every answer; OK only for a new session (next = ServiceDiscovery), else FAILED and ERR_V2G_FAILED.
int BuildDinSessionSetupRes(int code, int64_t now, dinSessionSetupResType& r, EM_SECC_STATE_T* next);

class DinStateSessionSetup : public DinSeccState {
public:
    explicit DinStateSessionSetup(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
