// DinStateWeldDetectionReq: the DIN SPEC 70121 state that answers WeldingDetectionReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateWeldDetectionReq : public DinSeccState {
public:
    explicit DinStateWeldDetectionReq(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
