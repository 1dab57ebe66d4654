/*
 * Answers CertificateInstallationReq, and holds the matching builder for CertificateUpdateReq,
 * always without delivering a certificate. Each builder passes the raw request body to the
 * adapter, turns the returned code into the answer's code, fills the mandatory elements with empty
 * content and ends the session. Respond still sends the prepared answer before the terminating
 * result takes effect.
 */
#include "state/StateCertificateInstallation.h"
#include "state/StateCertificateUpdate.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"

namespace {

// Ids of the refusing answer's elements (xs:ID values must differ within one message).
template <typename T>
void SetId(T& element, const char* id) {
    SetExiText(element.Id, id, std::strlen(id));
}

int RefusalCode(int eventCode) {
    // The adapter's own refusal wins; a success without a certificate to hand over is none.
    if (eventCode > kResponseCodeType_OK && eventCode <= kResponseCodeType_FAILED_CertificateRevoked) {
        // Codes above OK and up to FAILED_CertificateRevoked (25) pass through. OK itself, a
        // negative code or 26 falls to NoCertificateAvailable below.
        return eventCode;
    }
    return kResponseCodeType_FAILED_NoCertificateAvailable;
}

}  // namespace

// Shared by both builders, as the two responses have the same five elements. Lengths of zero keep
// the elements present but empty, so the message still encodes.
void FillCertificateRefusal(iso1CertificateChainType& saChain, iso1CertificateChainType& contractChain,
                            iso1ContractSignatureEncryptedPrivateKeyType& key,
                            iso1DiffieHellmanPublickeyType& dh, iso1EMAIDType& emaid) {
    saChain.Id_isUsed = 0;
    saChain.Certificate.bytesLen = 0;
    saChain.SubCertificates_isUsed = 0;
    // The Id of a certificate chain is optional and needs its flag; the other three elements have
    // no such flag here.
    contractChain.Id_isUsed = 1;
    SetId(contractChain, "id1");
    contractChain.Certificate.bytesLen = 0;
    contractChain.SubCertificates_isUsed = 0;
    SetId(key, "id2");
    key.CONTENT.bytesLen = 0;
    SetId(dh, "id3");
    dh.CONTENT.bytesLen = 0;
    SetId(emaid, "id4");
    emaid.CONTENT.charactersLen = 0;
}

int BuildCertificateInstallationRes(IsoAuthContext& ctx, iso1CertificateInstallationResType& res) {
    int length = 0;
    const unsigned char* body = ctx.session.GetRawExiBody(&length);
    int bufferLength = 0;
    // No output buffer is offered, only nullptr with a length of 0, so even an OK from the adapter
    // brings no certificate and RefusalCode turns it into a refusal.
    const int code = ctx.evse.EventCertificateInstallationReq(body, length, nullptr, &bufferLength);
    res.ResponseCode = static_cast<iso1responseCodeType>(RefusalCode(code));
    FillCertificateRefusal(res.SAProvisioningCertificateChain, res.ContractSignatureCertChain,
                           res.ContractSignatureEncryptedPrivateKey, res.DHpublickey, res.eMAID);
    DBG_OUT(DBG_NOTICE, "I %d:CertificateInstallation refused (%d)\n", GunOf(ctx),
            static_cast<int>(res.ResponseCode));
    // No follow-up state is named, because the result below ends the session.
    ctx.next = EM_SECC_STATE_UNKNOWN;
    return ERR_V2G_SESSION_TERMINATE;
}

int BuildCertificateUpdateRes(IsoAuthContext& ctx, iso1CertificateUpdateResType& res) {
    int length = 0;
    const unsigned char* body = ctx.session.GetRawExiBody(&length);
    int bufferLength = 0;
    const int code = ctx.evse.EventCertificateUpdateReq(body, length, nullptr, &bufferLength);
    res.ResponseCode = static_cast<iso1responseCodeType>(RefusalCode(code));
    FillCertificateRefusal(res.SAProvisioningCertificateChain, res.ContractSignatureCertChain,
                           res.ContractSignatureEncryptedPrivateKey, res.DHpublickey, res.eMAID);
    // The retry counter exists only in the update response; it is optional and is left out.
    res.RetryCounter_isUsed = 0;
    DBG_OUT(DBG_NOTICE, "I %d:CertificateUpdate refused (%d)\n", GunOf(ctx),
            static_cast<int>(res.ResponseCode));
    ctx.next = EM_SECC_STATE_UNKNOWN;
    return ERR_V2G_SESSION_TERMINATE;
}

// The decoded request is not used: the builder takes the raw body from the session instead.
int StateCertificateInstallation::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* response) {
    if (Configs() == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *Configs()};
    const int result = BuildCertificateInstallationRes(ctx, response->V2G_Message.Body.CertificateInstallationRes);
    m_emNextState = ctx.next;
    return result;
}
