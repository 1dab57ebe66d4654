// PaymentDetailsReq (Contract only): the eMAID and the contract chain, checked against the V2G
// root; the answer carries a fresh challenge for the signed AuthorizationReq.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// Size of GenChallenge in ISO 15118-2.
constexpr int kGenChallengeBytes = 16;

// Draws a new challenge from the cryptographic generator into the session (m_pChallenge, Base64)
// and `out`; false when the generator fails.
bool NewSessionChallenge(SeccSession& session, uint8_t out[kGenChallengeBytes]);
// The session's challenge bytes; false when it has none.
bool SessionChallenge(const SeccSession& session, uint8_t out[kGenChallengeBytes]);

// 0 (next = Authorization), ERR_V2G_PAYMENT_REJECTED without Contract payment,
// ERR_V2G_CERTIFICATE_REJECTED for a chain that is refused, ERR_V2G_EVSE_REFUSED when the
// adapter refuses.
int BuildPaymentDetailsRes(IsoAuthContext& ctx, const iso1PaymentDetailsReqType& req,
                           iso1PaymentDetailsResType& res);

class StatePaymentDetails : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
