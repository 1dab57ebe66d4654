// DinStateChargeParameterDiscovery: the DIN SPEC 70121 state that answers ChargeParameterDiscoveryReq.
#pragma once

#include "config/SaSchedule.h"
#include "dinState/DinSeccState.h"

// The SAScheduleList of a DIN answer from the adapter's schedules (at most 5 entries each).
void FillDinSAScheduleList(const SaScheduleList& schedules, dinSAScheduleListType* out);

class DinStateChargeParameterDiscovery : public DinSeccState {
public:
    explicit DinStateChargeParameterDiscovery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
    void FillErrorMsg(dinEXIDocument* response) override;
    using SeccState::FillErrorMsg;
};
