// ChargeParameterDiscoveryReq: the vehicle's AC or DC charge parameters, answered with the EVSE's
// limits and the SA schedules with their sales tariff.
#pragma once

#include "state/ChargeView.h"
#include "state/SeccState.h"

// The accepted answer from the adapter's values: the AC nominal values or the DC limits, the
// processing state and the schedules. Returns the next state (PowerDelivery for AC, CableCheck for
// DC once the EVSE has finished; 0 = stay).
EM_SECC_STATE_T BuildChargeParameterDiscoveryRes(const ChargeView& view,
                                                 iso1ChargeParameterDiscoveryResType& res);

class StateChargeParameterDiscovery : public SeccState {
public:
    explicit StateChargeParameterDiscovery(SeccSession* session) : SeccState(session) {}
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;

private:
    // The vehicle's parameters into the session; false when a value cannot be used.
    bool StoreAc(const iso1AC_EVChargeParameterType& p);
    bool StoreDc(const iso1DC_EVChargeParameterType& p);
};
