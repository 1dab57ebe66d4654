// PreChargeReq (DC): the vehicle's target voltage, repeated until the EVSE is ready.
#pragma once

#include "state/SeccState.h"

class StatePreCharge : public SeccState {
public:
    explicit StatePreCharge(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
