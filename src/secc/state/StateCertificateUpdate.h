// CertificateUpdateReq: answered like CertificateInstallationReq (StateCertificateInstallation.h).
#pragma once

#include "state/StateCertificateInstallation.h"

// The refusal after EventCertificateUpdateReq, which is called with the raw EXI body of the
// request. Returns ERR_V2G_SESSION_TERMINATE (answer, then end).
int BuildCertificateUpdateRes(IsoAuthContext& ctx, iso1CertificateUpdateResType& res);

class StateCertificateUpdate : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
