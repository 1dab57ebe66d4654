// The EVSE lock, the adapter pointer and the decisions taken under the lock.
#include "plc_slac/gun_arbiter.h"
#include "secc_main.h"

// The adapter module (EVSE.h, EvseInterface with IsMatchedMac and its SLAC controller m_pSlac)
// is built separately; until it is part of the build no adapter can exist, so s_pGunImp stays
// none and both functions answer as they do without an adapter.
#if __has_include("EVSE/EVSE.h")
#include "EVSE/EVSE.h"
#define SECC_HAVE_EVSE_ADAPTER 1
#else
#define SECC_HAVE_EVSE_ADAPTER 0
#endif

volatile pid_t main_pid = 0;
std::mutex m_muteEVSE;
EvseInterface* s_pGunImp = nullptr;
SeccConfigs* g_pSeccConfigs = nullptr;

EvseInterface* LookupEVSE(const uint8_t* mac) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
#if SECC_HAVE_EVSE_ADAPTER
    return LookupGun(&s_pGunImp, 1, mac,
                     [](EvseInterface* evse, const uint8_t* m) { return evse->IsMatchedMac(m); });
#else
    (void)mac;
    return nullptr;
#endif
}

bool SLAC_Arbitrate(EvseInterface* asking, EM_SLAC_ARBIT_EVENT_T event) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
#if SECC_HAVE_EVSE_ADAPTER
    return ArbitrateGun(&s_pGunImp, 1, asking, event, [](EvseInterface* evse) {
        return evse->m_pSlac != nullptr && evse->m_pSlac->IsBusy();
    });
#else
    (void)asking;
    (void)event;
    return false;
#endif
}
