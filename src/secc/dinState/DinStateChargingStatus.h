// DinStateChargingStatus: the DIN SPEC 70121 state that answers ChargingStatusReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateChargingStatus : public DinSeccState {
public:
    explicit DinStateChargingStatus(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
