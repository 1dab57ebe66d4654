// DinStatePaymentServiceSelection: the DIN SPEC 70121 state that answers ServicePaymentSelectionReq.
#pragma once

#include "dinState/DinSeccState.h"

class DinStatePaymentServiceSelection : public DinSeccState {
public:
    explicit DinStatePaymentServiceSelection(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
