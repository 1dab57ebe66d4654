// DinStateMeteringReceipt: the DIN SPEC 70121 state that answers MeteringReceiptReq.
#pragma once

#include "dinState/DinSeccState.h"

// The answer: an all-zero AC status; the next state is ChargingStatus.
EM_SECC_STATE_T BuildDinMeteringReceiptRes(dinMeteringReceiptResType& res);

class DinStateMeteringReceipt : public DinSeccState {
public:
    explicit DinStateMeteringReceipt(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
