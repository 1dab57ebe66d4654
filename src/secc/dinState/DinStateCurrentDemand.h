// DinStateCurrentDemand: the DIN SPEC 70121 state that answers CurrentDemandReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateCurrentDemand : public DinSeccState {
public:
    explicit DinStateCurrentDemand(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
