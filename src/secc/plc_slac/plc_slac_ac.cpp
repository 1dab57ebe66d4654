// PLCSlacAC: the SLAC controller of AC chargers (basic charging may already run before or
// without high-level communication), and the factory of the guns' controllers.
#include "slac_log.h"
#include "plc_slac/slac_thread.h"

namespace {

constexpr int kMaxSlacRetry = 3;

}  // namespace

PLCSlacAC::~PLCSlacAC() { TerminateObserveThread(); }

const char* PLCSlacAC::FrameLogFormat() const { return "C %d:%s.%s mmvtype=%04x len=%d state=%d\n"; }

int PLCSlacAC::ACDuty() {
    if (m_pEVSE != nullptr && m_pEVSE->BasicChargingRuns()) return m_pEVSE->BasicChargingDuty();
    return 5;
}

void PLCSlacAC::OnWaitEVTimeout() {
    m_nSlacErrCode = ERR_SLAC_NO_EV;
    m_emSlacStep = kSlacFailed;
    PLC_LOG(DBG_CRIT, "C %d:CM_SLAC_PARM_REQ Timout\n ", Gun());
}

void PLCSlacAC::OnWaitParamTimeout() {
    if (m_pEVSE == nullptr || !m_pEVSE->StationIsAC()) {
        PLCSlac::OnWaitParamTimeout();
        return;
    }
    if (m_pEVSE != nullptr && m_pEVSE->BasicChargingRuns()) {
        // Basic charging goes on; a vehicle that starts SLAC later is still answered.
        PLC_LOG(DBG_ALWAYS, "C %d:Stay BC ChargeMode...\n", Gun());
        Restart();
        return;
    }
    if (++m_nSlacRetry < kMaxSlacRetry) {
        PLC_LOG(DBG_CRIT, "C %d:AC Charger Retry %d.\n", Gun(), m_nSlacRetry.load());
        Restart();
        m_emSlacStep = kSlacResetEF;
        return;
    }
    m_nSlacErrCode = ERR_SLAC_MATCH_TIMEOUT;
    m_emSlacStep = kSlacFailed;
    PLC_LOG(DBG_CRIT, "C %d:SLAC_PARM.REQ Timeout.\n", Gun());
}

void PLCSlacAC::OnWaitLinkTimeout() {
    m_emSlacStep = kSlacLinkFailed;
    PLC_LOG(DBG_CRIT, "C %d:Link detected timeout.\n", Gun());
}

void PLCSlacAC::OnSdpTimeout() {
    m_emSlacStep = kSlacLinkFailed;
    PLC_LOG(DBG_CRIT, "C %d:After SLAC, SDP Reqest Timeout.\n", Gun());
}

SlacController* CreateSlacController(SlacGun* gun, const char* ifname, bool ac) {
    if (ac) return new PLCSlacAC(gun, ifname);
    return new PLCSlac(gun, ifname);
}
