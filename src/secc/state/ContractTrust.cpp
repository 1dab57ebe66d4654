#include "state/ContractTrust.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base64.h"
#include "session/session.h"

namespace {

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct StoreFree { void operator()(X509_STORE* s) const { X509_STORE_free(s); } };
struct CtxFree { void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); } };
struct StackFree { void operator()(STACK_OF(X509)* s) const { sk_X509_pop_free(s, X509_free); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseBase64Der(const std::string& text) {
    if (text.empty()) return nullptr;
    size_t n = 0;
    unsigned char* der = base64_decode(text.c_str(), &n);
    if (der == nullptr) return nullptr;
    const unsigned char* p = der;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(n)));
    // Trailing bytes after the certificate are not a certificate.
    if (cert && p != der + n) cert.reset();
    std::free(der);
    return cert;
}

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
    for (int i = 0; i < cert.m_nChainCount && i < PLC_Certificate::kMaxSubCA; ++i) {
        X509Ptr sub = ParseBase64Der(cert.m_pSubCA[i]);
        if (!sub) return kResponseCodeType_FAILED_CertChainError;
        if (sk_X509_push(subs.get(), sub.get()) <= 0) return kResponseCodeType_FAILED_CertChainError;
        sub.release();
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), rootFile.c_str()) != 1) {
        ERR_clear_error();
        return kResponseCodeType_FAILED_CertChainError;
    }
    std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), subs.get()) != 1) {
        ERR_clear_error();
        return kResponseCodeType_FAILED_CertChainError;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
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
    if (n <= 0) return false;
    return Normalized(std::string(cn, static_cast<size_t>(n))) == Normalized(emaid);
}

bool FragmentSha256(const iso1EXIFragment& fragment, uint8_t digest[32]) {
    std::vector<uint8_t> buffer(4096);
    exi_bitstream_t stream;
    exi_bitstream_init(&stream, buffer.data(), buffer.size(), 0);
    if (encode_iso1ExiFragment(&stream, &fragment) != 0 || stream.pos == 0) return false;
    SHA256(buffer.data(), stream.pos, digest);
    return true;
}

SignCheckResult CheckSignedElement(const iso1EXIFragment& element, const std::string& id,
                                   const iso1SignatureType* signature, const PLC_Certificate& cert) {
    if (signature == nullptr || id.empty()) return kSignNoReference;
    const std::string uri = "#" + id;
    const iso1ReferenceType* ref = nullptr;
    const auto& refs = signature->SignedInfo.Reference;
    for (uint16_t i = 0; i < refs.arrayLen; ++i) {
        const iso1ReferenceType& r = refs.array[i];
        if (r.URI_isUsed && r.URI.charactersLen == uri.size() &&
            std::memcmp(r.URI.characters, uri.data(), uri.size()) == 0) {
            ref = &r;
            break;
        }
    }
    if (ref == nullptr) return kSignNoReference;
    uint8_t digest[32];
    if (!FragmentSha256(element, digest)) return kSignEncode;
    if (ref->DigestValue.bytesLen != sizeof digest ||
        std::memcmp(ref->DigestValue.bytes, digest, sizeof digest) != 0) {
        return kSignDigest;
    }
    auto signedInfo = std::make_unique<iso1EXIFragment>();
    init_iso1EXIFragment(signedInfo.get());
    signedInfo->SignedInfo_isUsed = 1;
    signedInfo->SignedInfo = signature->SignedInfo;
    uint8_t siDigest[32];
    if (!FragmentSha256(*signedInfo, siDigest)) return kSignEncode;
    const auto& value = signature->SignatureValue.CONTENT;
    if (value.bytesLen != 64) return kSignSignature;
    return cert.VerifySign(siDigest, sizeof siDigest, value.bytes, value.bytesLen) ? kSignOk : kSignSignature;
}
