/*
 * Keeps certificates as Base64 text and turns them into OpenSSL objects only while a check runs.
 * The setters store text without parsing it, so a malformed certificate first shows up in
 * VerifySign or Verify, which both decode through DecodeCertificate. VerifySign needs just the
 * certificate given to Set, while Verify also uses the sub-CAs gathered by AddSubCA and the root
 * file on disk. The two checks are independent: a good signature says nothing about whether the
 * chain leads to the root.
 */
#include "config/certificate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base64.h"
#include "debug_log.h"
#include "station_path.h"

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Base64 text of a DER certificate to an X509; null when it is not Base64 or not a certificate.
X509Ptr DecodeCertificate(const std::string& base64) {
    // An entry stored from a null or empty text ends here, so callers see it as a certificate that
    // failed to decode.
    if (base64.empty()) return nullptr;
    size_t length = 0;
    unsigned char* der = base64_decode(base64.c_str(), &length);
    if (der == nullptr) return nullptr;
    // d2i_X509 advances the pointer it is given, so it gets a copy and der keeps the address that
    // free needs. The X509 holds its own data, which lets the buffer go at once.
    const unsigned char* p = der;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length));
    free(der);
    return X509Ptr(cert);
}

// Reports each failed check of the chain on standard output; every failure fails the check.
int VerifyCallback(int ok, X509_STORE_CTX* ctx) {
    if (!ok) {
        X509* cert = X509_STORE_CTX_get_current_cert(ctx);
        if (cert != nullptr) {
            char subject[256];
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            printf("%s\n", subject);
        }
        const int error = X509_STORE_CTX_get_error(ctx);
        printf("%serror %d at %d depth lookup: %s\n",
               X509_STORE_CTX_get0_parent_ctx(ctx) ? "[CRL path] " : "", error,
               X509_STORE_CTX_get_error_depth(ctx), X509_verify_cert_error_string(error));
    }
    // The value goes back unchanged because OpenSSL takes it as the verdict: returning 1 for a
    // failed check would make the chain pass.
    return ok;
}

// A null text is stored as an empty string, so the fields need no null checks later.
bool Store(std::string* field, const char* text) {
    *field = text ? text : "";
    return true;
}

}  // namespace

void PLC_Certificate::Clear() {
    m_pCertID.clear();
    m_pCert.clear();
    for (auto& sub : m_pSubCA) sub.clear();
    m_nChainCount = 0;
}

bool PLC_Certificate::SetID(const char* text) { return Store(&m_pCertID, text); }

bool PLC_Certificate::Set(const char* text) { return Store(&m_pCert, text); }

// A null or empty text still takes a slot, and Verify then returns 0 because that slot cannot be
// decoded.
bool PLC_Certificate::AddSubCA(const char* text) {
    if (m_nChainCount >= kMaxSubCA) return false;
    m_pSubCA[m_nChainCount++] = text ? text : "";
    return true;
}

CertificatesChainType PLC_Certificate::GetCertChain() const {
    // Zero initialisation leaves the slots past subCaCertCount as empty strings.
    CertificatesChainType chain{};
    snprintf(chain.cert, sizeof chain.cert, "%s", m_pCert.c_str());
    for (int i = 0; i < m_nChainCount; ++i) {
        snprintf(chain.subCaCert[i], sizeof chain.subCaCert[i], "%s", m_pSubCA[i].c_str());
    }
    chain.subCaCertCount = m_nChainCount;
    return chain;
}

bool PLC_Certificate::VerifySign(const uint8_t* digest, size_t dlen, const uint8_t* signature,
                                 size_t slen) const {
    if (m_pCert.empty()) return false;
    X509Ptr cert = DecodeCertificate(m_pCert);
    if (!cert) return false;
    EVP_PKEY* key = X509_get0_pubkey(cert.get());  // owned by the certificate
    if (key == nullptr || EVP_PKEY_base_id(key) != EVP_PKEY_EC) return false;

    bool verified = false;
    // The two halves must be equal, so an odd length is refused. With slen 64, half is 32: r is
    // bytes 0 to 31 and s is bytes 32 to 63.
    if (digest != nullptr && signature != nullptr && slen > 0 && slen % 2 == 0) {
        // ISO 15118-2 carries the signature as r || s; OpenSSL takes the DER of ECDSA-Sig-Value.
        const int half = static_cast<int>(slen / 2);
        ECDSA_SIG* sig = ECDSA_SIG_new();
        BIGNUM* r = BN_bin2bn(signature, half, nullptr);
        BIGNUM* s = BN_bin2bn(signature + half, half, nullptr);
        unsigned char* der = nullptr;
        int derLength = -1;
        // ECDSA_SIG_set0 takes over r and s only when it succeeds. Nulling them then keeps the
        // BN_free calls below from freeing them twice, while after a failure those calls release
        // them.
        if (sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1) {
            r = s = nullptr;  // owned by sig now
            // With der null, OpenSSL allocates the output buffer itself, hence the OPENSSL_free at
            // the end.
            derLength = i2d_ECDSA_SIG(sig, &der);
        }
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(sig);
        EVP_PKEY_CTX* ctx = derLength > 0 ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        // No message digest is set on the context: the digest is verified as given.
        verified = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                   EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), digest, dlen) == 1;
        EVP_PKEY_CTX_free(ctx);
        OPENSSL_free(der);
    }
    DBG_OUT(DBG_INFO, "ECDSA_verify %s!\n", verified ? "OK" : "Fault");
    return verified;
}

// The root file is loaded afresh on each call, before the held texts are decoded.
int PLC_Certificate::Verify(const char* /*text*/) const {
    const std::string rootFile = StationPath(kV2GRootCertificateFile);
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return 0;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr ||
        X509_LOOKUP_load_file(lookup, rootFile.c_str(), X509_FILETYPE_PEM) != 1) {
        DBG_OUT(DBG_CRIT, "Error loading file %s\n", rootFile.c_str());
        X509_STORE_free(store);
        return 0;
    }
    // The callback has to be on the store before X509_STORE_CTX_init, since the context takes it
    // from there.
    X509_STORE_set_verify_cb(store, VerifyCallback);

    int result = 0;
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509Ptr cert = DecodeCertificate(m_pCert);
    bool parsed = cert != nullptr && intermediates != nullptr;
    for (int i = 0; parsed && i < m_nChainCount; ++i) {
        X509Ptr sub = DecodeCertificate(m_pSubCA[i]);
        // sk_X509_push returns the new element count, or 0 on failure. In that case sub still owns
        // the certificate and frees it.
        parsed = sub != nullptr && sk_X509_push(intermediates, sub.get()) > 0;
        if (parsed) sub.release();  // owned by the stack now
    }
    X509_STORE_CTX* ctx = parsed ? X509_STORE_CTX_new() : nullptr;
    if (parsed && ctx == nullptr) {
        printf("error : X.509 store context allocation failed\n");
    } else if (parsed && X509_STORE_CTX_init(ctx, store, cert.get(), intermediates) != 1) {
        printf("error: X.509 store context initialization failed\n");
    } else if (parsed) {
        if (X509_verify_cert(ctx) == 1 && X509_STORE_CTX_get_error(ctx) == X509_V_OK) {
            printf("OK\n");
            result = 1;
        } else {
            printf("error : verification failed\n");
            result = -1;
        }
    }
    fflush(stdout);
    // The context only refers to the store, the certificate and the intermediates, so it is freed
    // before them.
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(intermediates, X509_free);
    X509_STORE_free(store);
    return result;
}

void PLC_CertificateManage::Clear() {
    m_pID.clear();
    m_pOEM_ProvCert.clear();
    m_pEMAID.clear();
    m_pEncryptedPrivateKey.clear();
    m_pDiffieHellmanPublickey.clear();
    for (auto& id : m_pRootCertIDs) id.clear();
    m_nRootCertIDsCount = 0;
}

bool PLC_CertificateManage::SetID(const char* text) { return Store(&m_pID, text); }

bool PLC_CertificateManage::SetOEMProvisioningCert(const char* text) {
    return Store(&m_pOEM_ProvCert, text);
}

bool PLC_CertificateManage::AddRootCertificateID(const char* text) {
    if (m_nRootCertIDsCount >= kMaxRootCertIDs) return false;
    m_pRootCertIDs[m_nRootCertIDsCount++] = text ? text : "";
    return true;
}
