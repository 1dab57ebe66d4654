// Contract chain loading and XML signatures of the test EV.
#include "ev_sign.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "exi_signed_info.hpp"
#include "test_ev.h"

namespace testev {

namespace {

// Loads a contract certificate chain with its private key and signs EXI fragments with ECDSA over
// SHA-256. LoadContract turns PEM files into DER bytes and a key. SignFragment hashes the encoded
// fragment through FragmentDigest, places that digest in SignedInfo, encodes SignedInfo and signs
// those bytes, so the signature covers the fragment through its digest. Encoding helpers report
// failure as an empty vector, which callers must test before using the bytes.
const char kC14nExi[] = "http://www.w3.org/TR/canonical-exi/";
const char kEcdsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
const char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";

// Copies at most the field's capacity and cuts longer text. No terminator is written;
// charactersLen marks the end.
template <typename T>
void SetText(T& field, const std::string& text) {
    const size_t n = std::min(text.size(), sizeof field.characters);
    memcpy(field.characters, text.data(), n);
    field.charactersLen = static_cast<uint16_t>(n);
}

// Reads the first certificate in the file and re-encodes it as DER.
int ReadCertDer(const std::string& file, std::vector<uint8_t>* der, std::string* error) {
    FILE* f = fopen(file.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot open " + file;
        return kEvErrConfig;
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (cert == nullptr) {
        *error = "no PEM certificate in " + file;
        return kEvErrConfig;
    }
    // A null pointer makes i2d_X509 allocate the output itself, which is why OPENSSL_free must
    // release it after the copy.
    unsigned char* buf = nullptr;
    int n = i2d_X509(cert, &buf);
    X509_free(cert);
    if (n <= 0) {
        *error = "cannot encode " + file;
        return kEvErrConfig;
    }
    der->assign(buf, buf + n);
    OPENSSL_free(buf);
    return kEvOk;
}

std::vector<uint8_t> Encode(const iso1EXIFragment& fragment) {
    std::vector<uint8_t> buf(4096);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1ExiFragment(&s, &fragment) != 0) return {};
    buf.resize(s.pos);
    return buf;
}

}  // namespace

// Uses the XML signature fragment encoder, unlike Encode. The signature is computed over exactly
// these bytes, so a change to any SignedInfo field after signing invalidates it.
std::vector<uint8_t> SignedInfoBytes(const iso1SignedInfoType& info) {
    std::vector<uint8_t> buf(4096);
    exi_bitstream_t s;
    exi_bitstream_init(&s, buf.data(), buf.size(), 0);
    if (encode_iso1SignedInfoXmldsigFragment(&s, &info) != 0) return {};
    buf.resize(s.pos);
    return buf;
}

// Stops at the first file that fails, possibly leaving out partly filled. Sub-certificates keep
// the order of subFiles, and the list is cleared first so that a repeated load does not append to
// the old chain.
int LoadContract(const std::string& certFile, const std::vector<std::string>& subFiles,
                 const std::string& keyFile, ContractMaterial* out, std::string* error) {
    int rc = ReadCertDer(certFile, &out->leafDer, error);
    if (rc != kEvOk) return rc;
    out->subDer.clear();
    for (const std::string& sub : subFiles) {
        std::vector<uint8_t> der;
        rc = ReadCertDer(sub, &der, error);
        if (rc != kEvOk) return rc;
        out->subDer.push_back(der);
    }
    FILE* f = fopen(keyFile.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot open " + keyFile;
        return kEvErrConfig;
    }
    out->key.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    // This accepts any EC curve; a signature whose numbers do not fit 32 bytes is refused later,
    // in SignFragment.
    if (!out->key || EVP_PKEY_base_id(out->key.get()) != EVP_PKEY_EC) {
        *error = "no EC private key in " + keyFile;
        return kEvErrConfig;
    }
    return kEvOk;
}

std::vector<uint8_t> FragmentDigest(const iso1EXIFragment& fragment) {
    const std::vector<uint8_t> bytes = Encode(fragment);
    if (bytes.empty()) return {};
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Fills sig from scratch, so earlier contents are lost. The id must be the one carried by the
// signed element, since the reference is built from it; it is not compared with the fragment here.
// The key stays with the caller.
int SignFragment(const iso1EXIFragment& fragment, const std::string& id, EVP_PKEY* key,
                 iso1SignatureType* sig, std::string* error) {
    const std::vector<uint8_t> digest = FragmentDigest(fragment);
    if (digest.empty()) {
        *error = "signed element cannot be encoded";
        return kEvErrEncode;
    }
    // Resets the structure before any field is set; doing it later would wipe the reference and
    // digest.
    init_iso1SignatureType(sig);
    iso1SignedInfoType& si = sig->SignedInfo;
    SetText(si.CanonicalizationMethod.Algorithm, kC14nExi);
    SetText(si.SignatureMethod.Algorithm, kEcdsaSha256);
    si.Reference.arrayLen = 1;
    iso1ReferenceType& ref = si.Reference.array[0];
    ref.URI_isUsed = 1;
    SetText(ref.URI, "#" + id);  // a same-document reference names the Id behind '#'
    ref.Transforms_isUsed = 1;
    ref.Transforms.Transform.arrayLen = 1;
    SetText(ref.Transforms.Transform.array[0].Algorithm, kC14nExi);
    SetText(ref.DigestMethod.Algorithm, kSha256);
    memcpy(ref.DigestValue.bytes, digest.data(), digest.size());
    ref.DigestValue.bytesLen = static_cast<uint16_t>(digest.size());

    const std::vector<uint8_t> siBytes = SignedInfoBytes(si);
    if (siBytes.empty()) {
        *error = "SignedInfo cannot be encoded";
        return kEvErrEncode;
    }

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t derLen = 0;
    std::vector<uint8_t> der;
    // The call with a null buffer only asks for the maximum signature size.
    bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(md, nullptr, &derLen, siBytes.data(), siBytes.size()) == 1;
    if (ok) {
        der.resize(derLen);
        ok = EVP_DigestSign(md, der.data(), &derLen, siBytes.data(), siBytes.size()) == 1;
        // DER length varies with the values of r and s, so the buffer is trimmed to the length
        // actually written.
        der.resize(derLen);
    }
    EVP_MD_CTX_free(md);
    if (!ok) {
        *error = "ECDSA signing failed";
        ERR_clear_error();
        return kEvErrSign;
    }
    // XML signature carries ECDSA as r||s, each 32 bytes for P-256.
    const unsigned char* p = der.data();
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (es == nullptr) {
        *error = "ECDSA signature not DER";
        return kEvErrSign;
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(es, &r, &s);
    uint8_t* out = sig->SignatureValue.CONTENT.bytes;
    // Padding adds leading zeros, so a 31-byte r still fills 32 bytes and s starts at offset 32. A
    // number needing more than 32 bytes returns -1 and fails the test.
    const bool sized = BN_bn2binpad(r, out, 32) == 32 && BN_bn2binpad(s, out + 32, 32) == 32;
    ECDSA_SIG_free(es);
    if (!sized) {
        *error = "ECDSA signature is not P-256";
        return kEvErrSign;
    }
    sig->SignatureValue.CONTENT.bytesLen = 64;
    return kEvOk;
}

}  // namespace testev
