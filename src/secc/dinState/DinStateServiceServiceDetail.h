// DinStateServiceServiceDetail: the DIN SPEC 70121 state that answers ServiceDetailReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateServiceServiceDetail : public DinSeccState {
public:
    explicit DinStateServiceServiceDetail(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
