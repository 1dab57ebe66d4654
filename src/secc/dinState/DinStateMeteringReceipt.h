// DinStateMeteringReceipt: the DIN SPEC 70121 state that answers MeteringReceiptReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStateMeteringReceipt : public DinSeccState {
public:
    explicit DinStateMeteringReceipt(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
