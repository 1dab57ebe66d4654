/*
 * Decides whether a vehicle's contract certificate can be relied on and whether a request was
 * signed with its key. The chain check parses the Base64 certificates and lets OpenSSL build a
 * path to the root file, while the eMAID check compares the leaf's common name. The signature
 * check links three steps: the request's digest must equal the one in SignedInfo, SignedInfo is
 * hashed in turn, and the contract key must verify that second hash. No state is kept between
 * calls, and failures come back as result codes or false.
 */
#include "state/ContractTrust.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base64.h"
#include "debug_log.h"
#include "exi_signed_info.hpp"
#include "session/session.h"

namespace {

// Room for one signed element or SignedInfo alone: both are far below it.
constexpr size_t kFragmentBufferSize = 4096;

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
// Frees the certificates along with the stack, so whatever is pushed onto it belongs to it.
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null stands for every failure: empty text, bad Base64, bad DER or surplus bytes. Callers need
// just one test.
X509Ptr ParseBase64Der(const std::string& text) {
    if (text.empty()) return nullptr;
    size_t n = 0;
    unsigned char* der = base64_decode(text.c_str(), &n);
    if (der == nullptr) return nullptr;
    const unsigned char* p = der;
    // d2i_X509 moves p past the bytes it parsed. The separate pointer keeps der at the start of
    // the buffer for the free below and lets the end position be compared with n.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(n)));
    // Trailing bytes after the certificate are not a certificate.
    if (cert && p != der + n) cert.reset();
    std::free(der);
    return cert;
}

// For example "de-abc-c12" and "DEABCC12" both become "DEABCC12". The cast to unsigned char is
// needed because toupper is undefined for negative char values.
std::string Normalized(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '-') out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

}  // namespace

int CheckContractChain(const PLC_Certificate& cert, const std::string& rootFile) {
    X509Ptr leaf = ParseBase64Der(cert.m_pCert);
    if (!leaf) return kResponseCodeType_FAILED_CertChainError;
    std::unique_ptr<STACK_OF(X509), StackFree> subs(sk_X509_new_null());
    if (!subs) return kResponseCodeType_FAILED_CertChainError;
    // Stops at kMaxSubCA even if the count is larger, which keeps the index inside the array. With
    // a count of 0 the leaf has to be issued by a certificate of the root file directly.
    for (int i = 0; i < cert.m_nChainCount && i < PLC_Certificate::kMaxSubCA; ++i) {
        X509Ptr sub = ParseBase64Der(cert.m_pSubCA[i]);
        if (!sub) return kResponseCodeType_FAILED_CertChainError;
        if (sk_X509_push(subs.get(), sub.get()) <= 0) return kResponseCodeType_FAILED_CertChainError;
        // The stack owns the certificate only once the push has succeeded. Releasing earlier would
        // leak it on a failed push; not releasing would free it twice.
        sub.release();
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    // Only the root file goes into the trust store. The sub-CAs sent by the vehicle are handed
    // over separately as untrusted helpers, so they can complete a path but cannot end one.
    if (!store || X509_STORE_load_file(store.get(), rootFile.c_str()) != 1) {
        ERR_clear_error();
        // A root file that is absent or unreadable fails the check; it does not skip it.
        return kResponseCodeType_FAILED_CertChainError;
    }
    // Declared last and so destroyed first, while the store, the stack and the leaf that it refers
    // to still exist.
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), subs.get()) != 1) {
        ERR_clear_error();
        return kResponseCodeType_FAILED_CertChainError;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    // Read before the context goes away, since it tells a validity-period failure from the other
    // chain errors. OpenSSL's error queue belongs to the thread and is emptied so that later calls
    // do not find stale entries.
    const int error = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    if (ok && error == X509_V_OK) return kResponseCodeType_OK;
    if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID) {
        return kResponseCodeType_FAILED_CertificateExpired;
    }
    return kResponseCodeType_FAILED_CertChainError;
}

bool ContractEmaidMatches(const PLC_Certificate& cert, const std::string& emaid) {
    X509Ptr leaf = ParseBase64Der(cert.m_pCert);
    if (!leaf || emaid.empty()) return false;
    char cn[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.get()), NID_commonName, cn,
                                            sizeof cn);
    // Negative when the subject has no common name. An empty name is refused as well, so it cannot
    // match an eMAID made of hyphens alone.
    if (n <= 0) return false;
    return Normalized(std::string(cn, static_cast<size_t>(n))) == Normalized(emaid);
}

bool FragmentSha256(const iso1EXIFragment& fragment, uint8_t digest[32]) {
    std::vector<uint8_t> buffer(kFragmentBufferSize);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer.data(), buffer.size(), 0);
    if (encode_iso1ExiFragment(&stream, &fragment) != 0 || stream.pos == 0) return false;
    // Hashes just the stream.pos bytes that were written, not the whole 4096-byte buffer.
    SHA256(buffer.data(), stream.pos, digest);
    return true;
}

bool SignedInfoSha256(const iso1SignedInfoType& info, uint8_t digest[32]) {
    std::vector<uint8_t> buffer(kFragmentBufferSize);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer.data(), buffer.size(), 0);
    if (encode_iso1SignedInfoXmldsigFragment(&stream, &info) != 0 || stream.pos == 0) return false;
    SHA256(buffer.data(), stream.pos, digest);
    return true;
}

namespace {

SignCheckResult CheckSignature(const iso1EXIFragment& element, const char* name, const std::string& id,
                               const iso1SignatureType* signature, const PLC_Certificate& cert, int gun) {
    // The signed element alone, as the vehicle hashed it for the Reference.
    std::vector<uint8_t> bytes(kFragmentBufferSize);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, bytes.data(), bytes.size(), 0);
    const int encoded = encode_iso1ExiFragment(&stream, &element);
    DBG_OUT(DBG_DEBUG, "I %d:Encode %s ExiFlag. Result = %d, length = %d\n", gun, name, encoded,
            static_cast<int>(stream.pos));
    if (encoded == 0) {
        DBG_HEX(DBG_DEBUG, bytes.data(), static_cast<int>(stream.pos));
        DBG_OUT_RAW(DBG_DEBUG, "\n");
    }
    // Tested after the encoding so that the element is logged even for a request that carries no
    // signature.
    if (signature == nullptr || id.empty()) return kSignNoReference;
    // The first Reference names the signed element by its Id.
    const auto& refs = signature->SignedInfo.Reference;
    if (refs.arrayLen < 1) return kSignNoReference;
    const iso1ReferenceType& ref = refs.array[0];
    const std::string uri = "#" + id;
    // The lengths are compared first, so a longer URI with the same beginning does not pass. For
    // the Id "ID1" the URI must be the four characters "#ID1".
    if (!ref.URI_isUsed || ref.URI.charactersLen != uri.size() ||
        std::memcmp(ref.URI.characters, uri.data(), uri.size()) != 0) {
        return kSignNoReference;
    }
    if (encoded != 0 || stream.pos == 0) return kSignEncode;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), stream.pos, digest);
    // The length test keeps the comparison inside both 32-byte digests.
    if (ref.DigestValue.bytesLen != sizeof digest ||
        CRYPTO_memcmp(ref.DigestValue.bytes, digest, sizeof digest) != 0) {
        DBG_OUT(DBG_ERR, "I %d:Digest of %s does not match\n", gun, name);
        return kSignDigest;
    }
    uint8_t infoDigest[SHA256_DIGEST_LENGTH];
    // From here on the element itself is no longer needed: its digest is part of SignedInfo, so a
    // signature over SignedInfo covers the element too.
    if (!SignedInfoSha256(signature->SignedInfo, infoDigest)) return kSignEncode;
    const auto& value = signature->SignatureValue.CONTENT;
    // r and s of 32 bytes each; any other length is refused before the key is used.
    if (value.bytesLen != 64) return kSignSignature;
    return cert.VerifySign(infoDigest, sizeof infoDigest, value.bytes, value.bytesLen) ? kSignOk : kSignSignature;
}

}  // namespace

SignCheckResult CheckSignedElement(const iso1EXIFragment& element, const char* name, const std::string& id,
                                   const iso1SignatureType* signature, const PLC_Certificate& cert, int gun) {
    // The check has many exits; wrapping it gives each of them the same single log line.
    const SignCheckResult result = CheckSignature(element, name, id, signature, cert, gun);
    DBG_OUT(DBG_CRIT, "Authorization Verfy %s\n", result == kSignOk ? "OK" : "False");
    return result;
}
