// The process globals of secc (declared in secc_main.h): the EVSE lock, the adapter pointer, the
// configuration, and the station-wide decisions taken under the lock.
#include "secc_main.h"

#include "EVSE/EVSE.h"
#include "plc_slac/gun_arbiter.h"
#include "session/session_manage.h"

volatile pid_t main_pid = 0;
std::mutex m_muteEVSE;
EvseInterface* s_pGunImp = nullptr;
SeccConfigs* g_pSeccConfigs = nullptr;

EvseInterface* LookupEVSE(const uint8_t* mac) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
    return LookupGun(&s_pGunImp, 1, mac,
                     [](EvseInterface* evse, const uint8_t* m) { return evse->IsMatchedMac(m); });
}

bool SLAC_Arbitrate(EvseInterface* asking, EM_SLAC_ARBIT_EVENT_T event) {
    std::lock_guard<std::mutex> lock(m_muteEVSE);
    return ArbitrateGun(&s_pGunImp, 1, asking, event, [](EvseInterface* evse) {
        return evse->m_pSlac != nullptr && evse->m_pSlac->IsBusy();
    });
}

namespace {
class StationGunLookup : public GunLookup {
public:
    EvseInterface* LookupEVSE(const uint8_t* mac) override { return ::LookupEVSE(mac); }
};
}  // namespace

GunLookup& StationGuns() {
    static StationGunLookup guns;
    return guns;
}

TransportLinks StationLinks() {
    TransportLinks links;
    links.guns = &StationGuns();
    links.clients = &g_sessionManage;
    return links;
}
