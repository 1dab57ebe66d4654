// ServiceDetailReq: the parameter sets of one configured service.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// 0 (the state stays: further ServiceDetailReq or a PaymentServiceSelectionReq follow), or
// ERR_V2G_SERVICE_ID_INVALID for an unknown service.
int BuildServiceDetailRes(IsoAuthContext& ctx, const iso1ServiceDetailReqType& req,
                          iso1ServiceDetailResType& res);

class StateServiceServiceDetail : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
