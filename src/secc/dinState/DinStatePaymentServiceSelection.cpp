// DIN ServicePaymentSelection: external payment only; the selected services must be configured.
#include "dinState/DinStatePaymentServiceSelection.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "secc_main.h"

int DinStatePaymentServiceSelection::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinServicePaymentSelectionReqType& q = request->V2G_Message.Body.ServicePaymentSelectionReq;
    dinServicePaymentSelectionResType& r = response->V2G_Message.Body.ServicePaymentSelectionRes;
    const EM_PAYMENT_TYPE option = static_cast<EM_PAYMENT_TYPE>(q.SelectedPaymentOption);
    const int code = m_pEVSE->EventStatePaymentServiceSelection(option);
    r.ResponseCode = DinCode(code);
    if (code != 0) return ERR_V2G_EVSE_REFUSED;
    const bool eim = g_pSeccConfigs != nullptr && g_pSeccConfigs->m_bEIM_Support;
    if (option == EM_PAYMENT_CONTRACT || (option != EM_PAYMENT_EXTERNAL && !eim) ||
        m_pSession->SetPaymentOption(option, g_pSeccConfigs) != 0) {
        r.ResponseCode = dinresponseCodeType_FAILED_PaymentSelectionInvalid;
        return ERR_V2G_PAYMENT_REJECTED;
    }
    const auto& list = q.SelectedServiceList.SelectedService;
    for (uint16_t i = 0; i < list.arrayLen && i < dinSelectedServiceListType_SelectedService_ARRAY_SIZE; ++i) {
        if (g_pSeccConfigs == nullptr || g_pSeccConfigs->GetServiceByID(list.array[i].ServiceID) == nullptr) {
            r.ResponseCode = dinresponseCodeType_FAILED_ServiceSelectionInvalid;
            return ERR_V2G_SERVICE_ID_INVALID;
        }
    }
    m_emNextState = EM_SECC_STATE_AUTHORIZATION;
    return 0;
}
