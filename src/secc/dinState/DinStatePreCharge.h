// DinStatePreCharge: the DIN SPEC 70121 state that answers PreChargeReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStatePreCharge : public DinSeccState {
public:
    explicit DinStatePreCharge(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
