// CertificateUpdateReq: answered like CertificateInstallationReq (StateCertificateInstallation.h).
#pragma once

#include "state/StateCertificateInstallation.h"

class StateCertificateUpdate : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
