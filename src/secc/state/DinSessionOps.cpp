// Session operations of the DIN states.
#include "state/DinSessionOps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "EVSE.h"
#include "config.h"
#include "debug_log.h"
#include "secc_main.h"

namespace din {
namespace {

int GunOf(const SeccSession* s) {
    return s->m_pEVSE != nullptr ? s->m_pEVSE->m_gunID : 0;
}

}  // namespace

void SetEVCC_ID(SeccSession* s, const unsigned char* bytes, int length) {
    std::memset(s->m_evccID, 0, sizeof(s->m_evccID));
    const int n = std::min<int>(length, sizeof(s->m_evccID));
    if (bytes != nullptr && n > 0) std::memcpy(s->m_evccID, bytes, static_cast<size_t>(n));
    DBG_OUT(DBG_INFO, "S %d:EVCC_ID :", GunOf(s));
    DBG_HEX(DBG_INFO, s->m_evccID, sizeof(s->m_evccID));
    DBG_OUT_RAW(DBG_INFO, "\n");
}

int SetPaymentOption(SeccSession* s, EM_PAYMENT_TYPE option) {
    if (s->m_emSessionStatus.load() == EM_SESSION_RESUMED && option != s->m_emPaymentOption) {
        return ERR_V2G_PAYMENT_REJECTED;
    }
    const SeccConfigs* cfg = g_pSeccConfigs;
    if (option == EM_PAYMENT_CONTRACT) {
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
    if (g_pSeccConfigs == nullptr || !g_pSeccConfigs->CheckTransferModeSupport(mode)) return false;
    s->m_eEnergyTransferMode = mode;
    return true;
}

void UpdateEvStatus(SeccSession* s, bool ready, DC_EVErrorCodeType error, int soc) {
    const bool changed = error != s->m_emEvStatusErrorCode || ready != s->m_bEvStatusReady.load() ||
                         soc != s->m_nEvStatusSoc;
    s->m_emEvStatusErrorCode = error;
    s->m_bEvStatusReady = ready;
    // A SoC outside 0..100 is no percentage: the previous one stays.
    if (soc >= 0 && soc <= 100) s->m_nEvStatusSoc = soc;
    if (error != kDC_EVErrorCodeType_NO_ERROR) {
        DBG_OUT(DBG_CRIT, "EVErrorCodeType = %d\n", static_cast<int>(error));
    }
    if (changed) {
        DBG_OUT(DBG_INFO, "S %d:EvStatus Ready %s ErrCode %d SSOC %d\n", GunOf(s),
                ready ? "true" : "false", static_cast<int>(error), soc);
    }
}

void SetEvRequireOutput(SeccSession* s, double voltage, double current) {
    if (std::fabs(voltage - s->m_fEVTargetVoltage) > 0.001 ||
        std::fabs(current - s->m_fEVTargetCurrent) > 0.001) {
        DBG_OUT(DBG_NOTICE, "S %d:Request output. %10.3f => %10.3fV %10.3f => %10.3fA\n", GunOf(s),
                s->m_fEVTargetVoltage, voltage, s->m_fEVTargetCurrent, current);
        const EvseInterface* e = s->m_pEVSE;
        if (e != nullptr && (voltage > e->m_fMaximumVoltageLimit.load() ||
                             current > e->m_fMaximumCurrentLimit.load())) {
            DBG_OUT(DBG_WARNIG,
                    "S %d:Request output overload. \n\t EVSE: %10.3f V %10.3f A\n\t EVCC  %10.3f V "
                    "%10.3f\n",
                    GunOf(s), e->m_fMaximumVoltageLimit.load(), e->m_fMaximumCurrentLimit.load(),
                    voltage, current);
        }
    }
    s->m_fEVTargetVoltage = voltage;
    s->m_fEVTargetCurrent = current;
}

bool SelectSAScheduleTupleID(SeccSession* s, int id) {
    if (s->m_pEVSE == nullptr || s->m_pEVSE->m_SaScheduleList.GetSaScheduleByID(id) == nullptr) {
        return false;
    }
    s->m_nSAScheduleTupleID = id;
    DBG_OUT(DBG_INFO, "S %d:SAScheduleTupleID => %d\n", GunOf(s), id);
    return true;
}

bool MatchChargeProfile(SeccSession* s) {
    if (s->m_pEVSE == nullptr) return false;
    const SaSchedule* sch = s->m_pEVSE->m_SaScheduleList.GetSaScheduleByID(s->m_nSAScheduleTupleID);
    if (sch == nullptr) return false;
    const int gun = GunOf(s);
    DBG_OUT(DBG_INFO, "S %d:MatchProfile  sch_id %d\n", gun, s->m_nSAScheduleTupleID);
    size_t j = 0;
    long end = -1;
    float lastMax = 0;
    for (const ProfileEntryType& p : s->m_ChargingProfile.m_entryVect) {
        while (p.start > end) {
            if (j >= sch->m_scheduleVect.size()) {
                DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 1\n", gun);
                return false;
            }
            const PMaxScheduleEntry_T& e = sch->m_scheduleVect[j++];
            end += e.relativeTimes;
            lastMax = e.powerMax;
            if (e.powerMax < p.max_power) {
                DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 2\n", gun);
                return false;
            }
        }
        if (p.max_power > lastMax) {
            DBG_OUT(DBG_ERR, "S %d:MatchProfile  False 3\n", gun);
            return false;
        }
    }
    DBG_OUT(DBG_INFO, "S %d:MatchProfile  OK\n", gun);
    return true;
}

}  // namespace din
