// DinStateAuthorization: the DIN SPEC 70121 state that answers ContractAuthenticationReq.
#pragma once

#include "dinState/DinSeccState.h"

// The answer to the (DIN) code and the EVSE's processing state (DIN knows Finished and Ongoing);
// the next state (ChargeParameterDiscovery once the code is OK and Finished; 0 = stay).
EM_SECC_STATE_T BuildDinContractAuthenticationRes(EVSEProcessingType processing, dinresponseCodeType code,
                                                  dinContractAuthenticationResType& res);

class DinStateAuthorization : public DinSeccState {
public:
    explicit DinStateAuthorization(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
