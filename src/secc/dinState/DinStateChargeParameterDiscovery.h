// DinStateChargeParameterDiscovery: the DIN SPEC 70121 state that answers ChargeParameterDiscoveryReq.
#pragma once

#include "config/SaSchedule.h"
#include "dinState/DinSeccState.h"
#include "state/ChargeView.h"

// The accepted answer from the adapter's values: the DC limits, the processing state, and the
// schedules only once the EVSE has finished (before that the empty SASchedules element). Returns
// the next state (CableCheck once Finished; 0 = stay).
EM_SECC_STATE_T BuildDinChargeParameterDiscoveryRes(const ChargeView& view,
                                                    dinChargeParameterDiscoveryResType& res);
// A refused answer completed so that it encodes: the empty SASchedules element and the DC charge
// parameter with the EVSE status and all limits 0 (ResponseCode untouched).
void BuildDinChargeParameterError(const ChargeView& view, dinChargeParameterDiscoveryResType& res);

// The SAScheduleList of a DIN answer from the adapter's schedules (at most 5 entries each).
void FillDinSAScheduleList(const SaScheduleList& schedules, dinSAScheduleListType* out);

class DinStateChargeParameterDiscovery : public DinSeccState {
public:
    explicit DinStateChargeParameterDiscovery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
    void FillErrorMsg(dinEXIDocument* response) override;
    using SeccState::FillErrorMsg;

private:
    // The vehicle's DC parameters into the session; false when a value cannot be used.
    bool StoreDc(const dinDC_EVChargeParameterType& ev);
};
