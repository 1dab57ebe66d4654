// Session operations of the DIN states.
#include "state/DinSessionOps.h"

#include <algorithm>
#include <cstring>

#include "EVSE.h"
#include "config.h"
#include "debug_log.h"
#include "secc_main.h"
#include "state/ChargeStateCommon.h"

namespace din {
namespace {

// Gun 0 stands in the log prefix while no adapter is attached.
int GunOf(const SeccSession* s) {
    return s->m_pEVSE != nullptr ? s->m_pEVSE->m_gunID : 0;
}

}  // namespace

void SetEVCC_ID(SeccSession* s, const unsigned char* bytes, int length) {
    std::memset(s->m_evccID, 0, sizeof(s->m_evccID));
    // The field was cleared first, so a 6-byte ID is followed by zeros and nothing of a previous
    // vehicle remains. The minimum is taken as int: a negative length stays negative and is
    // stopped by the n > 0 test instead of becoming a huge size.
    const int n = std::min<int>(length, sizeof(s->m_evccID));
    if (bytes != nullptr && n > 0) std::memcpy(s->m_evccID, bytes, static_cast<size_t>(n));
    DBG_OUT(DBG_INFO, "S %d:EVCC_ID :", GunOf(s));
    DBG_HEX(DBG_INFO, s->m_evccID, sizeof(s->m_evccID));
    DBG_OUT_RAW(DBG_INFO, "\n");
}

int SetPaymentOption(SeccSession* s, EM_PAYMENT_TYPE option) {
    // Each refusal returns before the assignment at the end, so the session keeps its previous
    // option.
    if (s->m_emSessionStatus.load() == EM_SESSION_RESUMED && option != s->m_emPaymentOption) {
        return ERR_V2G_PAYMENT_REJECTED;
    }
    const SeccConfigs* cfg = g_pSeccConfigs;
    if (option == EM_PAYMENT_CONTRACT) {
        // Without a configuration no option is offered. The configuration is tested before TLS, so
        // Contract that is both switched off and unsecured is answered as rejected.
        if (cfg == nullptr || !cfg->m_bContract_Support) return ERR_V2G_PAYMENT_REJECTED;
        if (!s->IsSecureConnection()) return ERR_V2G_PAYMENT_NOT_SECURE;
    } else if (option == EM_PAYMENT_EXTERNAL) {
        if (cfg == nullptr || !cfg->m_bEIM_Support) return ERR_V2G_PAYMENT_REJECTED;
    } else {
        return ERR_V2G_PAYMENT_REJECTED;
    }
    s->m_emPaymentOption = option;
    return 0;
}

bool SetEnergyTransferMode(SeccSession* s, EnergyTransferModeType mode) {
    return charge::SetEnergyTransferMode(*s, mode);
}

void UpdateEvStatus(SeccSession* s, bool ready, DC_EVErrorCodeType error, int soc) {
    // Compared before the fields are overwritten; afterwards the error code and ready flag would
    // always look unchanged.
    const bool changed = error != s->m_emEvStatusErrorCode || ready != s->m_bEvStatusReady.load() ||
                         soc != s->m_nEvStatusSoc;
    s->m_emEvStatusErrorCode = error;
    s->m_bEvStatusReady = ready;
    // A SoC outside 0..100 is no percentage: the previous one stays.
    if (soc >= 0 && soc <= 100) s->m_nEvStatusSoc = soc;
    // Logged with every status that carries an error, whether or not it changed.
    if (error != kDC_EVErrorCodeType_NO_ERROR) {
        DBG_OUT(DBG_CRIT, "EVErrorCodeType = %d\n", static_cast<int>(error));
    }
    if (changed) {
        DBG_OUT(DBG_INFO, "S %d:EvStatus Ready %s ErrCode %d SSOC %d\n", GunOf(s),
                ready ? "true" : "false", static_cast<int>(error), soc);
    }
}

// Targets, schedule choice and profile check are the same in both protocols.
void SetEvRequireOutput(SeccSession* s, double voltage, double current) {
    charge::SetEvRequireOutput(*s, voltage, current);
}

bool SelectSAScheduleTupleID(SeccSession* s, int id) { return charge::SelectSAScheduleTupleID(*s, id); }

bool MatchChargeProfile(SeccSession* s) { return charge::MatchChargeProfile(*s); }

}  // namespace din
