// MeteringReceipt: the vehicle's receipt is accepted only with an XML signature as ISO 15118-2
// uses it (Reference "#Id" with SHA-256 of the EXI fragment of MeteringReceiptReq, ECDSA P-256
// over SHA-256 of the xmldsig EXI fragment of SignedInfo) made with the contract certificate's key.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "exi_signed_info.hpp"
#include "iso_charge_fixture.h"
#include "state/StateMeteringReceipt.h"

namespace {

// Lets unique_ptr release OpenSSL keys, so a test that stops at a failed assertion does not leak
// them.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Each call generates a fresh random pair, so two calls give keys that cannot verify each other's
// signatures.
Key NewKey() { return Key(EVP_EC_gen("P-256")); }

// Base64 DER of a self-signed certificate of `key` (only its public key matters here).
std::string CertificateOf(EVP_PKEY* key) {
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one hour ago to one hour ahead, so the certificate is current whenever the test
    // runs.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("EMAID"), -1, -1, 0);
    // Copies the subject as issuer, so the subject has to be filled in first.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // Must precede X509_sign, because the signature covers the public key along with the other
    // fields.
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    // Base64 needs four characters for each started group of three bytes, plus the terminator that
    // EVP_EncodeBlock writes. For 400 bytes that is 4 x 134 + 1 = 537; the call returns 536 and
    // the resize drops the terminator.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), der, n);
    text.resize(m);
    OPENSSL_free(der);
    X509_free(x);
    return text;
}

// Works for any generated EXI text field with characters and charactersLen. No terminator is
// written, and the text has to fit the field's array.
template <typename F>
void SetText(F& field, const std::string& text) {
    std::memcpy(field.characters, text.data(), text.size());
    field.charactersLen = static_cast<uint16_t>(text.size());
}

std::vector<uint8_t> Digest(const iso1EXIFragment& fragment) {
    std::vector<uint8_t> buffer(2048);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buffer.data(), buffer.size(), 0);
    EXPECT_EQ(encode_iso1ExiFragment(&s, &fragment), 0);
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    // Only the s.pos bytes that were written are hashed, not the rest of the 2048-byte buffer.
    SHA256(buffer.data(), s.pos, digest.data());
    return digest;
}

// How a test signs: which part it spoils.
enum class Tamper { kNone, kDigest, kSignature, kUri, kNoSignature, kOtherKey, kElementAfterSigning };

// Builds the receipt, digests it, puts the digest into SignedInfo and signs that. Each kind of
// tampering is applied at the stage where it leaves the other checks intact, so each row exercises
// one check of the verifier.
Doc SignedReceipt(EVP_PKEY* key, EVP_PKEY* otherKey, Tamper tamper) {
    Doc d = ChargeFixture::NewRequest();
    d->V2G_Message.Header.SessionID.bytesLen = 8;
    d->V2G_Message.Body.MeteringReceiptReq_isUsed = 1;
    auto& r = d->V2G_Message.Body.MeteringReceiptReq;
    init_iso1MeteringReceiptReqType(&r);
    r.Id_isUsed = 1;
    SetText(r.Id, "id1");
    r.SessionID.bytesLen = 8;
    r.SAScheduleTupleID_isUsed = 1;
    r.SAScheduleTupleID = 1;
    SetText(r.MeterInfo.MeterID, "METER-1");
    r.MeterInfo.MeterReading_isUsed = 1;
    r.MeterInfo.MeterReading = 12345;
    // Leaves before the header's signature is filled in, so the receipt itself is complete but
    // unsigned.
    if (tamper == Tamper::kNoSignature) return d;

    auto fragment = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(fragment.get());
    // A copy by value: later changes to r reach the message but not the fragment that was
    // digested.
    fragment->MeteringReceiptReq = r;
    fragment->MeteringReceiptReq_isUsed = 1;
    std::vector<uint8_t> digest = Digest(*fragment);
    // Spoiled before signing, so the signature over SignedInfo remains valid and only comparing
    // the digest with the receipt can reveal it.
    if (tamper == Tamper::kDigest) digest[0] ^= 1;

    iso1SignatureType& sig = d->V2G_Message.Header.Signature;
    d->V2G_Message.Header.Signature_isUsed = 1;
    iso1SignedInfoType& info = sig.SignedInfo;
    SetText(info.CanonicalizationMethod.Algorithm, "http://www.w3.org/TR/canonical-exi/");
    SetText(info.SignatureMethod.Algorithm, "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256");
    info.Reference.arrayLen = 1;
    iso1ReferenceType& ref = info.Reference.array[0];
    ref.URI_isUsed = 1;
    // The wrong reference is signed as well. Digest and signature both hold, but "#id2" does not
    // name the element whose Id is "id1".
    SetText(ref.URI, tamper == Tamper::kUri ? "#id2" : "#id1");
    ref.Transforms_isUsed = 0;
    SetText(ref.DigestMethod.Algorithm, "http://www.w3.org/2001/04/xmlenc#sha256");
    std::memcpy(ref.DigestValue.bytes, digest.data(), digest.size());
    ref.DigestValue.bytesLen = static_cast<uint16_t>(digest.size());

    // SignatureValue signs SignedInfo as a fragment of the xmldsig schema.
    std::vector<uint8_t> infoBytes(2048);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, infoBytes.data(), infoBytes.size(), 0);
    EXPECT_EQ(encode_iso1SignedInfoXmldsigFragment(&stream, &info), 0);
    std::vector<uint8_t> infoDigest(SHA256_DIGEST_LENGTH);
    SHA256(infoBytes.data(), stream.pos, infoDigest.data());
    // The other key gives a well-formed signature that simply does not match the contract
    // certificate.
    EVP_PKEY* signer = tamper == Tamper::kOtherKey ? otherKey : key;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer, nullptr);
    EVP_PKEY_sign_init(ctx);
    // An ECDSA signature on P-256 takes at most 72 bytes in DER. derLen passes the capacity in and
    // brings the real length back.
    unsigned char der[128];
    size_t derLen = sizeof der;
    // EVP_PKEY_sign does no hashing of its own here; it signs the 32-byte digest it is given.
    EXPECT_EQ(EVP_PKEY_sign(ctx, der, &derLen, infoDigest.data(), infoDigest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    // XML signatures carry r and s as two fixed 32-byte halves, while DER drops leading zeros.
    // Padding keeps s at offset 32 even when r needs only 31 bytes.
    BN_bn2binpad(ECDSA_SIG_get0_r(es), sig.SignatureValue.CONTENT.bytes, 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), sig.SignatureValue.CONTENT.bytes + 32, 32);
    sig.SignatureValue.CONTENT.bytesLen = 64;
    ECDSA_SIG_free(es);
    // Byte 40 lies in the second half, so this changes s and leaves r and SignedInfo alone.
    if (tamper == Tamper::kSignature) sig.SignatureValue.CONTENT.bytes[40] ^= 0x80;
    // r refers into the document, so the reading sent is 99999 while the signed digest still
    // covers 12345.
    if (tamper == Tamper::kElementAfterSigning) r.MeterInfo.MeterReading = 99999;
    return d;
}

// Sets up a session paid by contract that knows only the certificate of m_key; m_otherKey exists
// to sign receipts that must be refused.
class MeteringReceiptTest : public ChargeFixture {
protected:
    MeteringReceiptTest() : m_key(NewKey()), m_otherKey(NewKey()) {
        m_session.m_emPaymentOption = EM_PAYMENT_CONTRACT;
        m_session.m_nSAScheduleTupleID = 1;
        m_session.m_contractCert.Set(CertificateOf(m_key.get()).c_str());
    }
    Key m_key;
    Key m_otherKey;
};

TEST_F(MeteringReceiptTest, OnlyAReceiptSignedWithTheContractKeyIsAccepted) {
    struct Row {
        const char* name;
        Tamper tamper;
        bool ac;
        int code;
        int result;
        EM_SECC_STATE_T next;
    } rows[] = {
        {"good DC", Tamper::kNone, false, kResponseCodeType_OK, 0, EM_SECC_STATE_CURRENT_DEMAND},
        {"good AC", Tamper::kNone, true, kResponseCodeType_OK, 0, EM_SECC_STATE_CHARGING_STATUS},
        {"digest", Tamper::kDigest, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN},
        {"signature", Tamper::kSignature, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN},
        {"reference", Tamper::kUri, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN},
        {"unsigned", Tamper::kNoSignature, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN},
        {"other key", Tamper::kOtherKey, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED, EM_SECC_STATE_UNKNOWN},
        {"changed after signing", Tamper::kElementAfterSigning, false, kResponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED,
         EM_SECC_STATE_UNKNOWN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.ac) UseAc(); else UseDc();
        // Set again for each row, because an accepted receipt clears it.
        m_session.m_bMeteringReceiptReqFlag = true;
        Doc signedReq = SignedReceipt(m_key.get(), m_otherKey.get(), row.tamper);
        // The state sees the request as it came off the wire.
        Doc wire = RoundTrip(*signedReq);
        ASSERT_TRUE(wire);
        Answer a = RunNew<StateMeteringReceipt>(EM_SECC_STATE_METERING_RECEIPT, *wire);
        EXPECT_EQ(a.result, row.result);
        EXPECT_EQ(a.next, row.next);
        ASSERT_TRUE(a.decoded);
        const auto& res = a.decoded->V2G_Message.Body.MeteringReceiptRes;
        EXPECT_EQ(static_cast<int>(res.ResponseCode), row.code);
        if (row.result == 0) {
            // The presence flags are integers, so they are turned into bool before being compared
            // with the row.
            EXPECT_EQ(res.AC_EVSEStatus_isUsed != 0, row.ac);
            EXPECT_EQ(res.DC_EVSEStatus_isUsed != 0, !row.ac);
            EXPECT_FALSE(m_session.m_bMeteringReceiptReqFlag);
        }
    }
}

}  // namespace
