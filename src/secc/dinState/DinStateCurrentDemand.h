// DinStateCurrentDemand: the DIN SPEC 70121 state that answers CurrentDemandReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer to the (DIN) code: status, present values, the limit-achieved flags, and each EVSE
// maximum only when the adapter has one (above 0).
void BuildDinCurrentDemandRes(const ChargeView& view, dinresponseCodeType code, dinCurrentDemandResType& res);

class DinStateCurrentDemand : public DinSeccState {
public:
    explicit DinStateCurrentDemand(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
