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

// XML signature check: the Reference whose URI is "#" + `id` must carry SHA-256 of the EXI
// fragment `element` as DigestValue, and SignatureValue (r||s) must verify with the key of
// `cert` over SHA-256 of the EXI fragment of SignedInfo.
SignCheckResult CheckSignedElement(const iso1EXIFragment& element, const std::string& id,
                                   const iso1SignatureType* signature, const PLC_Certificate& cert);

// SHA-256 of the EXI fragment; false when it cannot be encoded.
bool FragmentSha256(const iso1EXIFragment& fragment, uint8_t digest[32]);
