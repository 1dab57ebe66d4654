// WeldingDetectionReq (DC): the EVSE's output voltage after the contactors opened.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The answer to the adapter's code: status and present voltage.
void BuildWeldingDetectionRes(const ChargeView& view, int code, iso1WeldingDetectionResType& res);

class StateWeldDetectionReq : public SeccState {
public:
    explicit StateWeldDetectionReq(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
