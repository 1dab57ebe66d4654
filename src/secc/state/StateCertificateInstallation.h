// CertificateInstallationReq and CertificateUpdateReq. The station provisions no contract
// certificates: after the adapter has seen the request, the vehicle is told
// FAILED_NoCertificateAvailable (or the adapter's own refusal) in a complete answer, and the
// session ends, instead of leaving the request unanswered.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// Fills the mandatory elements of a refusing answer so that it encodes.
void FillCertificateRefusal(iso1CertificateChainType& saChain, iso1CertificateChainType& contractChain,
                            iso1ContractSignatureEncryptedPrivateKeyType& key,
                            iso1DiffieHellmanPublickeyType& dh, iso1EMAIDType& emaid);

// The refusal after EventCertificateInstallationReq, which is called with the raw EXI body of the
// request. Returns ERR_V2G_SESSION_TERMINATE (answer, then end).
int BuildCertificateInstallationRes(IsoAuthContext& ctx, iso1CertificateInstallationResType& res);

class StateCertificateInstallation : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
