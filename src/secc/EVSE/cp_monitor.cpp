// The CP monitor: CpMonitor debounces the control-pilot readings into a CP state; the adapter's
// turn (EvseInterface) takes one reading every 1 ms and turns state changes into plug events that
// drive the gun's SLAC controller.
#include "EVSE/EVSE.h"

#include <climits>
#include <cstring>

#include "config/config.h"
#include "debug_log.h"
#include "EVSE/driver.h"

namespace {

// A new CP state takes effect when the reading stayed in its band for this many readings after
// the first one (the fourth consecutive reading, about 4 ms at 1 ms turns).
constexpr int kCpDebounceRepeats = 2;

}  // namespace

// ---- CpMonitor: the reading and its debounce ---------------------------------------------------

int CpBandOfVoltage(float v) {
    // IEC 61851-1 bands, bounds included; the gaps between them belong to no state.
    if (v >= 11.0f) return kCPVol_12V;
    if (v >= 8.0f && v <= 10.0f) return kCPVol_9V;
    if (v >= 5.0f && v <= 7.0f) return kCPVol_6V;
    if (v >= 2.0f && v <= 4.0f) return kCPVol_3V;
    if (v <= 1.0f) return kCPVol_0V;
    return kCpBandGap;
}

float CpMonitor::TakeCpReading(float v, int gun) {
    const float previous = m_fCpVol.load();
    m_fCpVol = v;
    const int band = CpBandOfVoltage(v);
    if (band == kCpBandGap) {
        // Between two bands (a slope of a transition, or noise): the reading counts for no state
        // and leaves the debounce as it is, so the next readings in a band go on counting.
        DBG_OUT(DBG_NOTICE, "E %d:CP Voltage Changed %f => %f\n", gun, previous, v);
        return v;
    }
    if (band != m_emCPCandidate) {
        DBG_OUT(DBG_NOTICE, "E %d:CP Voltage Changed %10.3f => %10.3f\n", gun, previous, v);
        m_emCPCandidate = static_cast<CP_STATUS_T>(band);
        m_nCPRepeat = 0;
        return v;
    }
    // The count saturates: a CP that stays in one band for weeks must not wrap it around.
    if (m_nCPRepeat < INT_MAX) ++m_nCPRepeat;
    if (band != m_emCPStatus.load() && m_nCPRepeat > kCpDebounceRepeats) {
        {
            std::lock_guard<std::mutex> lock(m_muteCp);
            m_emCPStatus = static_cast<CP_STATUS_T>(band);
            ++m_nCPChanges;
        }
        m_cpChanged.notify_all();
    }
    return v;
}

// ---- adapter turn and CP sampling ----------------------------------------------------------

int EvseInterface::TskProc() {
    const CP_STATUS_T before = m_emCPStatus.load();
    CpHwVoltage();
    const CP_STATUS_T now = m_emCPStatus.load();
    if (now != before) OnCPStateChange(before, now);
    CheckPendingCpErrorStop();
    RecvFromEVSE();
    return 0;
}

void EvseInterface::OnCPStateChange(CP_STATUS_T before, CP_STATUS_T now) {
    DBG_OUT(DBG_NOTICE, "E %d:CP  %s => %s\n", m_gunID, CPStateName(before), CPStateName(now));
    switch (now) {
        case kCPVol_9V: EventPlug(kPlugIn); break;
        case kCPVol_12V: EventPlug(kPlugOut); break;
        case kCPVol_6V:
        case kCPVol_3V:
            CancelPendingCpErrorStop();
            EventPlug(kPlugCharging);
            break;
        case kCPVol_0V: break;
        default:
            // Not reachable with the debounce below (it only ever sets one of the five states);
            // kept so that a state outside them ends charging like a plug-out.
            EventPlug(kPlugOut);
            DBG_OUT(DBG_ERR, "E %d:CP Voltage is error %10.3f\n", m_gunID, CpVoltage());
            break;
    }
    EventCPVoltage(now);
}

float EvseInterface::CpHwVoltage() { return TakeCpReading(get_cp_line_voltage(m_gunID), m_gunID); }

int EvseInterface::EventCPVoltage(CP_STATUS_T state) {
    DBG_OUT(DBG_NOTICE, "E %d:CP status %d Voltage %10.3fV\n", m_gunID, static_cast<int>(state),
            CpVoltage());
    return 0;
}

// ---- plug events -----------------------------------------------------------------------------

int EvseInterface::EventPlug(PLUG_OPER_T operType) {
    const PLUG_OPER_T old = m_emPlugStatus.load();
    DBG_OUT(DBG_NOTICE, "E %d:Event Plug %s, old status %s \n", m_gunID, PlugOperName(operType),
            PlugOperName(old));
    if (old == operType) DBG_OUT(DBG_CRIT, "E %d:Repeat plug %s event\n", m_gunID, PlugOperName(operType));

    SlacController* slac = m_pSlac.get();
    const bool slacHoldsCp = slac != nullptr && (slac->IsBCBToggling() || slac->m_bCPReset.load());
    if (slacHoldsCp) {
        // The CP changes come from the vehicle's toggling or the controller's own E/F reset; only
        // a plug-out is real.
        if (operType != kPlugOut) {
            DBG_OUT(DBG_CRIT, "E %d:BCBToggling or Wakeup ... Ignore...\n", m_gunID);
            return 0;
        }
        slac->State();
    } else {
        if (slac != nullptr) slac->State();
        if (old == kPlugIn && operType == kPlugCharging) {
            // S2 closed with no session going on: a paused vehicle's wake-up begins (also while
            // its session is still ending; the controller holds what it cannot serve yet).
            const GunSession session = SessionNow();
            m_bClosedWhilePaused = session == GunSession::kPaused;
            if (slac != nullptr && session != GunSession::kActive) {
                slac->Resume();  // reloads a network key kept for a paused session
            }
        }
        if (operType == kPlugEIM) {
            if (IsDataConnectionExists()) {
                DBG_OUT(DBG_CRIT, "E %d:Data connection is exists...\n", m_gunID);
                return 0;
            }
            if (slac != nullptr) slac->Launch(kSlacRestart);
            if (IsACStation()) m_bEIMDone = true;
            DBG_OUT(DBG_INFO, "E %d:EIM Done!\n", m_gunID);
            return 0;
        }
    }

    m_emPlugStatus = operType;
    if (operType == kPlugOut) {
        OnPlugOut();
    } else if (operType == kPlugIn && old != kPlugCharging) {
        StartSlacOnPlugIn(old == kPlugOut, "Plug in.");
    } else if (operType == kPlugCharging && old == kPlugOut) {
        StartSlacOnPlugIn(true, "Plug in . State A => State C");
    } else if (operType == kPlugIn && old == kPlugCharging) {
        OnChargingToConnected();
    } else if (operType == kPlugCharging && old == kPlugIn) {
        if (IsACStation() && m_bEIMDone.load()) {
            DBG_OUT(DBG_NOTICE, "E %d:Basic charge mode, Enable AC Output!\n", m_gunID);
            ACChargeOutput(true);
        }
    }
    return 0;
}

EvseInterface::GunSession EvseInterface::SessionNow() {
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    std::lock_guard<std::mutex> sessionLock(m_muteSession);
    if (m_pSession == nullptr) return GunSession::kNone;
    return m_pSession->SessionStatus() == EM_SESSION_PAUSED ? GunSession::kPaused
                                                            : GunSession::kActive;
}

void EvseInterface::StartSlacOnPlugIn(bool afterPlugOut, const char* note) {
    if (!m_bSLACEnabled.load()) {
        DBG_OUT(DBG_CRIT, "E %d:SLAC is disabled.\n", m_gunID);
        return;
    }
    // Under the SLAC lock, as UnRegisterSession's release and the leave after it: the session
    // found here either is still registered (and will find the hold) or has left with its leave
    // done (which can no longer cancel the start made here).
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    bool registered = false;
    {
        std::lock_guard<std::mutex> sessionLock(m_muteSession);
        registered = m_pSession != nullptr;
    }
    if (registered) {
        DBG_OUT(DBG_CRIT, "E %d:Data connection is exists...\n", m_gunID);
        if (afterPlugOut) {
            // The unplugged vehicle's session, stopped by the plug-out, has not ended yet (a
            // plug-in within its ending, or a pilot that bounced): the vehicle now plugged in is
            // matched as soon as that session has left.
            m_bSlacStartHeld = true;
            DBG_OUT(DBG_NOTICE, "E %d:SLAC held until the session has left.\n", m_gunID);
        }
        return;
    }
    DBG_OUT(DBG_NOTICE, "E %d:%s\n", m_gunID, note);
    LaunchSlac(kSlacStart);
}

void EvseInterface::LaunchSlac(SLAC_TYPE_T type) {
    if (m_pSlac != nullptr) m_pSlac->Launch(type);
}

void EvseInterface::OnPlugOut() {
    // A pending CP-error stop is overtaken: the plug-out stops charging itself.
    m_cpErrorStop.Stop();
    StopChargProcess(ERR_PLUG_OUT);
    {
        // The whole MAC goes: a new vehicle must be matched by SLAC before it may connect. A start
        // held for an earlier plug-in goes with the vehicle it was for.
        std::lock_guard<std::mutex> slacLock(m_muteSlac);
        m_bSlacStartHeld = false;
        std::lock_guard<std::mutex> lock(m_muteSession);
        std::memset(m_usEVCCMac, 0, sizeof(m_usEVCCMac));
    }
    LaunchSlac(kSlacStop);
    if (m_pSessionRegistry != nullptr) m_pSessionRegistry->ClearPausedSession();
    DBG_OUT(DBG_NOTICE, "E %d:Plug Out.\n", m_gunID);
}

void EvseInterface::OnChargingToConnected() {
    if (!m_bSLACEnabled.load()) {
        DBG_OUT(DBG_CRIT, "E %d:SLAC is disabled.\n", m_gunID);
        return;
    }
    bool connected = false;
    bool paused = false;
    bool evReady = false;
    EM_SECC_STATE_T state = EM_SECC_STATE_UNKNOWN;
    {
        std::lock_guard<std::mutex> slacLock(m_muteSlac);
        std::lock_guard<std::mutex> sessionLock(m_muteSession);
        if (m_pSession != nullptr) {
            connected = true;
            paused = m_pSession->SessionStatus() == EM_SESSION_PAUSED;
            evReady = m_pSession->IsEvReady();
            state = m_pSession->GetState();
        }
    }
    const bool closedWhilePaused = m_bClosedWhilePaused.exchange(false);
    if (connected && paused && closedWhilePaused) {
        // B-C-B after the pause, before the paused session has let go: its wake-up. The
        // controller holds it until the session has left and the new key is in.
        DBG_OUT(DBG_INFO, "E %d:Wake up while the paused session ends. State C => State B\n",
                m_gunID);
        LaunchSlac(kSlacWakeUp);
        return;
    }
    if (connected) {
        // The vehicle opens its S2 switch at these points of a normal session: before the energy
        // transfer, and once it has asked to stop it (PowerDelivery Stop leads to WeldingDetection
        // or, for AC, straight to SessionStop; a vehicle may skip WeldingDetection and open S2 as
        // it sends SessionStop).
        if (!evReady || state == EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY) return;
        if (state == EM_SECC_STATE_WELDING_DETECTION || state == EM_SECC_STATE_SESSION_STOP) {
            DBG_OUT(DBG_NOTICE, "E %d:State C/D => State B after the energy transfer.\n", m_gunID);
            return;
        }
        DBG_OUT(DBG_ERR, "E %d:CP ERROR. State C/D=> State B when charging.\n", m_gunID);
        if (state == EM_SECC_STATE_PRE_CHARGE) {
            // During PreCharge the stop waits 1.5 s; the deadline is checked on each turn, so
            // sampling and the serial link go on meanwhile.
            if (!m_cpErrorStop.Armed()) {
                m_cpErrorStop = station::MonoDeadline(*m_pClock);
                m_cpErrorStop.Start(kCpErrorStopDelayMs);
            }
            return;
        }
        StopChargProcess(ERR_CP_ERROR_CHARGING);
        return;
    }
    if (IsACStation() && m_bEIMDone.load()) {
        StopChargProcess(ERR_WAKEUP_AFTER_EIM);
        LaunchSlac(kSlacStop);
        return;
    }
    DBG_OUT(DBG_INFO, "E %d:Wake up\xEF\xBC\x81 State C => State B \n", m_gunID);
    LaunchSlac(kSlacWakeUp);
}

void EvseInterface::CancelPendingCpErrorStop() {
    if (!m_cpErrorStop.Armed()) return;
    // The B was a short one: C or D is back within the delay.
    m_cpErrorStop.Stop();
    DBG_OUT(DBG_NOTICE, "E %d:State C/D again within %d ms: no CP error stop.\n", m_gunID,
            kCpErrorStopDelayMs);
}

void EvseInterface::CheckPendingCpErrorStop() {
    if (!m_cpErrorStop.Expired()) return;
    m_cpErrorStop.Stop();
    StopChargProcess(ERR_CP_ERROR_CHARGING);
}
