// Plug-and-Charge material of the test EV: the contract chain and the XML signature of a signed
// request as ISO 15118-2 makes it (DigestValue: SHA-256 over the signed element encoded alone as an
// EXI fragment of the message schema; SignatureValue: ECDSA P-256 with SHA-256 over SignedInfo
// encoded alone as an EXI fragment of the xmldsig schema, r||s, 32 bytes each).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exi_codec.hpp"

namespace testev {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct ContractMaterial {
    std::vector<uint8_t> leafDer;
    std::vector<std::vector<uint8_t>> subDer;
    std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

// Reads PEM files; 0 or kEvErrConfig with `error` set.
int LoadContract(const std::string& certFile, const std::vector<std::string>& subFiles,
                 const std::string& keyFile, ContractMaterial* out, std::string* error);

// Signs the element of `fragment` (exactly one element used) whose Id is `id`: fills `signature`
// (SignedInfo with one Reference "#id", SignatureValue). 0 or kEvErrSign / kEvErrEncode.
int SignFragment(const iso1EXIFragment& fragment, const std::string& id, EVP_PKEY* key,
                 iso1SignatureType* signature, std::string* error);

// SignedInfo encoded as an EXI fragment of the xmldsig schema: the bytes that SignatureValue
// signs. Empty when it cannot be encoded.
std::vector<uint8_t> SignedInfoBytes(const iso1SignedInfoType& info);

// SHA-256 of the EXI fragment of one element; empty when it cannot be encoded.
std::vector<uint8_t> FragmentDigest(const iso1EXIFragment& fragment);

}  // namespace testev
