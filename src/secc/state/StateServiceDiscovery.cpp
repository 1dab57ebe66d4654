/*
 * Tells the vehicle how it may pay, which energy transfer modes exist and which further services
 * are configured. BuildServiceDiscoveryRes fills the whole answer first, then informs the EVSE
 * adapter, and only then decides between success and refusal. The configuration's service list has
 * a fixed layout on which the code relies: entry 0 is the charging service and the entries after
 * it are the additional ones.
 */
#include "state/StateServiceDiscovery.h"

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"
#include "secc_main.h"

int BuildServiceDiscoveryRes(IsoAuthContext& ctx, const iso1ServiceDiscoveryReqType& req,
                             iso1ServiceDiscoveryResType& res) {
    const SeccConfigs& cfg = ctx.config;
    SeccSession& s = ctx.session;

    auto& options = res.PaymentOptionList.PaymentOption;
    options.arrayLen = 0;
    // A resumed session is offered only the option it was using, because the selection step
    // rejects a change of payment. Otherwise Contract is listed ahead of external payment, and
    // only if it is possible on this connection.
    if (s.m_emSessionStatus.load() == EM_SESSION_RESUMED) {
        options.array[options.arrayLen++] = static_cast<iso1paymentOptionType>(s.m_emPaymentOption);
    } else {
        if (ContractPossible(cfg, s.IsSecureConnection())) {
            options.array[options.arrayLen++] = iso1paymentOptionType_Contract;
        }
        if (cfg.m_bEIM_Support) options.array[options.arrayLen++] = iso1paymentOptionType_ExternalPayment;
    }

    iso1ChargeServiceType& charge = res.ChargeService;
    charge.ServiceName_isUsed = 0;
    charge.ServiceScope_isUsed = 0;
    charge.FreeService = 0;
    if (cfg.m_nServiceCount > 0) {
        charge.ServiceID = static_cast<uint16_t>(cfg.m_serviceList[0].m_serviceID);
        charge.ServiceCategory = static_cast<iso1serviceCategoryType>(cfg.m_serviceList[0].m_categoryType);
    }
    auto& modes = charge.SupportedEnergyTransferMode.EnergyTransferMode;
    modes.arrayLen = 0;
    // Modes beyond the message's capacity are dropped, in configuration order.
    for (int i = 0; i < cfg.m_nTransferModeCount &&
                    i < iso1SupportedEnergyTransferModeType_EnergyTransferMode_ARRAY_SIZE;
         ++i) {
        modes.array[modes.arrayLen++] = static_cast<iso1EnergyTransferModeType>(cfg.m_EnergyTransferModeArray[i]);
    }

    auto& list = res.ServiceList.Service;
    list.arrayLen = 0;
    const std::string scope = req.ServiceScope_isUsed ? ExiText(req.ServiceScope) : std::string();
    // Starts at 1 because entry 0 has already gone out as the charging service, which the
    // vehicle's filters therefore never hide. With three configured services and a category that
    // matches only the last, the list holds one entry.
    for (int i = 1; i < cfg.m_nServiceCount && list.arrayLen < iso1ServiceListType_Service_ARRAY_SIZE; ++i) {
        const ServiceType& svc = cfg.m_serviceList[i];
        // A filter applies only if the vehicle sent it, and with both present a service must pass
        // both. The scope has to match exactly.
        if (req.ServiceScope_isUsed && svc.m_serviceScope != scope) continue;
        if (req.ServiceCategory_isUsed &&
            static_cast<int>(svc.m_categoryType) != static_cast<int>(req.ServiceCategory)) {
            continue;
        }
        iso1ServiceType& out = list.array[list.arrayLen++];
        out.ServiceID = static_cast<uint16_t>(svc.m_serviceID);
        // Name and scope are optional in the message, so an empty text is marked as absent.
        out.ServiceName_isUsed = svc.m_serviceName.empty() ? 0 : 1;
        SetExiText(out.ServiceName, svc.m_serviceName);
        out.ServiceScope_isUsed = svc.m_serviceScope.empty() ? 0 : 1;
        SetExiText(out.ServiceScope, svc.m_serviceScope);
        out.ServiceCategory = static_cast<iso1serviceCategoryType>(svc.m_categoryType);
        out.FreeService = 0;
    }
    // The list is omitted when nothing passed the filters.
    res.ServiceList_isUsed = list.arrayLen > 0 ? 1 : 0;

    // The default category is only for the adapter's event; the list above stays unfiltered when
    // the vehicle names no category.
    const EMServiceCategoryType category =
        req.ServiceCategory_isUsed ? static_cast<EMServiceCategoryType>(req.ServiceCategory)
                                   : kServiceCategoryType_EVCharging;
    // The adapter hears of the request even when no payment option exists. In that case its code
    // is discarded and the refusal below takes precedence.
    const int code = ctx.evse.EventServiceDiscovery(scope.c_str(), category);
    if (options.arrayLen == 0) {
        // Nothing to pay with (no option configured, or only Contract where it cannot be
        // trusted): refused, with one option in the list so that the answer still encodes.
        DBG_OUT(DBG_ERR, "I %d:No payment option to offer\n", GunOf(ctx));
        options.array[options.arrayLen++] = iso1paymentOptionType_ExternalPayment;
        res.ResponseCode = iso1responseCodeType_FAILED;
        return ERR_V2G_PAYMENT_REJECTED;
    }
    res.ResponseCode = static_cast<iso1responseCodeType>(code);
    if (code != kResponseCodeType_OK) return ERR_V2G_EVSE_REFUSED;
    ctx.next = EM_SECC_STATE_SERVICE_DETAIL;
    return 0;
}

int StateServiceDiscovery::Analyze(const iso1EXIDocument* request, iso1EXIDocument* response) {
    if (g_pSeccConfigs == nullptr) return ERR_V2G_FAILED;
    IsoAuthContext ctx{*m_pSession, *m_pEVSE, *g_pSeccConfigs};
    const int result = BuildServiceDiscoveryRes(ctx, request->V2G_Message.Body.ServiceDiscoveryReq,
                                                response->V2G_Message.Body.ServiceDiscoveryRes);
    m_emNextState = ctx.next;
    return result;
}
