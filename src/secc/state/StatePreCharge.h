// PreChargeReq (DC): the vehicle's target voltage, repeated until the EVSE is ready.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The answer: the EVSE status as the request found it (`before` the event), the present voltage
// and status code after it (`after`). The next state is PowerDelivery once the code is accepted
// and the EVSE reports EVSE_Ready (0 = stay).
EM_SECC_STATE_T BuildPreChargeRes(const ChargeView& before, const ChargeView& after, int code,
                                  iso1PreChargeResType& res);

class StatePreCharge : public SeccState {
public:
    explicit StatePreCharge(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
