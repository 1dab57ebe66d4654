// DinStateServiceDiscovery: the DIN SPEC 70121 state that answers ServiceDiscoveryReq.
#pragma once

#include "dinState/DinSeccState.h"

class SeccConfigs;

// The answer from the configuration and the adapter's code (the event is called with the request's
// scope and category before): ExternalPayment only, the charge service with the first configured
// transfer type, the further services that pass the filters. 0 (next = ServiceDetail),
// ERR_V2G_PAYMENT_REJECTED without EIM, or ERR_V2G_EVSE_REFUSED.
int BuildDinServiceDiscoveryRes(const SeccConfigs* cfg, const dinServiceDiscoveryReqType& q, int code,
                                dinServiceDiscoveryResType& r, EM_SECC_STATE_T* next);

class DinStateServiceDiscovery : public DinSeccState {
public:
    explicit DinStateServiceDiscovery(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
