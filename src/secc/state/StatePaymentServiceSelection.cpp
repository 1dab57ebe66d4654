/*
 * Checks and stores the vehicle's choice of payment and services, then picks the state that
 * follows. BuildPaymentServiceSelectionRes settles the payment option first, then the service
 * list, and asks the EVSE adapter only when both hold. The option is stored in the session before
 * the services are looked at, so it stays there when they are refused.
 */
#include "state/StatePaymentServiceSelection.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "secc_main.h"

int SelectPaymentOption(IsoAuthContext& ctx, EM_PAYMENT_TYPE option) {
    // ISO 15118-2 also needs a V2G root to check the contract chain against (Contract is not
    // offered without one); the DIN states never take Contract.
    const bool checkable = option != EM_PAYMENT_CONTRACT || ContractPossible(ctx.config, true);
    // Passing true above leaves the TLS question to SetPaymentOption, which reports it with a code
    // of its own.
    return ctx.session.SetPaymentOption(option, &ctx.config, checkable);
}

int BuildPaymentServiceSelectionRes(IsoAuthContext& ctx, const iso1PaymentServiceSelectionReqType& req,
                                    iso1PaymentServiceSelectionResType& res) {
    const auto option = static_cast<EM_PAYMENT_TYPE>(req.SelectedPaymentOption);
    const int selected = SelectPaymentOption(ctx, option);
    if (selected != 0) {
        res.ResponseCode = iso1responseCodeType_FAILED_PaymentSelectionInvalid;
        return selected;
    }
    const auto& list = req.SelectedServiceList.SelectedService;
    // Service 1 must be in the list, at any position. This runs before the lookup below, so a list
    // with only an unknown service 7 is answered with NoChargeServiceSelected, while 1 and 7
    // together give ServiceSelectionInvalid.
    bool charging = false;
    for (uint16_t i = 0; i < list.arrayLen; ++i) {
        if (list.array[i].ServiceID == 1) charging = true;
    }
    if (!charging) {
        res.ResponseCode = iso1responseCodeType_FAILED_NoChargeServiceSelected;
        return ERR_V2G_NO_CHARGE_SERVICE;
    }
    for (uint16_t i = 0; i < list.arrayLen; ++i) {
        if (ctx.config.GetServiceByID(list.array[i].ServiceID) == nullptr) {
            res.ResponseCode = iso1responseCodeType_FAILED_ServiceSelectionInvalid;
            return ERR_V2G_SERVICE_ID_INVALID;
        }
    }
    const int code = ctx.evse.EventStatePaymentServiceSelection(option);
    res.ResponseCode = static_cast<iso1responseCodeType>(code);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    // Contract goes by way of the certificate state, while external payment has no contract to
    // present and goes straight to Authorization.
    ctx.next = option == EM_PAYMENT_EXTERNAL ? EM_SECC_STATE_AUTHORIZATION
                                             : EM_SECC_STATE_CERTIFICATE_INSTALLATION;
    return 0;
}

int StatePaymentServiceSelection::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildPaymentServiceSelectionRes(
        ctx, request->V2G_Message.Body.PaymentServiceSelectionReq,
        response->V2G_Message.Body.PaymentServiceSelectionRes);
    m_emNextState = ctx.next;
    return result;
}
