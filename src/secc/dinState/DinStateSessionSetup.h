// DinStateSessionSetup: the DIN SPEC 70121 state that answers SessionSetupReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateSessionSetup : public DinSeccState {
public:
    explicit DinStateSessionSetup(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
