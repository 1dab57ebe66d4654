// EvseInterface: construction, Initialize and the SLAC result, forced stops and switches, status,
// limits and meter. The CP monitor (turn, debounce, plug events) is in cp_monitor.cpp, the session
// gate in session_gate.cpp, the request events in request_events.cpp and the serial reply
// hand-over in reply_handover.cpp.
#include "EVSE/EVSE.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "JxUtils.h"
#include "debug_log.h"
#include "EVSE/driver.h"

namespace {

// CP self-test of Initialize: how long the vehicle side needs to follow the PWM change.
constexpr int kSelfTestStateFSettleMs = 1000;
constexpr int kSelfTestStateABSettleMs = 50;
constexpr float kSelfTestStateFMaxV = 2.0f;
// The window spans both allowed states with 1.5 V to spare: State B at 9 V less 1.5 gives 7.5 V,
// State A at 12 V plus 1.5 gives 13.5 V.
constexpr float kSelfTestStateABMinV = 7.5f;
constexpr float kSelfTestStateABMaxV = 13.5f;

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

EvseInterface::EvseInterface(int gun)
    : m_gunID(gun),
      m_slacFactory(CreateSlacController),
      m_pClock(&station::MonoClock::Instance()),
      m_cpErrorStop(station::MonoClock::Instance()) {}

EvseInterface::~EvseInterface() {
    // The adapter's own thread has to end first, because its turns read the link that is closed
    // next.
    TerminateObserveThread();
    if (m_evseFD >= 0) {
        close(m_evseFD);
        m_evseFD = -1;
    }
    {
        // This only asks the session to end, so the lock is held just long enough to keep the
        // pointer valid.
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) m_pSession->ForceTerminateSession(0);
    }
    // The session unregisters itself on its next turn; wait with the lock released.
    for (;;) {
        {
            // The wait has no time limit: it ends only when the session has cleared m_pSession
            // through UnRegisterSession, which needs this same lock. Running the destructor on the
            // session's own thread would therefore never finish.
            std::lock_guard<std::mutex> lock(m_muteSession);
            if (m_pSession == nullptr) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The controller goes last, since a session that leaves during the wait above may still start
    // a SLAC run that was held for it.
    m_pSlac.reset();
}

// Without a configuration this is false, so a forced stop then leaves the AC output alone.
bool EvseInterface::IsACStation() const {
    return m_pConfigs != nullptr && !m_pConfigs->m_bDCSupport;
}

// ---- Initialize and the SLAC result --------------------------------------------------------

bool EvseInterface::ArbitrateSlac(EM_SLAC_ARBIT_EVENT_T event) {
    // True means refused, so a missing arbiter yields false and the request is granted.
    return m_slacArbiter ? m_slacArbiter(this, event) : false;
}

// Configuration, SLAC factory and arbiter must be set before this call. It blocks for at least
// 1050 ms because of the two settling waits, and it returns 0 even when there is no SLAC
// controller or the self-test voltages are out of range.
int EvseInterface::Initialize() {
    SetEVSE_ID(m_pConfigs != nullptr ? m_pConfigs->m_EVSE_ID.c_str() : "");
    const char* ifname = m_pConfigs != nullptr ? m_pConfigs->m_devname.c_str() : "";
    m_pSlac.reset(m_slacFactory ? m_slacFactory(this, ifname, IsACStation()) : nullptr);
    if (m_pSlac != nullptr) {
        // The controller is set up before its thread starts, so that its first turn finds it
        // ready.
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
    // Only the upper side is checked, as State F is a negative level: -12 V passes silently, while
    // 2.1 V is logged.
    if (v > kSelfTestStateFMaxV) DBG_OUT(DBG_CRIT, "E %d:State F voltage = %f\n", m_gunID, v);
    // This duty also stays in force after Initialize: a steady pilot level without PWM.
    ChgPwmDuty(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSelfTestStateABSettleMs));
    v = CpHwVoltage();
    // 9 V and 12 V pass. A vehicle already in State C, at about 6 V, falls below 7.5 V and is
    // logged, but start-up goes on.
    if (v < kSelfTestStateABMinV || v > kSelfTestStateABMaxV) {
        DBG_OUT(DBG_CRIT, "E %d:State A/B voltage = %f\n", m_gunID, v);
    }
    DBG_OUT(DBG_ALWAYS, "E %d:Initialize... OK\n", m_gunID);
    return 0;
}

int EvseInterface::EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) {
    // A match lifts the emergency output that StopChargProcess sets; a failed run leaves it as it
    // is. It is done before the locks are taken, so the output call runs under neither of them.
    if (result == kSLACStateMatched) Emergency(false);
    static const unsigned char kNoMac[6] = {};
    const unsigned char* m = mac != nullptr ? mac : kNoMac;
    // Both locks are taken in the fixed order, m_muteSlac first; reversing them could deadlock
    // with a session's release.
    std::lock_guard<std::mutex> slacLock(m_muteSlac);
    std::lock_guard<std::mutex> sessionLock(m_muteSession);
    DBG_OUT(DBG_NOTICE, "E %d: SLAC: %s Attenuation %d  Mac: %02x-%02x-%02x-%02x-%02x-%02x\n",
            m_gunID, result == kSLACStateMatched ? "Success" : "Failure", attenuation, m[0], m[1],
            m[2], m[3], m[4], m[5]);
    // The address is stored for a failure too, so an earlier match does not outlive a later run. A
    // null mac stores six zero bytes. The session gate compares vehicles against this field, hence
    // the write under m_muteSession.
    std::memcpy(m_usEVCCMac, m, sizeof(m_usEVCCMac));
    return 0;
}

int EvseInterface::SetEVSE_ID(const char* id) {
    // An ID longer than 36 characters is cut to fit the 37-byte buffer with its terminator, and
    // null becomes an empty ID.
    std::snprintf(m_evseID, sizeof(m_evseID), "%s", id != nullptr ? id : "");
    DBG_OUT(DBG_DEBUG, "E %d:ID = %s\n", m_gunID, m_evseID);
    return 1;
}

// ---- forced stop and switches ----------------------------------------------------------------

void EvseInterface::StopChargProcess(int reason) {
    DBG_OUT(DBG_NOTICE, "E %d:Force stop charging. Reason %d\n", m_gunID, reason);
    // HLC goes off first, so that no new vehicle is answered while the running session is being
    // ended.
    EnableHLC(false);
    Emergency(true);
    {
        // The lock covers only the session call; the PWM and AC output calls below run without it.
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) m_pSession->ForceTerminateSession(reason);
    }
    // After ERR_V2G_PAYLOAD_TYPE a duty of 5 % stays at 5 %; for other reasons, such as a reply
    // timeout, it goes to 100 %, which offers the vehicle no current.
    if (!KeepsPwmOnStop(reason)) ChgPwmDuty(100);
    if (IsACStation()) {
        DBG_OUT(DBG_NOTICE, "E %d:BC Charger mode\xEF\xBC\x8C Disable AC output\n", m_gunID);
        ACChargeOutput(false);
    }
    // From here BasicChargingRuns tells the SLAC controller that no basic charging is active.
    m_bEIMDone = false;
}

int EvseInterface::TimeoutAction(int code) {
    DBG_OUT(DBG_ERR, "E %d:Response time out. errCode = %d\n", m_gunID, code);
    StopChargProcess(code);
    return 0;
}

int EvseInterface::EventHandshake() {
    {
        // The lock keeps the session registered while its values are copied and logged.
        std::lock_guard<std::mutex> lock(m_muteSession);
        if (m_pSession != nullptr) {
            const EvRequestValues v = m_pSession->RequestValues();
            DBG_OUT(DBG_NOTICE, "E %d:Handshake protocol %d, Major:%d, Minjor:%d,Result: %d\n",
                    m_gunID, static_cast<int>(v.protocol), static_cast<int>(v.versionMajor),
                    static_cast<int>(v.versionMinor), static_cast<int>(v.handResult));
        }
    }
    EnableHLC(false);  // no further SDP request is answered
    return 0;
}

int EvseInterface::EnableHLC(bool on) {
    // The exchange sets the flag and returns its old value in one step, so repeated calls with the
    // same value log nothing, even from several threads.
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
    // The field holds the duty last requested, whatever pwm_set_width returned; callers learn the
    // result from the return value.
    m_nPwmDuty = percent;
    return result;
}

int EvseInterface::Emergency(bool on) {
    DBG_OUT(DBG_INFO, "E %d:Emergency %d \n", m_gunID, on ? 1 : 0);
    return EmergencyOut(on);
}

// ---- status, limits and meter ----------------------------------------------------------------

int EvseInterface::MeterReading(MeterInfo_T* out) {
    if (!DBG_ASSERT(out != nullptr)) return 0;
    {
        // The record is copied whole under the lock that guards it; the log below reads the
        // caller's copy, so the lock is not held while logging.
        std::lock_guard<std::mutex> lock(m_muteMsg);
        *out = m_meterInfo;
    }
    DBG_OUT(DBG_NOTICE, "E %d:MeterReading: %d\n", m_gunID,
            static_cast<int>(static_cast<uint32_t>(out->meterReading)));
    return 1;
}

void EvseInterface::SetNotification(EVSENotificationType notification, int delay) {
    m_emNotification = notification;
    // The delay is narrowed to 16 bits, so callers must keep it between -32768 and 32767.
    m_nNotificationDelay = static_cast<int16_t>(delay);
}

int EvseInterface::GetACPwmLimit() {
    // IEC 61851-1: duty = I / 0.6 A from 6 A to 51 A, I / 2.5 A + 64 from 51 A to 80 A; 5 % asks
    // for digital communication, also for a limit of 6.0 A and below.
    const double current = m_fMaximumCurrentLimit.load();
    // A limit above 80 A is not clamped to the top of the table: the answer is 5 %, which states
    // no current by itself.
    if (current > 80.0) {
        DBG_OUT(DBG_ERR, "AC current(%f) is larger than 80A. \n", current);
        return 5;
    }
    // Truncation rounds the offered current down: 63 A gives 25 + 64 = 89 %, which stands for 62.5
    // A. At 80 A the result is 96 %.
    if (current > 51.0) return static_cast<int>(current / 2.5) + 64;
    // 16 A gives 26.67, cut to 26 %, which stands for 15.6 A. Exactly 51 A still belongs to this
    // branch.
    if (current > 6.0) return static_cast<int>(current / 0.6);
    return 5;
}

int EvseInterface::CumulativeChargingTime() { return jx_uptimer_elapse(m_nChargeStartTime.load()); }

void EvseInterface::DumpEVSEChargeParameter() {
    // Each value is loaded on its own, so a board write during the call can show old and new
    // values in one dump.
    DBG_OUT(DBG_NOTICE,
            "E %d:EVSEChargeParameter:\n\t\t MaximumCurrentLimit %10.3f\n\t\t MaximumVoltageLimit %10.3f\n"
            "\t\t MaximumPowerLimit %10.3f\n\t\t MinimumCurrentLimit %10.3f\n\t\t MinimumVoltageLimit %10.3f\n"
            "\t\t CurrentRegulationTolenrance %10.3f\n\t\t PeakCurrentRipple %10.3f\n"
            "\t\t EnergyToBeDeliverd %10.3f\n\t\tEVSEStatus:\n\t\t\t Notification %d delay %d\n"
            "\t\t\t IsolationStatus %d\n\t\t\t StatusCode %d\n",
            m_gunID, m_fMaximumCurrentLimit.load(), m_fMaximumVoltageLimit.load(),
            m_fMaximumPowerLimit.load(), m_fMinimumCurrentLimit.load(), m_fMinimumVoltageLimit.load(),
            m_fCurrentRegulationTolerance.load(), m_fPeakCurrentRipple.load(),
            m_fEnergyToBeDelivered.load(), static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()), static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emStatusCode.load()));
}

void EvseInterface::DumpEVSEStatus() {
    DBG_OUT(DBG_NOTICE, "E %d:EVSEStatus: Notification %d Delay %d IsolationStatus %d StatusCode %d\n",
            m_gunID, static_cast<int>(m_emNotification.load()),
            static_cast<int>(m_nNotificationDelay.load()), static_cast<int>(m_emIsolationLevel.load()),
            static_cast<int>(m_emStatusCode.load()));
}
