// DinStateSessionStop: the DIN SPEC 70121 state that answers SessionStopReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateSessionStop : public DinSeccState {
public:
    explicit DinStateSessionStop(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
