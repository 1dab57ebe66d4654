// PaymentServiceSelectionReq: the payment option and the selected services.
#pragma once

#include "state/IsoAuthCommon.h"
#include "state/SeccState.h"

// Stores the option when it may be used: ERR_V2G_PAYMENT_REJECTED when it is not enabled (for
// Contract also: no V2G root configured) or a resumed session changes it, ERR_V2G_PAYMENT_NOT_SECURE
// for Contract without TLS; 0 otherwise.
int SelectPaymentOption(IsoAuthContext& ctx, EM_PAYMENT_TYPE option);

// 0 (next = Authorization for ExternalPayment, CertificateInstallation for Contract), or the
// refusal's code.
int BuildPaymentServiceSelectionRes(IsoAuthContext& ctx, const iso1PaymentServiceSelectionReqType& req,
                                    iso1PaymentServiceSelectionResType& res);

class StatePaymentServiceSelection : public SeccState {
public:
    using SeccState::SeccState;
    int Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) override;
};
