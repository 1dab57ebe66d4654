// DinStatePowerDelivery: the DIN SPEC 70121 state that answers PowerDeliveryReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStatePowerDelivery : public DinSeccState {
public:
    explicit DinStatePowerDelivery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
    void FillErrorMsg(dinEXIDocument* response) override;
    using SeccState::FillErrorMsg;
};
