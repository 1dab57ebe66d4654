// DinStateWeldDetectionReq: the DIN SPEC 70121 state that answers WeldingDetectionReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer to the (DIN) code: status and present voltage.
void BuildDinWeldingDetectionRes(const ChargeView& view, dinresponseCodeType code,
                                 dinWeldingDetectionResType& res);

class DinStateWeldDetectionReq : public DinSeccState {
public:
    explicit DinStateWeldDetectionReq(SeccSession* session) : DinSeccState(session) {}
    // The request cycle, then the hold of a refusal: the refusal goes out within the processing
    // budget, and the connection stays open for the hold after it.
    int Respond(V2GTP_HEAD_T* request) override;
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;

private:
    bool m_bRefused = false;  // this request's answer was a refusal
};
