// PowerDeliveryReq: start (schedule selection and charging profile), stop and renegotiation.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The accepted Start's EVSE status (AC or DC); returns the next state, the charging loop of the
// vehicle's kind.
EM_SECC_STATE_T BuildPowerDeliveryStartRes(const ChargeView& view, iso1PowerDeliveryResType& res);
// The EVSE status of a stopped (or renegotiating) charge: nothing pending, output ready.
void BuildPowerDeliveryStoppedRes(bool ac, iso1PowerDeliveryResType& res);

class StatePowerDelivery : public SeccState {
public:
    explicit StatePowerDelivery(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;

private:
    int Start(const iso1PowerDeliveryReqType& req, iso1EXIDocument* response);
    int Stop(const iso1PowerDeliveryReqType& req, iso1EXIDocument* response);
    // The vehicle's charging profile into the session; false when an entry's power is unusable.
    bool StoreProfile(const iso1ChargingProfileType& profile);
    // Logs a CP state other than the ones the charge progress expects.
    void CheckCp(bool charging);
};
