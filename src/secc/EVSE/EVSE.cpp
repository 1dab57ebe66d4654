// EvseInterface: adapter turn, CP debounce, plug events, SLAC result, session gate, forced stops.
// The request events and the serial hand-over are in EVSE_events.cpp.
#include "EVSE/EVSE.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "debug_log.h"
#include "EVSE/driver.h"
#include "secc_main.h"

namespace {

// CP self-test of Initialize: how long the vehicle side needs to follow the PWM change.
constexpr int kSelfTestStateFSettleMs = 1000;
constexpr int kSelfTestStateABSettleMs = 50;
constexpr float kSelfTestStateFMaxV = 2.0f;
constexpr float kSelfTestStateABMinV = 7.5f;
constexpr float kSelfTestStateABMaxV = 13.5f;

// A new CP state takes effect when the reading stayed in its band for this many readings after
// the first one (the fourth consecutive reading, about 4 ms at 1 ms turns).
constexpr int kCpDebounceRepeats = 2;

bool KeepsPwmOnStop(int reason) {
    // A V2GTP header error ends the session but says nothing about the vehicle's charging state:
    // the duty stays as it is.
    return reason == ERR_V2G_V2GTP_VERSION || reason == ERR_V2G_PAYLOAD_TYPE ||
           reason == ERR_V2G_V2GTP_LENGTH;
}

}  // namespace

const char* CPStateName(int state) {
    switch (state) {
        case kCPVol_0V: return "State E/F";
        case kCPVol_3V: return "State D";
        case kCPVol_6V: return "State C";
        case kCPVol_9V: return "State B";
        case kCPVol_12V: return "State A";
        default: return "State unknown";
    }
}

const char* PlugOperName(int oper) {
    switch (oper) {
        case kPlugOut: return "Out";
        case kPlugIn: return "In";
        case kPlugCharging: return "Charging";
        case kPlugEIM: return "EIM";
        default: return "unknown";
    }
}

int CpBandOfVoltage(float v) {
    // IEC 61851-1 bands, bounds included; the gaps between them belong to no state.
    if (v >= 11.0f) return kCPVol_12V;
    if (v >= 8.0f && v <= 10.0f) return kCPVol_9V;
    if (v >= 5.0f && v <= 7.0f) return kCPVol_6V;
    if (v >= 2.0f && v <= 4.0f) return kCPVol_3V;
    if (v <= 1.0f) return kCPVol_0V;
    return kCpBandGap;
}

EvseInterface::EvseInterface(int gun)
    : m_gunID(gun),
      m_slacFactory(CreateSlacController),
      m_pClock(&station::MonoClock::Instance()),
      m_cpErrorStop(station::MonoClock::Instance()) {}

EvseInterface::~EvseInterface() {
    TerminateObserveThread();
    if (m_evseFD >= 0) {
        close(m_evseFD);
        m_evseFD = -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) m_pSession->ForceTerminateSession(0);
    }
    // The session unregisters itself on its next turn; wait with the lock released.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_muteSession);
            if (m_pSession == nullptr) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pSlac.reset();
}

bool EvseInterface::IsACStation() const {
    return g_pSeccConfigs != nullptr && !g_pSeccConfigs->m_bDCSupport;
}

SeccSession* EvseInterface::RegisteredSession() {
    std::lock_guard<std::mutex> lock(m_muteSession);
    return m_pSession;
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
        case kCPVol_3V: EventPlug(kPlugCharging); break;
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

float EvseInterface::CpHwVoltage() {
    const float previous = m_fCpVol.load();
    const float v = get_cp_line_voltage(m_gunID);
    m_fCpVol = v;
    const int band = CpBandOfVoltage(v);
    if (band == kCpBandGap) {
        // Between two bands (a slope of a transition, or noise): the reading counts for no state
        // and leaves the debounce as it is, so the next readings in a band go on counting.
        DBG_OUT(DBG_NOTICE, "E %d:CP Voltage Changed %f => %f\n", m_gunID, previous, v);
        return v;
    }
    if (band != m_emCPCandidate) {
        DBG_OUT(DBG_NOTICE, "E %d:CP Voltage Changed %10.3f => %10.3f\n", m_gunID, previous, v);
        m_emCPCandidate = static_cast<CP_STATUS_T>(band);
        m_nCPRepeat = 0;
        return v;
    }
    // The count saturates: a CP that stays in one band for weeks must not wrap it around.
    if (m_nCPRepeat < INT_MAX) ++m_nCPRepeat;
    if (band != m_emCPStatus.load() && m_nCPRepeat > kCpDebounceRepeats) {
        m_emCPStatus = static_cast<CP_STATUS_T>(band);
    }
    return v;
}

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
        const int step = slac != nullptr ? slac->State() : kSlacStepIdle;
        if (slac != nullptr && step == kSlacStepIdle && old == kPlugIn && operType == kPlugCharging) {
            slac->Resume();  // reloads a network key kept for a paused session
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
        if (MayStartSlac()) {
            DBG_OUT(DBG_NOTICE, "E %d:Plug in.\n", m_gunID);
            LaunchSlac(kSlacStart);
        }
    } else if (operType == kPlugCharging && old == kPlugOut) {
        if (MayStartSlac()) {
            LaunchSlac(kSlacStart);
            DBG_OUT(DBG_NOTICE, "E %d:Plug in . State A => State C\n", m_gunID);
        }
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

bool EvseInterface::MayStartSlac() {
    if (!m_bSLACEnabled.load()) {
        DBG_OUT(DBG_CRIT, "E %d:SLAC is disabled.\n", m_gunID);
        return false;
    }
    if (IsDataConnectionExists()) {
        DBG_OUT(DBG_CRIT, "E %d:Data connection is exists...\n", m_gunID);
        return false;
    }
    return true;
}

void EvseInterface::LaunchSlac(SLAC_TYPE_T type) {
    if (m_pSlac != nullptr) m_pSlac->Launch(type);
}

void EvseInterface::OnPlugOut() {
    // A pending CP-error stop is overtaken: the plug-out stops charging itself.
    m_cpErrorStop.Stop();
    StopChargProcess(ERR_PLUG_OUT);
    {
        // The whole MAC goes: a new vehicle must be matched by SLAC before it may connect.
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
    bool evReady = false;
    EM_SECC_STATE_T state = EM_SECC_STATE_UNKNOWN;
    {
        std::lock_guard<std::mutex> slacLock(m_muteSlac);
        std::lock_guard<std::mutex> sessionLock(m_muteSession);
        if (m_pSession != nullptr) {
            connected = true;
            evReady = m_pSession->m_bEvStatusReady.load();
            state = m_pSession->GetState();
        }
    }
    if (connected) {
        // The vehicle opens its S2 switch at these points of a normal session.
        if (!evReady || state == EM_SECC_STATE_WELDING_DETECTION ||
            state == EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY) {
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

void EvseInterface::CheckPendingCpErrorStop() {
    if (!m_cpErrorStop.Expired()) return;
    m_cpErrorStop.Stop();
    StopChargProcess(ERR_CP_ERROR_CHARGING);
}

// ---- Initialize and the SLAC result --------------------------------------------------------

int EvseInterface::Initialize() {
    SetEVSE_ID(g_pSeccConfigs != nullptr ? g_pSeccConfigs->m_EVSE_ID.c_str() : "");
    const char* ifname = g_pSeccConfigs != nullptr ? g_pSeccConfigs->m_devname.c_str() : "";
    m_pSlac.reset(m_slacFactory ? m_slacFactory(this, ifname, IsACStation()) : nullptr);
    if (m_pSlac != nullptr) {
        m_pSlac->Initialize();
        m_pSlac->CreateObserveThread(kSlacThreadIntervalUs);
    } else {
        DBG_OUT(DBG_NOTICE, "E %d:No SLAC controller, plug-in starts no SLAC.\n", m_gunID);
    }

    // CP self-test, only logged: State F at 0 % duty, then State A or B at 100 %. The samples also
    // feed the debounce.
    ChgPwmDuty(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSelfTestStateFSettleMs));
    float v = CpHwVoltage();
    if (v > kSelfTestStateFMaxV) DBG_OUT(DBG_CRIT, "E %d:State F voltage = %f\n", m_gunID, v);
    ChgPwmDuty(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSelfTestStateABSettleMs));
    v = CpHwVoltage();
    if (v < kSelfTestStateABMinV || v > kSelfTestStateABMaxV) {
        DBG_OUT(DBG_CRIT, "E %d:State A/B voltage = %f\n", m_gunID, v);
    }
    DBG_OUT(DBG_ALWAYS, "E %d:Initialize... OK\n", m_gunID);
    return 0;
}

int EvseInterface::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    if (result == kSLACStateMatched) Emergency(false);
    static const unsigned char kNoMac[6] = {};
    const unsigned char* m = mac != nullptr ? mac : kNoMac;
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    std::lock_guard<std::mutex> sessionLock(m_muteSession);
    DBG_OUT(DBG_NOTICE, "E %d: SLAC: %s Attenuation %d  Mac: %02x-%02x-%02x-%02x-%02x-%02x\n",
            m_gunID, result == kSLACStateMatched ? "Success" : "Failure", attenuation, m[0], m[1],
            m[2], m[3], m[4], m[5]);
    std::memcpy(m_usEVCCMac, m, sizeof(m_usEVCCMac));
    return 0;
}

bool EvseInterface::IsMatchedMac(const unsigned char* mac) {
    if (mac == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_muteSession);
    return std::memcmp(mac, m_usEVCCMac, sizeof(m_usEVCCMac)) == 0;
}

int EvseInterface::SetEVSE_ID(const char* id) {
    std::snprintf(m_evseID, sizeof(m_evseID), "%s", id != nullptr ? id : "");
    DBG_OUT(DBG_DEBUG, "E %d:ID = %s\n", m_gunID, m_evseID);
    return 1;
}

// ---- session gate ------------------------------------------------------------------------------

EvseInterface* EvseInterface::RegisterSession(SeccSession* session) {
    if (!DBG_ASSERT(session != nullptr)) return nullptr;
    std::lock_guard<std::mutex> lock(m_muteSession);
    if (m_pSession != nullptr) {
        const unsigned char* r = m_pSession->m_usRemoteMAC;
        DBG_OUT(DBG_CRIT, "E %d:Have been register by %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID,
                r[0], r[1], r[2], r[3], r[4], r[5]);
        return nullptr;
    }
    const unsigned char* m = m_usEVCCMac;
    if (std::memcmp(session->m_usRemoteMAC, m_usEVCCMac, sizeof(m_usEVCCMac)) != 0) {
        DBG_OUT(DBG_CRIT, "E %d:Failure! Only allow %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID, m[0],
                m[1], m[2], m[3], m[4], m[5]);
        return nullptr;
    }
    m_pSession = session;
    DBG_OUT(DBG_INFO, "E %d:Register OK.   MAC %02x:%02x:%02x:%02x:%02x:%02x\n", m_gunID, m[0], m[1],
            m[2], m[3], m[4], m[5]);
    return this;
}

int EvseInterface::UnRegisterSession(SeccSession* session) {
    int errCode = 0;
    EM_SESSION_STATUS_T status = EM_SESSION_ACTIVE;
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (session == nullptr || session != m_pSession) return 0;
        errCode = session->m_nErrCode;
        status = session->m_emSessionStatus.load();
        const unsigned char* r = session->m_usRemoteMAC;
        DBG_OUT(DBG_INFO,
                "E %d:unRegister session. MAC %02x:%02x:%02x:%02x:%02x:%02x ErrCode %d SessionStatus %d\n",
                m_gunID, r[0], r[1], r[2], r[3], r[4], r[5], errCode, static_cast<int>(status));
        m_pSession = nullptr;
    }
    if (errCode == 0 || m_pSlac == nullptr) return 0;
    if (status == EM_SESSION_PAUSED) {
        m_pSlac->HangUp();  // keep NID and NMK for the resumption
        m_pSlac->Disconnect();
    } else if (status != EM_SESSION_HANDED_OVER) {
        m_pSlac->Disconnect();
    }
    return 0;
}

bool EvseInterface::IsDataConnectionExists() {
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    std::lock_guard<std::mutex> sessionLock(m_muteSession);
    return m_pSession != nullptr;
}

// ---- forced stop and switches ----------------------------------------------------------------

void EvseInterface::StopChargProcess(int reason) {
    DBG_OUT(DBG_NOTICE, "E %d:Force stop charging. Reason %d\n", m_gunID, reason);
    EnableHLC(false);
    Emergency(true);
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) m_pSession->ForceTerminateSession(reason);
    }
    if (!KeepsPwmOnStop(reason)) ChgPwmDuty(100);
    if (IsACStation()) {
        DBG_OUT(DBG_NOTICE, "E %d:BC Charger mode\xEF\xBC\x8C Disable AC output\n", m_gunID);
        ACChargeOutput(false);
    }
    m_bEIMDone = false;
}

int EvseInterface::TimeoutAction(int code) {
    DBG_OUT(DBG_ERR, "E %d:Response time out. errCode = %d\n", m_gunID, code);
    StopChargProcess(code);
    return 0;
}

int EvseInterface::EventHandshake() {
    {
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) {
            DBG_OUT(DBG_NOTICE, "E %d:Handshake protocol %d, Major:%d, Minjor:%d,Result: %d\n",
                    m_gunID, static_cast<int>(m_pSession->m_emPotocol),
                    static_cast<int>(m_pSession->m_versionNumberMajor),
                    static_cast<int>(m_pSession->m_versionNumberMinor),
                    static_cast<int>(m_pSession->m_handResult));
        }
    }
    EnableHLC(false);  // no further SDP request is answered
    return 0;
}

int EvseInterface::EnableHLC(bool on) {
    if (m_bHLCEnabled.exchange(on) != on) {
        DBG_OUT(DBG_NOTICE, "E %d:HLC  %s\n", m_gunID, on ? "enabled" : "disabled");
    }
    return 0;
}

int EvseInterface::EnableSLAC(bool on) {
    if (m_bSLACEnabled.exchange(on) != on) {
        DBG_OUT(DBG_NOTICE, "E %d:SLAC %s\n", m_gunID, on ? "enabled" : "disabled");
    }
    return 0;
}

int EvseInterface::ChgPwmDuty(int percent) {
    DBG_OUT(DBG_INFO, "E %d:PWM_Duty %d => %d \n", m_gunID, m_nPwmDuty.load(), percent);
    const int result = pwm_set_width(m_gunID, percent);
    m_nPwmDuty = percent;
    return result;
}

int EvseInterface::Emergency(bool on) {
    DBG_OUT(DBG_INFO, "E %d:Emergency %d \n", m_gunID, on ? 1 : 0);
    return EmergencyOut(on);
}
