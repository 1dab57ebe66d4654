// AuthorizationReq: external identification (EIM) or the signed request of Plug and Charge.
#pragma once

#include <functional>

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// `ongoingTimedOut` is the state's customer-interaction limit (IsOngoingTimeout: false on the
// first call, then whether 54 s have passed since). Returns 0 (next = ChargeParameterDiscovery
// when Finished, otherwise the state stays), ERR_V2G_EVSE_REFUSED for a refused or badly signed
// request, ERR_V2G_AUTHORIZATION_TIMEOUT when the customer took too long.
int BuildAuthorizationRes(IsoAuthContext& ctx, const iso1EXIDocument& request,
                          iso1AuthorizationResType& res, const std::function<bool()>& ongoingTimedOut);

class StateAuthorization : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
