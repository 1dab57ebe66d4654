/*
 * Answers AuthorizationReq for both payment options. For a contract session the echoed challenge
 * and the request's signature are checked first; only then is the adapter asked, as it is at once
 * for external identification. The adapter's processing state then decides between moving on to
 * ChargeParameterDiscovery, staying for another poll, or giving up after the customer's time
 * limit. The build function works on a context and the response alone, and the state class
 * connects it to its session, adapter and timer.
 */
#include "state/StateAuthorization.h"

#include <memory>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "state/ContractTrust.h"
#include "state/StatePaymentDetails.h"

namespace {

// Plug and Charge: the challenge of PaymentDetailsRes, signed with the contract key. A code of
// the answer, OK when the request may go on to the adapter.
int CheckContractRequest(IsoAuthContext& ctx, const iso1EXIDocument& request) {
    const iso1AuthorizationReqType& req = request.V2G_Message.Body.AuthorizationReq;
    // Id and GenChallenge are optional in the schema, since external identification sends neither,
    // but a contract request cannot be checked without them.
    if (!req.Id_isUsed || req.Id.charactersLen == 0 || !req.GenChallenge_isUsed) {
        return kResponseCodeType_FAILED;
    }
    uint8_t challenge[kGenChallengeBytes];
    // A session without a stored challenge is refused just like a wrong one. The length is tested
    // before memcmp, so a short challenge is not compared beyond its end.
    if (!SessionChallenge(ctx.session, challenge) || req.GenChallenge.bytesLen != kGenChallengeBytes ||
        std::memcmp(req.GenChallenge.bytes, challenge, kGenChallengeBytes) != 0) {
        return kResponseCodeType_FAILED_ChallengeInvalid;
    }
    // In ISO 15118 the signature covers the element encoded as an EXI fragment, not the whole
    // message, so the request is copied into a fragment of its own.
    auto fragment = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(fragment.get());
    fragment->AuthorizationReq_isUsed = 1;
    fragment->AuthorizationReq = req;
    const iso1MessageHeaderType& header = request.V2G_Message.Header;
    // A missing signature is passed on as nullptr, and anything but kSignOk is refused. The key
    // comes from the contract certificate kept in the session.
    const SignCheckResult sign = CheckSignedElement(*fragment, "AuthorizationReq", ExiText(req.Id),
                                                    header.Signature_isUsed ? &header.Signature : nullptr,
                                                    ctx.session.m_contractCert, GunOf(ctx));
    if (sign != kSignOk) {
        DBG_OUT(DBG_ERR, "I %d:AuthorizationReq signature refused (%d)\n", GunOf(ctx), static_cast<int>(sign));
        return kResponseCodeType_FAILED;
    }
    return kResponseCodeType_OK;
}

}  // namespace

int BuildAuthorizationRes(IsoAuthContext& ctx, const iso1EXIDocument& request,
                          iso1AuthorizationResType& res, const std::function<bool()>& ongoingTimedOut) {
    const bool contract = ctx.session.m_emPaymentOption == EM_PAYMENT_CONTRACT;
    // Set before the checks, so a refusal does not ask the vehicle to keep polling.
    res.EVSEProcessing = iso1EVSEProcessingType_Finished;
    if (contract) {
        const int check = CheckContractRequest(ctx, request);
        if (check != kResponseCodeType_OK) {
            res.ResponseCode = static_cast<iso1responseCodeType>(check);
            return ERR_V2G_EVSE_REFUSED;
        }
    }
    const iso1AuthorizationReqType& req = request.V2G_Message.Body.AuthorizationReq;
    const std::string id = contract ? ExiText(req.Id) : std::string();
    const unsigned char noChallenge[1] = {0};
    const int code = ctx.evse.EventAuthorizationReq(id.c_str(), noChallenge);
    res.ResponseCode = static_cast<iso1responseCodeType>(code);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;

    // Read once after the event, so the value sent and the choice of the next state agree even if
    // the adapter updates it meanwhile.
    EVSEProcessingType processing = ctx.evse.m_emProcess.load();
    // With external identification an unfinished authorization waits for the customer.
    if (processing == kEVSEProcessingType_Ongoing && !contract) {
        processing = kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction;
    }
    res.EVSEProcessing = static_cast<iso1EVSEProcessingType>(processing);
    if (processing == kEVSEProcessingType_Finished) {
        ctx.next = EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY;
        return 0;
    }
    // The timer is asked only while waiting for the customer, so a contract request that is merely
    // Ongoing does not start it. The first waiting poll starts the 54 s and returns false; a poll
    // 55 s later gives FAILED with Finished.
    if (processing == kEVSEProcessingType_Ongoing_WaitingForCustomerInteraction && ongoingTimedOut()) {
        res.ResponseCode = iso1responseCodeType_FAILED;
        res.EVSEProcessing = iso1EVSEProcessingType_Finished;
        DBG_OUT(DBG_CRIT, "Authorization Verfy timeout\n");
        return ERR_V2G_AUTHORIZATION_TIMEOUT;
    }
    return 0;
}

int StateAuthorization::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (Configs() == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *Configs()};
    const int result = BuildAuthorizationRes(ctx, *request, response->V2G_Message.Body.AuthorizationRes,
                                             [this] { return IsOngoingTimeout(); });
    // Copied back on refusals too, so m_emNextState always reflects this request and not an
    // earlier one.
    m_emNextState = ctx.next;
    return result;
}
