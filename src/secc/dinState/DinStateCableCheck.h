// DinStateCableCheck: the DIN SPEC 70121 state that answers CableCheckReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer to the (DIN) code and the values after the check; the next state (PreCharge once the
// code is OK and the EVSE has finished; 0 = stay).
EM_SECC_STATE_T BuildDinCableCheckRes(const ChargeView& after, dinresponseCodeType code,
                                      dinCableCheckResType& res);

class DinStateCableCheck : public DinSeccState {
public:
    explicit DinStateCableCheck(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
