// DinStateServiceServiceDetail: the DIN SPEC 70121 state that answers ServiceDetailReq.
#pragma once

#include "dinState/DinSeccState.h"

class SeccConfigs;

// The parameter sets of the requested service from the configuration; 0, or
// ERR_V2G_SERVICE_ID_INVALID for a service that is not configured.
int BuildDinServiceDetailRes(const SeccConfigs* cfg, const dinServiceDetailReqType& q, dinServiceDetailResType& r);

class DinStateServiceServiceDetail : public DinSeccState {
public:
    explicit DinStateServiceServiceDetail(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
