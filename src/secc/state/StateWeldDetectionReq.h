// WeldingDetectionReq (DC): the EVSE's output voltage after the contactors opened.
#pragma once

#include "state/SeccState.h"

class StateWeldDetectionReq : public SeccState {
public:
    explicit StateWeldDetectionReq(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
