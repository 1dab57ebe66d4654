// DinStateServiceDiscovery: the DIN SPEC 70121 state that answers ServiceDiscoveryReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateServiceDiscovery : public DinSeccState {
public:
    explicit DinStateServiceDiscovery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
