/*
 * Answers through BuildCertificateUpdateRes, which gets the session, EVSE and configuration in one
 * context and leaves the next state there for Analyze to take over.
 */
#include "state/StateCertificateUpdate.h"

#include "config/config.h"
#include "secc_main.h"

int StateCertificateUpdate::Analyze(const iso1EXIDocument* /*request*/, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildCertificateUpdateRes(ctx, response->V2G_Message.Body.CertificateUpdateRes);
    m_emNextState = ctx.next;
    return result;
}
