// Plug-and-Charge trust checks of the set-up states: the vehicle's contract chain against the
// V2G root, its eMAID, and the XML signature of a signed request as ISO 15118-2 uses it.
#pragma once

#include <string>

#include "config/certificate.h"
#include "exi_codec.hpp"

// ResponseCode for the contract chain held in `cert` (leaf and sub-CAs, Base64 DER) checked
// against the PEM root file `rootFile`, validity periods included: OK, FAILED_CertificateExpired
// (a certificate of the chain is expired or not yet valid) or FAILED_CertChainError.
int CheckContractChain(const PLC_Certificate& cert, const std::string& rootFile);

// Whether the leaf's subject common name is `emaid` (ISO 15118-2 puts the eMAID there). Hyphens
// and letter case are ignored: the eMAID is written with or without its separators.
bool ContractEmaidMatches(const PLC_Certificate& cert, const std::string& emaid);

// Results of CheckSignedElement.
enum SignCheckResult {
    kSignOk = 0,
    kSignNoReference = -1,   // no Signature, or no Reference "#" + Id
    kSignEncode = -2,        // the element or SignedInfo cannot be encoded
    kSignDigest = -3,        // the Reference's DigestValue is not the element's digest
    kSignSignature = -4,     // SignatureValue does not verify with the contract key
};

// XML signature check of a signed request as ISO 15118-2 makes it. The first Reference of
// `signature`'s SignedInfo names "#" + `id`; its DigestValue is SHA-256 of `element` (the signed
// request alone, encoded as an EXI fragment of the message schema); SignatureValue (r||s, 32
// bytes each) verifies with the key of `cert` over SHA-256 of SignedInfo encoded as an EXI
// fragment of the xmldsig schema. `name` is the element's name and `gun` the gun number for the
// log (the encoded element, then "Authorization Verfy OK" or "False").
SignCheckResult CheckSignedElement(const iso1EXIFragment& element, const char* name, const std::string& id,
                                   const iso1SignatureType* signature, const PLC_Certificate& cert, int gun);

// SHA-256 of the EXI fragment (message schema); false when it cannot be encoded.
bool FragmentSha256(const iso1EXIFragment& fragment, uint8_t digest[32]);

// SHA-256 of `info` encoded as an EXI fragment of the xmldsig schema: what SignatureValue signs.
// False when it cannot be encoded.
bool SignedInfoSha256(const iso1SignedInfoType& info, uint8_t digest[32]);
