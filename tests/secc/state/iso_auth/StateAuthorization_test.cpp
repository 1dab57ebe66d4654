// PaymentDetails and Authorization: the contract chain against the V2G root, the challenge, the
// XML signature of AuthorizationReq (keys and certificates made with the openssl command), and
// the customer-interaction limit of external identification on a manual clock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "exi_signed_info.hpp"
#include "iso_auth_fixture.h"
#include "mono_clock.h"
#include "state/ContractTrust.h"
#include "state/StateAuthorization.h"
#include "state/StatePaymentDetails.h"

namespace {

// Drives the PaymentDetails and Authorization answers with real certificates and keys, and checks
// the response code, the return value, the next state and whether the station's adapter was asked.
// For a contract, Details sends a chain and leaves the accepted certificate and a new challenge in
// the session; Request then builds and signs a message with that challenge, and Authorize submits
// it. Tests of a contract authorization therefore call Details first and use the challenge of its
// latest answer. One test takes its message from an example file and its signatures from the
// openssl command instead. External identification needs neither chain nor signature and is tested
// for its waiting limit and its outcome.
struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns null both for a file that cannot be opened and for one without a readable key. With no
// password callback given, OpenSSL would prompt on the terminal for an encrypted key, so the key
// files have to be unencrypted.
KeyPtr LoadKey(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr) return nullptr;
    KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

// Returns an empty vector when encoding fails, which includes a fragment that does not fit into
// the 4096 bytes. Otherwise the buffer is cut to the encoded length, because a digest over the
// unused rest would differ.
std::vector<uint8_t> EncodeFragment(const iso1EXIFragment& fragment) {
    std::vector<uint8_t> buf(4096);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1ExiFragment(&s, &fragment) != 0) return {};
    buf.resize(s.pos);
    return buf;
}

// A template because the generated text fields are separate struct types without a common base.
template <typename F>
void Text(F& field, const std::string& text) {
    SetExiText(field, text);
}

// Signs the AuthorizationReq of `doc` as a vehicle does: Reference "#Id" with SHA-256 of the
// element's EXI fragment, ECDSA P-256 over the xmldsig EXI fragment of SignedInfo, r||s.
void Sign(iso1EXIDocument& doc, EVP_PKEY* key, const std::string& uri) {
    auto element = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(element.get());
    element->AuthorizationReq_isUsed = 1;
    // A copy of the element as it is now. Whatever the caller changes in the document later is not
    // covered by the digest, which the tampering rows rely on.
    element->AuthorizationReq = doc.V2G_Message.Body.AuthorizationReq;
    const std::vector<uint8_t> bytes = EncodeFragment(*element);
    // A failed assertion leaves only this function, not the test that called it. Such assertions
    // also require the function to return void, so the result goes into the document.
    ASSERT_FALSE(bytes.empty());
    iso1MessageHeaderType& h = doc.V2G_Message.Header;
    h.Signature_isUsed = 1;
    init_iso1SignatureType(&h.Signature);
    iso1SignedInfoType& si = h.Signature.SignedInfo;
    Text(si.CanonicalizationMethod.Algorithm, "http://www.w3.org/TR/canonical-exi/");
    Text(si.SignatureMethod.Algorithm, "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256");
    si.Reference.arrayLen = 1;
    iso1ReferenceType& ref = si.Reference.array[0];
    ref.URI_isUsed = 1;
    Text(ref.URI, uri);
    ref.Transforms_isUsed = 1;
    ref.Transforms.Transform.arrayLen = 1;
    Text(ref.Transforms.Transform.array[0].Algorithm, "http://www.w3.org/TR/canonical-exi/");
    Text(ref.DigestMethod.Algorithm, "http://www.w3.org/2001/04/xmlenc#sha256");
    // The digest has to be in place before SignedInfo is encoded below, because the signature
    // covers SignedInfo and reaches the element only through this value.
    SHA256(bytes.data(), bytes.size(), ref.DigestValue.bytes);
    ref.DigestValue.bytesLen = 32;

    // SignatureValue signs SignedInfo as a fragment of the xmldsig schema.
    std::vector<uint8_t> siBytes(4096);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, siBytes.data(), siBytes.size(), 0);
    ASSERT_EQ(encode_iso1SignedInfoXmldsigFragment(&stream, &si), 0);
    siBytes.resize(stream.pos);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
    // With a null output this call only reports the largest possible size. The DER form varies in
    // length, so the second call sets len to what was really written, and that value rather than
    // der.size() is parsed.
    ASSERT_EQ(EVP_DigestSign(md, nullptr, &len, siBytes.data(), siBytes.size()), 1);
    std::vector<uint8_t> der(len);
    ASSERT_EQ(EVP_DigestSign(md, der.data(), &len, siBytes.data(), siBytes.size()), 1);
    EVP_MD_CTX_free(md);
    // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy.
    const unsigned char* p = der.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
    ASSERT_NE(es, nullptr);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s stay owned by es: they are not freed on their own, and es may be freed only after
    // both have been copied.
    ECDSA_SIG_get0(es, &r, &s);
    uint8_t* out = h.Signature.SignatureValue.CONTENT.bytes;
    // Pads on the left to 32 bytes. A value with a leading zero byte would otherwise come out
    // shorter, and s would no longer start at offset 32.
    BN_bn2binpad(r, out, 32);
    BN_bn2binpad(s, out + 32, 32);
    h.Signature.SignatureValue.CONTENT.bytesLen = 64;
    ECDSA_SIG_free(es);
}

class PlugAndCharge : public IsoAuthTest {
protected:
    void SetUp() override {
        IsoAuthTest::SetUp();
        InstallRoot(true);
        Connect(true);
        // PaymentDetails is refused under any other option used here, so the contract choice that
        // an earlier message would have made is set by hand.
        m_session.m_emPaymentOption = EM_PAYMENT_CONTRACT;
    }
    // PaymentDetails with the leaf `leaf` (+ the sub-CA unless `noSub`) and eMAID `emaid`.
    int Details(const std::string& leaf, const std::string& emaid, bool withSub,
                iso1PaymentDetailsResType* res) {
        // Zeroed, so that SubCertificates_isUsed stays 0 and the sub-CA counts as absent unless
        // withSub sets it.
        iso1PaymentDetailsReqType req{};
        Text(req.eMAID, emaid);
        const std::vector<uint8_t> der = Der(leaf);
        std::memcpy(req.ContractSignatureCertChain.Certificate.bytes, der.data(), der.size());
        req.ContractSignatureCertChain.Certificate.bytesLen = static_cast<uint16_t>(der.size());
        if (withSub) {
            const std::vector<uint8_t> sub = Der("sub");
            auto& subs = req.ContractSignatureCertChain.SubCertificates;
            req.ContractSignatureCertChain.SubCertificates_isUsed = 1;
            std::memcpy(subs.Certificate.array[0].bytes, sub.data(), sub.size());
            subs.Certificate.array[0].bytesLen = static_cast<uint16_t>(sub.size());
            subs.Certificate.arrayLen = 1;
        }
        IsoAuthContext ctx = Ctx();
        // What the later steps need, the contract certificate and the challenge, is kept in
        // m_session. The context is local and its next state is dropped.
        return BuildPaymentDetailsRes(ctx, req, *res);
    }
    // An AuthorizationReq with Id "ID1" and `challenge`, signed with `keyFile`.
    std::unique_ptr<iso1EXIDocument> Request(const uint8_t* challenge, const std::string& keyFile,
                                             const std::string& uri = "#ID1") {
        auto doc = std::make_unique<iso1EXIDocument>();
        init_iso1EXIDocument(doc.get());
        doc->V2G_Message_isUsed = 1;
        init_iso1BodyType(&doc->V2G_Message.Body);
        doc->V2G_Message.Body.AuthorizationReq_isUsed = 1;
        iso1AuthorizationReqType& req = doc->V2G_Message.Body.AuthorizationReq;
        Text(req.Id, "ID1");
        req.Id_isUsed = 1;
        // Reads kGenChallengeBytes bytes from `challenge`, so the caller's buffer must hold at
        // least that many.
        std::memcpy(req.GenChallenge.bytes, challenge, kGenChallengeBytes);
        req.GenChallenge.bytesLen = kGenChallengeBytes;
        req.GenChallenge_isUsed = 1;
        KeyPtr key = LoadKey(ChainFile(keyFile));
        // An ASSERT cannot be used in a function that returns a value. Without a key the document
        // is returned unsigned and the test is already marked as failed.
        EXPECT_TRUE(key);
        // Signing comes last, since Sign takes the digest from the body as it stands at that
        // moment.
        if (key) Sign(*doc, key.get(), uri);
        return doc;
    }
    int Authorize(const iso1EXIDocument& doc, iso1AuthorizationResType* res) {
        IsoAuthContext ctx = Ctx();
        // The callback answers whether the customer's time is up; here it is never up, so the
        // outcome depends on signature, challenge and adapter.
        const int r = BuildAuthorizationRes(ctx, doc, *res, [] { return false; });
        // The context ends with this call, so the next state is saved for the test to look at.
        m_next = ctx.next;
        return r;
    }
    EM_SECC_STATE_T m_next = EM_SECC_STATE_UNKNOWN;
};

// One chain with both expected outcomes: the code sent to the vehicle and the value returned to
// the session. They are listed separately because several response codes share
// ERR_V2G_CERTIFICATE_REJECTED.
struct ChainCase {
    const char* name;
    const char* leaf;
    const char* emaid;
    bool withSub;
    iso1responseCodeType wantCode;
    int wantResult;
};

TEST_F(PlugAndCharge, PaymentDetailsChainTable) {
    // The eMAID is matched to the leaf without regard to case or hyphens, so "LE-AF" fits the
    // certificate "leaf". A foreign eMAID gives plain FAILED, while faults of the chain itself
    // have their own codes.
    const ChainCase cases[] = {
        {"good chain", "leaf", "leaf", true, iso1responseCodeType_OK, 0},
        {"eMAID written otherwise", "leaf", "LE-AF", true, iso1responseCodeType_OK, 0},
        {"eMAID of another contract", "leaf", "DEABC123", true, iso1responseCodeType_FAILED,
         ERR_V2G_CERTIFICATE_REJECTED},
        {"sub-CA missing", "leaf", "leaf", false, iso1responseCodeType_FAILED_CertChainError,
         ERR_V2G_CERTIFICATE_REJECTED},
        {"expired leaf", "expired", "expired", true, iso1responseCodeType_FAILED_CertificateExpired,
         ERR_V2G_CERTIFICATE_REJECTED},
        {"unknown root", "stranger", "stranger", true, iso1responseCodeType_FAILED_CertChainError,
         ERR_V2G_CERTIFICATE_REJECTED},
        {"self-signed leaf", "self", "leaf", false, iso1responseCodeType_FAILED_CertChainError,
         ERR_V2G_CERTIFICATE_REJECTED},
    };
    // The rows share one session, and the refusals follow two accepted chains. The certificate
    // stored by an accepted chain therefore has to be cleared by the next refusal; merely not
    // storing the new one would fail the last check.
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso1PaymentDetailsResType res{};
        EXPECT_EQ(Details(c.leaf, c.emaid, c.withSub, &res), c.wantResult);
        EXPECT_EQ(res.ResponseCode, c.wantCode);
        // A refused answer is still filled in completely, with a challenge of full length and a
        // time stamp.
        EXPECT_EQ(res.GenChallenge.bytesLen, kGenChallengeBytes);
        EXPECT_NE(res.EVSETimeStamp, 0);
        // A refused chain leaves nothing to verify a signature with.
        EXPECT_EQ(m_session.m_contractCert.m_pCert.empty(), c.wantResult != 0);
    }
}

TEST_F(PlugAndCharge, PaymentDetailsOnlyWithContractAndWithoutRootRefused) {
    iso1PaymentDetailsResType res{};
    m_session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    // The chain is the one accepted elsewhere, so only the payment option can cause this refusal,
    // and it has its own return value.
    EXPECT_EQ(Details("leaf", "leaf", true, &res), ERR_V2G_PAYMENT_REJECTED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
    // Restored first, so that the second refusal can come only from the absent root.
    m_session.m_emPaymentOption = EM_PAYMENT_CONTRACT;
    InstallRoot(false);
    EXPECT_EQ(Details("leaf", "leaf", true, &res), ERR_V2G_CERTIFICATE_REJECTED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED_CertChainError);
}

TEST_F(PlugAndCharge, ChallengeIsFreshPerAnswer) {
    iso1PaymentDetailsResType a{}, b{};
    ASSERT_EQ(Details("leaf", "leaf", true, &a), 0);
    ASSERT_EQ(Details("leaf", "leaf", true, &b), 0);
    EXPECT_NE(std::memcmp(a.GenChallenge.bytes, b.GenChallenge.bytes, kGenChallengeBytes), 0);
    // The session holds one challenge, that of the latest answer. After two answers it must equal
    // b, so a request that still carries the challenge of a is out of date.
    uint8_t held[kGenChallengeBytes];
    ASSERT_TRUE(SessionChallenge(m_session, held));
    EXPECT_EQ(std::memcmp(held, b.GenChallenge.bytes, kGenChallengeBytes), 0);
}

// One signed request and what is done to it. wrongChallenge takes effect before signing and tamper
// afterwards, which decides whether the signature still matches the message.
struct AuthCase {
    const char* name;
    const char* key;          // signing key file
    bool wrongChallenge;
    int tamper;               // 0 none, 1 digest byte, 2 signature byte, 3 Id after signing
    const char* uri;
    iso1responseCodeType wantCode;
};

TEST_F(PlugAndCharge, AuthorizationSignatureTable) {
    const AuthCase cases[] = {
        {"good signature", "leaf.key", false, 0, "#ID1", iso1responseCodeType_OK},
        {"tampered digest", "leaf.key", false, 1, "#ID1", iso1responseCodeType_FAILED},
        {"tampered signature", "leaf.key", false, 2, "#ID1", iso1responseCodeType_FAILED},
        {"element changed after signing", "leaf.key", false, 3, "#ID1", iso1responseCodeType_FAILED},
        {"wrong key", "other.key", false, 0, "#ID1", iso1responseCodeType_FAILED},
        {"reference to another element", "leaf.key", false, 0, "#ID2", iso1responseCodeType_FAILED},
        {"wrong challenge", "leaf.key", true, 0, "#ID1", iso1responseCodeType_FAILED_ChallengeInvalid},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso1PaymentDetailsResType details{};
        // Repeated for each row, so that no row depends on the challenge or the certificate left
        // by the one before.
        ASSERT_EQ(Details("leaf", "leaf", true, &details), 0);
        uint8_t challenge[kGenChallengeBytes];
        std::memcpy(challenge, details.GenChallenge.bytes, kGenChallengeBytes);
        // Changed before signing, so digest and signature are both correct for this message. Only
        // the comparison with the session's challenge can refuse it, hence the separate code
        // FAILED_ChallengeInvalid.
        if (c.wrongChallenge) challenge[3] ^= 0x01;
        auto doc = Request(challenge, c.key, c.uri);
        iso1MessageHeaderType& h = doc->V2G_Message.Header;
        if (c.tamper == 1) h.Signature.SignedInfo.Reference.array[0].DigestValue.bytes[0] ^= 0x80;
        // Bytes 0 to 31 are r and 32 to 63 are s, so byte 40 changes s and leaves r and the digest
        // as they were.
        if (c.tamper == 2) h.Signature.SignatureValue.CONTENT.bytes[40] ^= 0x01;
        // Turns "ID1" into "ID2". The next line moves the reference along with it, so the element
        // is still found and the refusal has to come from the changed content.
        if (c.tamper == 3) doc->V2G_Message.Body.AuthorizationReq.Id.characters[2] = '1' + 1;
        if (c.tamper == 3) Text(h.Signature.SignedInfo.Reference.array[0].URI, "#ID2");
        // The counter belongs to the fixture's gun and would otherwise still hold the call made by
        // the accepted row.
        m_gun.authorizationCalls = 0;
        iso1AuthorizationResType res{};
        const int r = Authorize(*doc, &res);
        EXPECT_EQ(res.ResponseCode, c.wantCode);
        if (c.wantCode == iso1responseCodeType_OK) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(m_next, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY);
            // The adapter receives the Id of the signed element.
            EXPECT_EQ(m_gun.idSeen, "ID1");
        } else {
            EXPECT_EQ(r, ERR_V2G_EVSE_REFUSED);
            // A refused signature never reaches the adapter.
            EXPECT_EQ(m_gun.authorizationCalls, 0);
        }
    }
}

TEST_F(PlugAndCharge, UnsignedOrIncompleteRequestRefused) {
    iso1PaymentDetailsResType details{};
    ASSERT_EQ(Details("leaf", "leaf", true, &details), 0);
    auto doc = Request(details.GenChallenge.bytes, "leaf.key");
    // The signature stays in the struct but is marked absent, which is what an unsigned message
    // looks like after decoding.
    doc->V2G_Message.Header.Signature_isUsed = 0;
    iso1AuthorizationResType res{};
    EXPECT_EQ(Authorize(*doc, &res), ERR_V2G_EVSE_REFUSED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
    auto noChallenge = Request(details.GenChallenge.bytes, "leaf.key");
    // A missing challenge is answered with plain FAILED; FAILED_ChallengeInvalid is kept for one
    // that is present but wrong.
    noChallenge->V2G_Message.Body.AuthorizationReq.GenChallenge_isUsed = 0;
    EXPECT_EQ(Authorize(*noChallenge, &res), ERR_V2G_EVSE_REFUSED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
}

// The AuthorizationReq example of the golden vectors, made by an independent codec: its hex and
// the hex of its SignedInfo as an xmldsig fragment and as a message-schema fragment.
struct PncExample {
    std::vector<uint8_t> message, xmldsigSignedInfo, iso1SignedInfo;
};

// Takes two digits per byte, so "80d0" gives 0x80 and 0xd0. A single digit left at the end is
// ignored, and std::stoul throws on a pair that does not begin with a number.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Writes lower-case digits without separators, high half first: 0xb4 becomes "b4". Expected
// strings have to be written the same way.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

// Searches the lines as text rather than parsing JSON, so the single space after each colon
// matters. Without STATION_SOURCE_DIR the path depends on the working directory. A file that
// cannot be opened gives an empty example, which the caller has to check for.
PncExample LoadPncExample() {
    const char* src = std::getenv("STATION_SOURCE_DIR");
    std::ifstream in(std::string(src != nullptr ? src : "../../../..") + "/tests/secc/exi/vectors/pnc-examples.jsonl");
    PncExample example;
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("\"hex\": \"");
        if (at == std::string::npos) continue;
        // The search text "hex": " with its quotes is 8 characters long, so this is the first
        // digit; the value runs up to the next quote.
        const size_t from = at + 8;
        const std::vector<uint8_t> hex = FromHex(line.substr(from, line.find('"', from) - from));
        const bool signedInfo = line.find("\"message\": \"SignedInfo\"") != std::string::npos;
        // The closing quote is part of the search, so a line with the schema "iso1-fragment" is
        // not taken for the message.
        if (line.find("\"schema\": \"iso1\"") != std::string::npos) example.message = hex;
        if (signedInfo && line.find("\"schema\": \"xmldsig-fragment\"") != std::string::npos) example.xmldsigSignedInfo = hex;
        if (signedInfo && line.find("\"schema\": \"iso1-fragment\"") != std::string::npos) example.iso1SignedInfo = hex;
    }
    return example;
}

// `bytes` signed by the openssl command with `keyFile` (ECDSA with SHA-256, DER), as r||s; the
// files of the command are `stem`.bin and `stem`.sig.
std::vector<uint8_t> OpensslSign(const std::vector<uint8_t>& bytes, const std::string& keyFile,
                                 const std::string& stem) {
    const std::string data = stem + ".bin";
    const std::string sig = stem + ".sig";
    // The stream is a temporary and is closed at the end of this statement. The data is therefore
    // completely in the file before the command reads it.
    std::ofstream(data, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // The names go into the command line unquoted, so they have to be free of spaces and shell
    // characters.
    const std::string cmd = "openssl dgst -sha256 -sign " + keyFile + " -out " + sig + " " + data;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(sig, std::ios::binary);
    // The parentheses around the first iterator are needed; without them the line would declare a
    // function instead of a vector.
    const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char* p = der.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_NE(es, nullptr) << "no DER ECDSA signature from " << cmd;
    // An empty or malformed signature file ends here with an empty result, which the caller
    // recognizes by its size.
    if (es == nullptr) return {};
    std::vector<uint8_t> rs(64);
    // BN_bn2binpad returns the width written, or -1 if the number does not fit, so 32 confirms
    // that this half is complete.
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(es), rs.data(), 32), 32);
    EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(es), rs.data() + 32, 32), 32);
    ECDSA_SIG_free(es);
    return rs;
}

// A vehicle's AuthorizationReq from outside the project: the SignedInfo of the example message
// re-encoded as an xmldsig fragment gives the independent codec's bytes (80 81 12 B4 ..., not
// the message schema's 80 D0 44 AD ...); a signature that the openssl command makes over those
// bytes with the contract key passes the station's check, and a flipped SignatureValue byte, a
// changed DigestValue or a signature over the message-schema form are refused.
TEST_F(PlugAndCharge, SignatureOverTheXmldsigFragmentOfSignedInfoAsTheOpensslCommandMakesIt) {
    const PncExample example = LoadPncExample();
    ASSERT_FALSE(example.message.empty());
    // The first four bytes are taken through iterators below, so shorter data has to stop the test
    // here.
    ASSERT_GE(example.xmldsigSignedInfo.size(), 4u);
    ASSERT_GE(example.iso1SignedInfo.size(), 4u);
    EXPECT_EQ(Hex({example.xmldsigSignedInfo.begin(), example.xmldsigSignedInfo.begin() + 4}), "808112b4");
    EXPECT_EQ(Hex({example.iso1SignedInfo.begin(), example.iso1SignedInfo.begin() + 4}), "80d044ad");

    auto doc = std::make_unique<iso1EXIDocument>();
    // The stream works on a buffer that may be written to, so the constant example is copied.
    std::vector<uint8_t> wire = example.message;
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, wire.data(), wire.size(), 0);
    ASSERT_EQ(decode_iso1ExiDocument(&stream, doc.get()), 0);
    ASSERT_TRUE(doc->V2G_Message.Header.Signature_isUsed);
    // Refers into doc, which therefore has to stay alive and unchanged until the fragment has been
    // encoded from it.
    const iso1SignedInfoType& info = doc->V2G_Message.Header.Signature.SignedInfo;

    std::vector<uint8_t> xmldsig(1024);
    exi_bitstream_init(&stream, xmldsig.data(), xmldsig.size(), 0);
    ASSERT_EQ(encode_iso1SignedInfoXmldsigFragment(&stream, &info), 0);
    xmldsig.resize(stream.pos);
    // Shows that decoding and encoding again loses nothing that is signed. Comparing as hex makes
    // a difference readable in the failure message.
    EXPECT_EQ(Hex(xmldsig), Hex(example.xmldsigSignedInfo));

    // The station holds the contract chain of PaymentDetails; the example's challenge is the one
    // it gave out.
    iso1PaymentDetailsResType details{};
    ASSERT_EQ(Details("leaf", "leaf", true, &details), 0);
    // The session's challenge is a C string from malloc, so it is released with free and replaced
    // by a strdup copy. This has to follow Details, which sets a challenge of its own.
    std::free(m_session.m_pChallenge);
    m_session.m_pChallenge = strdup("ASNFZ4mrze/+3LqYdlQyEA==");
    const std::string key = ChainFile("leaf.key");
    // The two calls use different stems, so the second signature does not overwrite the files of
    // the first.
    const std::vector<uint8_t> good = OpensslSign(example.xmldsigSignedInfo, key, ChainFile("golden-xmldsig"));
    const std::vector<uint8_t> iso1Form = OpensslSign(example.iso1SignedInfo, key, ChainFile("golden-iso1"));
    // Each row copies 64 bytes from these vectors, so a failed openssl run has to stop the test
    // before the table.
    ASSERT_EQ(good.size(), 64u);
    ASSERT_EQ(iso1Form.size(), 64u);

    struct Case {
        const char* name;
        const std::vector<uint8_t>* signature;
        int flipSignatureByte;  // -1: none
        int flipDigestByte;     // -1: none
        // The vehicle sees the same FAILED for each kind of fault. Only this result of the direct
        // check tells a wrong digest from a wrong signature.
        SignCheckResult check;
        iso1responseCodeType code;
    };
    // Changing DigestValue also breaks the signature over SignedInfo, yet kSignDigest is expected:
    // the digest has to be compared before the signature is verified. Bytes 0 and 63 are the two
    // ends of r||s, so both halves are covered.
    const Case cases[] = {
        {"as the openssl command signed it", &good, -1, -1, kSignOk, iso1responseCodeType_OK},
        {"first byte of r flipped", &good, 0, -1, kSignSignature, iso1responseCodeType_FAILED},
        {"last byte of s flipped", &good, 63, -1, kSignSignature, iso1responseCodeType_FAILED},
        {"DigestValue changed", &good, -1, 5, kSignDigest, iso1responseCodeType_FAILED},
        {"signed over the message-schema fragment", &iso1Form, -1, -1, kSignSignature,
         iso1responseCodeType_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that a flipped byte does not carry over into the next one.
        auto request = std::make_unique<iso1EXIDocument>(*doc);
        iso1SignatureType& sig = request->V2G_Message.Header.Signature;
        std::memcpy(sig.SignatureValue.CONTENT.bytes, c.signature->data(), 64);
        sig.SignatureValue.CONTENT.bytesLen = 64;
        if (c.flipSignatureByte >= 0) sig.SignatureValue.CONTENT.bytes[c.flipSignatureByte] ^= 0x01;
        if (c.flipDigestByte >= 0) sig.SignedInfo.Reference.array[0].DigestValue.bytes[c.flipDigestByte] ^= 0x40;

        auto element = std::make_unique<iso1EXIFragment>();
        init_iso1EXIFragment(element.get());
        element->AuthorizationReq_isUsed = 1;
        // Built from the message as received, the way Sign does it, so the digest is computed over
        // the same element the request carries.
        element->AuthorizationReq = request->V2G_Message.Body.AuthorizationReq;
        EXPECT_EQ(CheckSignedElement(*element, "AuthorizationReq", "ID1", &sig, m_session.m_contractCert, 1), c.check);

        m_gun.authorizationCalls = 0;
        iso1AuthorizationResType res{};
        const int r = Authorize(*request, &res);
        EXPECT_EQ(res.ResponseCode, c.code);
        EXPECT_EQ(r, c.code == iso1responseCodeType_OK ? 0 : ERR_V2G_EVSE_REFUSED);
        // The adapter is asked exactly once for a valid signature and not at all for a refused
        // one.
        EXPECT_EQ(m_gun.authorizationCalls, c.code == iso1responseCodeType_OK ? 1 : 0);
    }
}

TEST_F(PlugAndCharge, OngoingContractIsNotLimitedByTheCustomerTimer) {
    iso1PaymentDetailsResType details{};
    ASSERT_EQ(Details("leaf", "leaf", true, &details), 0);
    auto doc = Request(details.GenChallenge.bytes, "leaf.key");
    m_gun.m_emProcess = kEVSEProcessingType_Ongoing;
    iso1AuthorizationResType res{};
    IsoAuthContext ctx = Ctx();
    bool asked = false;
    // The callback would report that the time is up if it were asked. With a contract nobody has
    // to act at the station, so the answer must stay Ongoing without asking it.
    EXPECT_EQ(BuildAuthorizationRes(ctx, *doc, res, [&] { asked = true; return true; }), 0);
    EXPECT_EQ(res.EVSEProcessing, iso1EVSEProcessingType_Ongoing);
    EXPECT_FALSE(asked);
    // An unknown next state means that none has been chosen: the session stays here and the
    // vehicle repeats its request.
    EXPECT_EQ(ctx.next, EM_SECC_STATE_UNKNOWN);
}

// ---- external identification --------------------------------------------------------------------

class ExternalAuthorization : public IsoAuthTest {};

TEST_F(ExternalAuthorization, WaitingForCustomerLimitedTo54s) {
    station::ManualClock clock(1000);
    // Set before the state is created, so that its timers run on the manual clock from the start.
    m_session.SetClock(clock);
    m_session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    m_gun.m_emProcess = kEVSEProcessingType_Ongoing;
    StateAuthorization state(&m_session);
    iso1EXIDocument req{};
    init_iso1EXIDocument(&req);
    req.V2G_Message_isUsed = 1;
    req.V2G_Message.Body.AuthorizationReq_isUsed = 1;
    struct Step {
        int64_t advanceMs;
        int wantResult;
        iso1responseCodeType wantCode;
        iso1EVSEProcessingType wantProcessing;
    };
    // The advances add up to 0, 30000, 54000 and 54001 ms since the first request, which starts
    // the wait. Exactly 54 s is still within the limit; one more millisecond ends it with FAILED
    // and Finished.
    const Step steps[] = {
        {0, 0, iso1responseCodeType_OK, iso1EVSEProcessingType_Ongoing_WaitingForCustomerInteraction},
        {30000, 0, iso1responseCodeType_OK, iso1EVSEProcessingType_Ongoing_WaitingForCustomerInteraction},
        {24000, 0, iso1responseCodeType_OK, iso1EVSEProcessingType_Ongoing_WaitingForCustomerInteraction},
        {1, ERR_V2G_AUTHORIZATION_TIMEOUT, iso1responseCodeType_FAILED, iso1EVSEProcessingType_Finished},
    };
    int i = 0;
    // One state object serves all steps, because the start of the wait is remembered between
    // requests. Only the response is new in each round.
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        clock.AdvanceMs(s.advanceMs);
        iso1EXIDocument res{};
        init_iso1EXIDocument(&res);
        init_iso1AuthorizationResType(&res.V2G_Message.Body.AuthorizationRes);
        EXPECT_EQ(state.Analyze(&req, &res), s.wantResult);
        EXPECT_EQ(res.V2G_Message.Body.AuthorizationRes.ResponseCode, s.wantCode);
        EXPECT_EQ(res.V2G_Message.Body.AuthorizationRes.EVSEProcessing, s.wantProcessing);
        EXPECT_EQ(state.NextState(), EM_SECC_STATE_UNKNOWN);
        // The request carries no Id, so the adapter must see an empty one.
        EXPECT_EQ(m_gun.idSeen, "");
    }
}

TEST_F(ExternalAuthorization, FinishedMovesOnAndRefusalEnds) {
    m_session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    iso1EXIDocument req{};
    init_iso1EXIDocument(&req);
    // Neither signature nor challenge is set, and the request is still accepted: both are demanded
    // only for a contract.
    req.V2G_Message.Body.AuthorizationReq_isUsed = 1;
    iso1AuthorizationResType res{};
    IsoAuthContext ctx = Ctx();
    EXPECT_EQ(BuildAuthorizationRes(ctx, req, res, [] { return false; }), 0);
    EXPECT_EQ(res.EVSEProcessing, iso1EVSEProcessingType_Finished);
    EXPECT_EQ(ctx.next, EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY);
    m_gun.authorizationCode = kResponseCodeType_FAILED;
    // A new context is needed because ctx.next already names the following state; the refusal has
    // to leave its own at unknown.
    IsoAuthContext refused = Ctx();
    EXPECT_EQ(BuildAuthorizationRes(refused, req, res, [] { return false; }), ERR_V2G_EVSE_REFUSED);
    EXPECT_EQ(res.ResponseCode, iso1responseCodeType_FAILED);
    EXPECT_EQ(refused.next, EM_SECC_STATE_UNKNOWN);
}

}  // namespace
