// MeteringReceiptReq: the vehicle's signed receipt of the meter reading (Plug and Charge).
#pragma once

#include "state/SeccState.h"

class StateMeteringReceipt : public SeccState {
public:
    explicit StateMeteringReceipt(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
