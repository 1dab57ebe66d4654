#include "hpavkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

constexpr size_t kDigestLen = 32;  // SHA-256

// PBKDF1 with SHA-256: T1 = H(P || S), Ti = H(Ti-1), `rounds` hashes in all.
// OpenSSL fails here only when it cannot allocate a digest context; the key is then all zero,
// which no modem accepts as a station key, rather than uninitialised memory.
void Pbkdf1Sha256(const uint8_t* secret, size_t secretLen, const uint8_t* salt, size_t saltLen,
                  unsigned rounds, uint8_t digest[kDigestLen]) {
    std::memset(digest, 0, kDigestLen);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return;
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, secret, secretLen) == 1 &&
              (saltLen == 0 || EVP_DigestUpdate(ctx, salt, saltLen) == 1) &&
              EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    for (unsigned i = 1; ok && i < rounds; ++i) {
        ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
             EVP_DigestUpdate(ctx, digest, kDigestLen) == 1 &&
             EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) std::memset(digest, 0, kDigestLen);
}

}  // namespace

void HPAVKeyNMK(uint8_t nmk[kHPAVKeyNMKLen], const char* password) {
    static const uint8_t kNMKSalt[8] = {0x08, 0x85, 0x6D, 0xAF, 0x7C, 0xF5, 0x81, 0x86};
    uint8_t digest[kDigestLen];
    const char* text = password != nullptr ? password : "";
    Pbkdf1Sha256(reinterpret_cast<const uint8_t*>(text), std::strlen(text), kNMKSalt,
                 sizeof kNMKSalt, 1000, digest);
    std::memcpy(nmk, digest, kHPAVKeyNMKLen);
    OPENSSL_cleanse(digest, sizeof digest);
}

void HPAVKeyNID(uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen], unsigned level) {
    uint8_t digest[kDigestLen];
    Pbkdf1Sha256(nmk, kHPAVKeyNMKLen, nullptr, 0, 5, digest);
    // The NID is 54 bits: 52 bits of the digest, then the two-bit security level.
    digest[kHPAVKeyNIDLen - 1] =
        static_cast<uint8_t>((digest[kHPAVKeyNIDLen - 1] >> 4) | ((level & 0x03) << 4));
    std::memcpy(nid, digest, kHPAVKeyNIDLen);
    OPENSSL_cleanse(digest, sizeof digest);
}
