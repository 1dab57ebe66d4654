// PowerDeliveryReq: start (schedule selection and charging profile), stop and renegotiation.
#pragma once

#include "state/SeccState.h"

class StatePowerDelivery : public SeccState {
public:
    explicit StatePowerDelivery(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
