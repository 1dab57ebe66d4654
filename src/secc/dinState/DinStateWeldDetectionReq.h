// DinStateWeldDetectionReq: the DIN SPEC 70121 state that answers WeldingDetectionReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer to the (DIN) code: status and present voltage.
void BuildDinWeldingDetectionRes(const ChargeView& view, dinresponseCodeType code,
                                 dinWeldingDetectionResType& res);

class DinStateWeldDetectionReq : public DinSeccState {
public:
    explicit DinStateWeldDetectionReq(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
