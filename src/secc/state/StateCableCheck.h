// CableCheckReq (DC): the insulation check, answered Ongoing until the adapter finishes it.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The answer to the adapter's code `code` and the values after its check; the next state
// (PreCharge once the check is accepted and Finished; 0 = stay).
EM_SECC_STATE_T BuildCableCheckRes(const ChargeView& after, int code, iso1CableCheckResType& res);

class StateCableCheck : public SeccState {
public:
    explicit StateCableCheck(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
