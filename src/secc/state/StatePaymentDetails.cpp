/*
 * Answers PaymentDetailsReq by turning the vehicle's eMAID and certificate chain into a checked
 * contract in the session, then issuing a challenge. Analyze bundles session, EVSE adapter and
 * configuration into a context, and BuildPaymentDetailsRes runs the checks in order: payment
 * option, chain, eMAID, challenge, adapter. The first failure ends the sequence and leaves
 * ctx.next unset. The challenge is kept in the session as Base64 text, which SessionChallenge
 * turns back into bytes for a later comparison.
 */
#include "state/StatePaymentDetails.h"

#include <cstdlib>

#include <openssl/rand.h>

#include "EVSE/EVSE.h"
#include "base64.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "state/ContractTrust.h"

namespace {

// Copies the encoder's heap text into a string and frees it, so callers own nothing. A failed
// encoding gives an empty string.
std::string Base64Of(const uint8_t* data, size_t n) {
    char* text = base64_encode(data, n);
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

}  // namespace

bool NewSessionChallenge(SeccSession& session, uint8_t out[kGenChallengeBytes]) {
    if (RAND_bytes(out, kGenChallengeBytes) != 1) return false;
    // Encoding comes before the old text is freed, so a failure here leaves the session's previous
    // challenge in place. The 16 bytes become 24 Base64 characters.
    char* text = base64_encode(out, kGenChallengeBytes);
    if (text == nullptr) return false;
    std::free(session.m_pChallenge);
    session.m_pChallenge = text;
    return true;
}

bool SessionChallenge(const SeccSession& session, uint8_t out[kGenChallengeBytes]) {
    if (session.m_pChallenge == nullptr) return false;
    size_t n = 0;
    unsigned char* bytes = base64_decode(session.m_pChallenge, &n);
    if (bytes == nullptr) return false;
    // Text that decodes to any length other than 16 bytes counts as no challenge, and `out` is
    // then left untouched.
    const bool ok = n == kGenChallengeBytes;
    if (ok) std::memcpy(out, bytes, kGenChallengeBytes);
    std::free(bytes);
    return ok;
}

int BuildPaymentDetailsRes(IsoAuthContext& ctx, const iso1PaymentDetailsReqType& req,
                           iso1PaymentDetailsResType& res) {
    SeccSession& s = ctx.session;
    // GenChallenge and EVSETimeStamp are mandatory in every answer; a refusal carries zeros.
    res.EVSETimeStamp = UnixTimeNow();
    std::memset(res.GenChallenge.bytes, 0, kGenChallengeBytes);
    res.GenChallenge.bytesLen = kGenChallengeBytes;
    if (s.m_emPaymentOption != EM_PAYMENT_CONTRACT) {
        res.ResponseCode = iso1responseCodeType_FAILED;
        return ERR_V2G_PAYMENT_REJECTED;
    }
    // Zeroing first removes the rest of a longer earlier eMAID. The copy is cut at the buffer
    // size, and one that fills the buffer has no terminating zero, so read it with its size.
    std::memset(s.m_evccEMAID, 0, sizeof s.m_evccEMAID);
    std::memcpy(s.m_evccEMAID, req.eMAID.characters,
                req.eMAID.charactersLen < sizeof s.m_evccEMAID ? req.eMAID.charactersLen : sizeof s.m_evccEMAID);
    DBG_OUT(DBG_INFO, "S %d:eMAID :", GunOf(ctx));
    DBG_HEX(DBG_INFO, s.m_evccEMAID, sizeof s.m_evccEMAID);
    DBG_OUT_RAW(DBG_INFO, "\n");

    const iso1CertificateChainType& chain = req.ContractSignatureCertChain;
    PLC_Certificate& cert = s.m_contractCert;
    // The certificate object outlives the request. Without this, an earlier ID or sub-CA could mix
    // with the new chain, since both are optional here.
    cert.Clear();
    if (chain.Id_isUsed) cert.SetID(ExiText(chain.Id).c_str());
    cert.Set(Base64Of(chain.Certificate.bytes, chain.Certificate.bytesLen).c_str());
    if (chain.SubCertificates_isUsed) {
        const auto& subs = chain.SubCertificates.Certificate;
        for (uint16_t i = 0; i < subs.arrayLen; ++i) {
            if (!cert.AddSubCA(Base64Of(subs.array[i].bytes, subs.array[i].bytesLen).c_str())) {
                cert.Clear();
                res.ResponseCode = iso1responseCodeType_FAILED;
                return ERR_V2G_CERTIFICATE_REJECTED;
            }
        }
    }
    // The chain must lead to the V2G root and be valid now; otherwise no signature made with its
    // key can be trusted later.
    const int trust = CheckContractChain(cert, V2GRootFile());
    if (trust != kResponseCodeType_OK) {
        DBG_OUT(DBG_ERR, "I %d:Contract chain refused (%d)\n", GunOf(ctx), trust);
        cert.Clear();
        res.ResponseCode = static_cast<iso1responseCodeType>(trust);
        return ERR_V2G_CERTIFICATE_REJECTED;
    }
    // Compares the request's full text, not the session copy, which may have been cut.
    if (!ContractEmaidMatches(cert, ExiText(req.eMAID))) {
        DBG_OUT(DBG_ERR, "I %d:eMAID differs from the contract certificate\n", GunOf(ctx));
        cert.Clear();
        res.ResponseCode = iso1responseCodeType_FAILED;
        return ERR_V2G_CERTIFICATE_REJECTED;
    }
    // A fresh challenge from the cryptographic generator for each PaymentDetails answer.
    if (!NewSessionChallenge(s, res.GenChallenge.bytes)) {
        res.ResponseCode = iso1responseCodeType_FAILED;
        return ERR_V2G_FAILED;
    }
    // The adapter is asked last, so it sees only requests whose chain and eMAID have passed. Its
    // code goes to the vehicle unchanged.
    const int code = ctx.evse.EventPaymentDetailsReq();
    res.ResponseCode = static_cast<iso1responseCodeType>(code);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    ctx.next = EM_SECC_STATE_AUTHORIZATION;
    return 0;
}

int StatePaymentDetails::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildPaymentDetailsRes(ctx, request->V2G_Message.Body.PaymentDetailsReq,
                                              response->V2G_Message.Body.PaymentDetailsRes);
    m_emNextState = ctx.next;
    return result;
}
