// ChargingStatusReq (AC): the charging loop of an AC vehicle.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The answer to the adapter's code (the loop goes on whatever it is).
void BuildChargingStatusRes(const ChargeView& view, int code, iso1ChargingStatusResType& res);

class StateChargingStatus : public SeccState {
public:
    explicit StateChargingStatus(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
