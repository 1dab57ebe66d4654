// ServiceDiscoveryReq: payment options, the charging service and the further configured services.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// 0 (next = ServiceDetail), or ERR_V2G_EVSE_REFUSED when the adapter refuses,
// ERR_V2G_PAYMENT_REJECTED when no payment option can be offered.
int BuildServiceDiscoveryRes(IsoAuthContext& ctx, const iso1ServiceDiscoveryReqType& req,
                             iso1ServiceDiscoveryResType& res);

class StateServiceDiscovery : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
