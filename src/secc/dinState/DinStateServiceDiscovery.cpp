// DIN ServiceDiscovery: external payment only, the charge service with the first configured
// transfer type, and the further configured services that pass the request's filters.
#include "dinState/DinStateServiceDiscovery.h"

#include <string>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "debug_log.h"

namespace {

// Copies at most maxChars characters and stores the count in charactersLen; no terminator is
// written, so readers must rely on the length. A 40-character text with maxChars 32 is cut to its
// first 32.
template <typename Text>
void PutText(Text* target, const std::string& text, size_t maxChars) {
    const size_t n = text.size() < maxChars ? text.size() : maxChars;
    for (size_t i = 0; i < n; ++i) target->characters[i] = static_cast<exi_string_character_t>(text[i]);
    target->charactersLen = static_cast<uint16_t>(n);
}

// DIN has no DC_unique; every other mode has the same number in both enumerations.
dinEVSESupportedEnergyTransferType DinTransferType(EnergyTransferModeType mode) {
    if (mode == kEnergyTransferModeType_DC_unique) return dinEVSESupportedEnergyTransferType_DC_core;
    return static_cast<dinEVSESupportedEnergyTransferType>(mode);
}

}  // namespace

// Fills the fields that refusals need as well before the first return, and writes *next only on
// success, so a refused request leaves the caller's state as it was.
int BuildDinServiceDiscoveryRes(const SeccConfigs* cfg, const dinServiceDiscoveryReqType& q, int code,
                                dinServiceDiscoveryResType& r, EM_SECC_STATE_T* next) {
    std::string scope;
    if (q.ServiceScope_isUsed) {
        scope.assign(reinterpret_cast<const char*>(q.ServiceScope.characters), q.ServiceScope.charactersLen);
    }
    // A request without a category counts as EVCharging here, but the loop below filters by
    // category only when the request carried one.
    const EMServiceCategoryType category =
        q.ServiceCategory_isUsed ? static_cast<EMServiceCategoryType>(q.ServiceCategory)
                                 : kServiceCategoryType_EVCharging;
    r.ResponseCode = DinSeccState::DinCodeOf(code);
    // Cleared up front because both refusals return before the list is built.
    r.ServiceList_isUsed = 0;
    // Contract is never offered: DIN sessions use external identification only.
    r.PaymentOptions.PaymentOption.arrayLen = 0;
    // A refusal by the adapter gets the option even without EIM support, so its answer has a
    // non-empty payment list. The list therefore stays empty only when the code is 0 and EIM is
    // off or there is no configuration.
    if (code != 0 || (cfg != nullptr && cfg->m_bEIM_Support)) {
        r.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
        r.PaymentOptions.PaymentOption.arrayLen = 1;
    }
    dinServiceChargeType& charge = r.ChargeService;
    charge.ServiceTag.ServiceName_isUsed = 0;
    charge.ServiceTag.ServiceScope_isUsed = 0;
    charge.FreeService = 0;
    // Entry 0 of the configured list is the charge service and has its own place in the answer.
    // Without a configuration or services, ServiceID and ServiceCategory keep what the caller's
    // structure held.
    if (cfg != nullptr && cfg->m_nServiceCount > 0) {
        charge.ServiceTag.ServiceID = static_cast<uint16_t>(cfg->m_serviceList[0].m_serviceID);
        charge.ServiceTag.ServiceCategory =
            static_cast<dinserviceCategoryType>(cfg->m_serviceList[0].m_categoryType);
    }
    if (cfg != nullptr && cfg->m_nTransferModeCount > 0) {
        charge.EnergyTransferType = DinTransferType(cfg->m_EnergyTransferModeArray[0]);
    }
    // Reached only with code 0, so the OK set above is replaced by FAILED here.
    if (r.PaymentOptions.PaymentOption.arrayLen == 0) {
        // Nothing to pay with: refused, with one option in the list so that the answer encodes.
        DBG_OUT(DBG_ERR, "No payment option to offer\n");
        r.PaymentOptions.PaymentOption.array[0] = dinpaymentOptionType_ExternalPayment;
        r.PaymentOptions.PaymentOption.arrayLen = 1;
        r.ResponseCode = dinresponseCodeType_FAILED;
        return ERR_V2G_PAYMENT_REJECTED;
    }
    // Placed after the payment options and the charge service, so that the refusal carries both.
    if (code != 0) return ERR_V2G_EVSE_REFUSED;

    auto& list = r.ServiceList.Service;
    list.arrayLen = 0;
    // Starts at 1 because entry 0 already went out as the charge service. With three configured
    // services and the last one in a category that was not asked for, only entry 1 is listed and
    // arrayLen ends at 1.
    for (int i = 1; cfg != nullptr && i < cfg->m_nServiceCount; ++i) {
        const ServiceType& sv = cfg->m_serviceList[i];
        // An exact, case-sensitive comparison, made only if the request named a scope; a service
        // has to pass both filters.
        if (q.ServiceScope_isUsed && sv.m_serviceScope != scope) continue;
        if (q.ServiceCategory_isUsed && sv.m_categoryType != category) continue;
        // The answer's array has a fixed size; matching services beyond it are dropped and the
        // answer still succeeds.
        if (list.arrayLen >= dinServiceTagListType_Service_ARRAY_SIZE) break;
        dinServiceType& out = list.array[list.arrayLen++];
        out.ServiceTag.ServiceID = static_cast<uint16_t>(sv.m_serviceID);
        // The optional name, like the scope below, is marked used only when it is configured, so
        // no empty text is sent.
        out.ServiceTag.ServiceName_isUsed = !sv.m_serviceName.empty();
        if (out.ServiceTag.ServiceName_isUsed) PutText(&out.ServiceTag.ServiceName, sv.m_serviceName, 32);
        out.ServiceTag.ServiceScope_isUsed = !sv.m_serviceScope.empty();
        if (out.ServiceTag.ServiceScope_isUsed) PutText(&out.ServiceTag.ServiceScope, sv.m_serviceScope, 32);
        out.ServiceTag.ServiceCategory = static_cast<dinserviceCategoryType>(sv.m_categoryType);
        out.FreeService = 0;
    }
    // With no match the list is left out altogether, and the answer is still a success that leads
    // to ServiceDetail.
    r.ServiceList_isUsed = list.arrayLen > 0;
    *next = EM_SECC_STATE_SERVICE_DETAIL;
    return 0;
}

// Raises the adapter event first, since the answer depends on its code. Scope and category are
// derived here exactly as in BuildDinServiceDiscoveryRes; change both places together, or the
// adapter and the list would work from different filters.
int DinStateServiceDiscovery::Analyze(const dinEXIDocument* request, dinEXIDocument* response) {
    const dinServiceDiscoveryReqType& q = request->V2G_Message.Body.ServiceDiscoveryReq;
    std::string scope;
    // The request's characters come with a length, not a terminator; the string supplies the
    // terminator that c_str() hands to the event.
    if (q.ServiceScope_isUsed) {
        scope.assign(reinterpret_cast<const char*>(q.ServiceScope.characters), q.ServiceScope.charactersLen);
    }
    const EMServiceCategoryType category =
        q.ServiceCategory_isUsed ? static_cast<EMServiceCategoryType>(q.ServiceCategory)
                                 : kServiceCategoryType_EVCharging;
    const int code = m_pEVSE->EventServiceDiscovery(scope.c_str(), category);
    return BuildDinServiceDiscoveryRes(Configs(), q, code, response->V2G_Message.Body.ServiceDiscoveryRes,
                                       &m_emNextState);
}
