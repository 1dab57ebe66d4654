// DinStatePaymentServiceSelection: the DIN SPEC 70121 state that answers ServicePaymentSelectionReq.
#pragma once

#include "dinState/DinSeccState.h"

class SeccConfigs;

// The answer once the adapter has accepted and the session has taken the option (`taken`: false
// for Contract, an option it refused, or one other than ExternalPayment without EIM): every
// selected service must be configured. 0 (next = ContractAuthentication), ERR_V2G_PAYMENT_REJECTED
// or ERR_V2G_SERVICE_ID_INVALID.
int BuildDinPaymentServiceSelectionRes(const SeccConfigs* cfg, const dinServicePaymentSelectionReqType& q,
                                       bool taken, dinServicePaymentSelectionResType& r, EM_SECC_STATE_T* next);

class DinStatePaymentServiceSelection : public DinSeccState {
public:
    explicit DinStatePaymentServiceSelection(SeccSession* session) : DinSeccState(session) {}
    using SeccState::Analyze;
    int Analyze(const dinEXIDocument* request, dinEXIDocument* response) override;
};
