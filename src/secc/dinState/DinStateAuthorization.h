// DinStateAuthorization: the DIN SPEC 70121 state that answers ContractAuthenticationReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateAuthorization : public DinSeccState {
public:
    explicit DinStateAuthorization(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
