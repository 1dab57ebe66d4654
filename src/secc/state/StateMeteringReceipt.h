// MeteringReceiptReq: the vehicle's signed receipt of the meter reading (Plug and Charge).
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The accepted receipt's answer: a zero AC status, or the DC status with the session's isolation
// and status code; returns the next state, the charging loop of the vehicle's kind.
EM_SECC_STATE_T BuildMeteringReceiptRes(const ChargeView& view, iso1MeteringReceiptResType& res);

class StateMeteringReceipt : public SeccState {
public:
    explicit StateMeteringReceipt(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
