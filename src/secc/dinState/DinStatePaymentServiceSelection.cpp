// DIN ServicePaymentSelection: external payment only; the selected services must be configured.
#include "dinState/DinStatePaymentServiceSelection.h"

#include "EVSE/EVSE.h"
#include "config/config.h"

// Decides on payment and services in a fixed order: the EVSE is asked first, then the session has
// to take the option, and last this function looks up each selected service in the configuration.
// The next state is written only when all of that succeeds, and the OK code set by Analyze then
// stands.
int BuildDinPaymentServiceSelectionRes(const SeccConfigs* cfg, const dinServicePaymentSelectionReqType& q,
                                       bool taken, dinServicePaymentSelectionResType& r, EM_SECC_STATE_T* next) {
    if (!taken) {
        r.ResponseCode = dinresponseCodeType_FAILED_PaymentSelectionInvalid;
        return ERR_V2G_PAYMENT_REJECTED;
    }
    const auto& list = q.SelectedServiceList.SelectedService;
    // An empty list passes. The second bound keeps a wrong length from reading past the array.
    for (uint16_t i = 0; i < list.arrayLen && i < dinSelectedServiceListType_SelectedService_ARRAY_SIZE; ++i) {
        if (cfg == nullptr || cfg->GetServiceByID(list.array[i].ServiceID) == nullptr) {
            r.ResponseCode = dinresponseCodeType_FAILED_ServiceSelectionInvalid;
            return ERR_V2G_SERVICE_ID_INVALID;
        }
    }
    *next = EM_SECC_STATE_AUTHORIZATION;
    return 0;
}

int DinStatePaymentServiceSelection::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinServicePaymentSelectionReqType& q = request->V2G_Message.Body.ServicePaymentSelectionReq;
    dinServicePaymentSelectionResType& r = response->V2G_Message.Body.ServicePaymentSelectionRes;
    const EM_PAYMENT_TYPE option = static_cast<EM_PAYMENT_TYPE>(q.SelectedPaymentOption);
    const int code = m_pEVSE->EventStatePaymentServiceSelection(option);
    r.ResponseCode = DinCode(code);
    if (code != 0) return ERR_V2G_EVSE_REFUSED;
    // Without a configuration EIM counts as unsupported. The tests below short-circuit, so an
    // option they rule out never reaches SetPaymentOption.
    const bool eim = Configs() != nullptr && Configs()->m_bEIM_Support;
    // Contract is never taken: DIN sessions use external identification only.
    const bool taken = option != EM_PAYMENT_CONTRACT && (option == EM_PAYMENT_EXTERNAL || eim) &&
                       m_pSession->SetPaymentOption(option, Configs()) == 0;
    return BuildDinPaymentServiceSelectionRes(Configs(), q, taken, r, &m_emNextState);
}
