// DinStateCableCheck: the DIN SPEC 70121 state that answers CableCheckReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateCableCheck : public DinSeccState {
public:
    explicit DinStateCableCheck(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
