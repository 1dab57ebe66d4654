// ChargeParameterDiscoveryReq: the vehicle's AC or DC charge parameters, answered with the EVSE's
// limits and the SA schedules with their sales tariff.
#pragma once

#include "state/SeccState.h"

class StateChargeParameterDiscovery : public SeccState {
public:
    explicit StateChargeParameterDiscovery(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
