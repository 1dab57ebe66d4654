// Certificates of Plug and Charge (ISO 15118-2): the contract certificate chain that the vehicle
// sends in PaymentDetailsReq, and the ECDSA check of the signatures of AuthorizationReq and
// MeteringReceiptReq. Certificates are held as Base64 text of their DER encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The V2G root certificate (PEM), trust anchor of PLC_Certificate::Verify; below the station root.
constexpr const char* kV2GRootCertificateFile = "/ubi/conf/secc/PKI-1_CRT_V2G_ROOT_VALID.pem";

// A flat copy of a chain, sized as the EXI codec carries it.
struct CertificatesChainType {
    static constexpr size_t kCertChars = 800;
    char cert[kCertChars];
    char subCaCert[4][kCertChars];
    int subCaCertCount;
};

class PLC_Certificate {
public:
    static constexpr int kMaxSubCA = 4;

    void Clear();
    bool SetID(const char* text);
    // The Base64 text of the DER certificate.
    bool Set(const char* text);
    // Appends a sub-CA certificate (Base64 DER) when fewer than 4 are held.
    bool AddSubCA(const char* text);
    // Each text cut to 799 characters and a NUL.
    CertificatesChainType GetCertChain() const;

    // ECDSA check of `signature` (r then s, each half of slen, big-endian) over `digest` (already
    // the SHA-256 digest; it is not hashed again) with the held certificate's EC public key.
    bool VerifySign(const uint8_t* digest, size_t dlen, const uint8_t* signature, size_t slen) const;

    // Checks the held certificate against the V2G root certificate file, with the held sub-CAs as
    // intermediates and the validity periods: 1 verified, -1 verification failed, 0 when the check
    // could not be set up (root file, parse, allocation). The argument is not used.
    int Verify(const char* text = nullptr) const;

    std::string m_pCertID;
    std::string m_pCert;
    std::string m_pSubCA[kMaxSubCA];
    int m_nChainCount = 0;
};

// The certificate set that certificate installation and update deal with.
class PLC_CertificateManage {
public:
    static constexpr int kMaxRootCertIDs = 20;

    // Frees the ID, the OEM provisioning certificate, the eMAID, the encrypted private key, the
    // Diffie-Hellman public key and the root certificate IDs (not the two chains).
    void Clear();
    bool SetID(const char* text);
    bool SetOEMProvisioningCert(const char* text);
    bool AddRootCertificateID(const char* text);
    bool RequestInstallNewCert() { return false; }

    std::string m_pID;
    std::string m_pOEM_ProvCert;
    std::string m_pRootCertIDs[kMaxRootCertIDs];
    int m_nRootCertIDsCount = 0;
    PLC_Certificate m_SAProvCertChain;
    PLC_Certificate m_ContractSignatureCertChain;
    std::string m_pEMAID;
    std::string m_pEncryptedPrivateKey;
    std::string m_pDiffieHellmanPublickey;
};
