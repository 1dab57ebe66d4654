// DinStatePreCharge: the DIN SPEC 70121 state that answers PreChargeReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer: the status as the request found it (`before` the event), the present voltage and
// status code after it. The next state is PowerDelivery once the code is OK and the EVSE reports
// EVSE_Ready (0 = stay).
EM_SECC_STATE_T BuildDinPreChargeRes(const ChargeView& before, const ChargeView& after,
                                     dinresponseCodeType code, dinPreChargeResType& res);

class DinStatePreCharge : public DinSeccState {
public:
    explicit DinStatePreCharge(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
