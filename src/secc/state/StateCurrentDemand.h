// CurrentDemandReq (DC): the charging loop of a DC vehicle.
#pragma once

#include "state/SeccState.h"

class StateCurrentDemand : public SeccState {
public:
    explicit StateCurrentDemand(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
