// SessionSetupReq: the vehicle's EVCCID, a new session or the resumption of a paused one.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// Fills `res` for `req` (with the request header's SessionID); 0 for a new session (next =
// ServiceDiscovery), ERR_V2G_SESSION_HANDED_OVER when a paused session took over, otherwise a
// negative code that ends the session.
int BuildSessionSetupRes(IsoAuthContext& ctx, const iso1MessageHeaderType& header,
                         const iso1SessionSetupReqType& req, iso1SessionSetupResType& res);

class StateSessionSetup : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
