// DIN ContractAuthentication: external identification, repeated while the EVSE is Ongoing.
#include "dinState/DinStateAuthorization.h"

#include "EVSE/EVSE.h"

int DinStateAuthorization::Analyze(const dinEXIDocument* /*request*/, dinEXIDocument* response) {
    dinContractAuthenticationResType& r = response->V2G_Message.Body.ContractAuthenticationRes;
    const int code = m_pEVSE->EventAuthorizationReq(nullptr, nullptr);
    r.ResponseCode = DinCode(code);
    const EVSEProcessingType process = m_pEVSE->m_emProcess.load();
    // DIN knows Finished and Ongoing only; waiting for the customer is Ongoing there.
    r.EVSEProcessing = process == kEVSEProcessingType_Finished ? dinEVSEProcessingType_Finished
                                                               : dinEVSEProcessingType_Ongoing;
    if (code != 0) return ERR_V2G_EVSE_REFUSED;
    if (process == kEVSEProcessingType_Finished) m_emNextState = EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY;
    return 0;
}
