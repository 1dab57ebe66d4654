// DIN ContractAuthentication: external identification, repeated while the EVSE is Ongoing.
#include "dinState/DinStateAuthorization.h"

#include "EVSE/EVSE.h"

EM_SECC_STATE_T BuildDinContractAuthenticationRes(EVSEProcessingType processing, dinresponseCodeType code,
                                                  dinContractAuthenticationResType& res) {
    res.ResponseCode = code;
    // DIN knows Finished and Ongoing only; waiting for the customer is Ongoing there.
    const bool finished = processing == kEVSEProcessingType_Finished;
    res.EVSEProcessing = finished ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing;
    return code == dinresponseCodeType_OK && finished ? EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY
                                                      : EM_SECC_STATE_UNKNOWN;
}

int DinStateAuthorization::Analyze(const dinEXIDocument* /*request*/, dinEXIDocument* response) {
    const int code = m_pEVSE->EventAuthorizationReq(nullptr, nullptr);
    m_emNextState = BuildDinContractAuthenticationRes(m_pEVSE->m_emProcess.load(), DinCode(code),
                                                      response->V2G_Message.Body.ContractAuthenticationRes);
    return code != 0 ? ERR_V2G_EVSE_REFUSED : 0;
}
