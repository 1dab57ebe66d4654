// CableCheckReq (DC): the insulation check, answered Ongoing until the adapter finishes it.
#pragma once

#include "state/SeccState.h"

class StateCableCheck : public SeccState {
public:
    explicit StateCableCheck(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
