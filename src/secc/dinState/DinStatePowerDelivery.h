// DinStatePowerDelivery: the DIN SPEC 70121 state that answers PowerDeliveryReq.
#pragma once

#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The answer's DC status; the next state: CurrentDemand for a start, WeldingDetection for a stop.
EM_SECC_STATE_T BuildDinPowerDeliveryRes(const ChargeView& view, bool start, dinPowerDeliveryResType& res);
// A refused answer completed so that it encodes: the DC member of the status choice only.
void BuildDinPowerDeliveryError(const ChargeView& view, dinPowerDeliveryResType& res);

class DinStatePowerDelivery : public DinSeccState {
public:
    explicit DinStatePowerDelivery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
    void FillErrorMsg(dinEXIDocument* response) override;
    using SeccState::FillErrorMsg;

private:
    // The vehicle's charging profile: its tuple selected and its entries in the session; 0, or the
    // refusal's result with the answer completed.
    int TakeProfile(const dinChargingProfileType& profile, dinEXIDocument* response);
};
