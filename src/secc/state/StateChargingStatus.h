// ChargingStatusReq (AC): the charging loop of an AC vehicle.
#pragma once

#include "state/SeccState.h"

class StateChargingStatus : public SeccState {
public:
    explicit StateChargingStatus(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
