// PLCSlac: the gun's SLAC controller. Arbitration, the CP reset and hold, 5 % PWM, the vehicle
// check, one responder per vehicle MAC, the match, the own modem's link, the data connection.
#include <cstring>

#include "EVSE/EVSE.h"
#include "config/config.h"
#include "secc_main.h"
#include "slac_log.h"
#include "plc_slac/slac_thread.h"

namespace {

constexpr int64_t kHoldMs = 4000;
constexpr int64_t kWaitEVMs = 20000;
constexpr int64_t kWaitParamMs = 50000;
constexpr int64_t kWaitLinkMs = 12000;
constexpr int64_t kMatchedMs = 17000;
constexpr int64_t kWakeUpPwmMs = 2000;
constexpr int64_t kAmpMapResendMs = 100;
constexpr int64_t kACPauseMs = 2000;
constexpr int64_t kACPwmMs = 4000;
constexpr int kMaxSlacRetry = 3;
constexpr unsigned kControllerPollMs = 10;

using plc::detail::Hex;

bool StationIsAC() { return g_pSeccConfigs != nullptr && !g_pSeccConfigs->m_bDCSupport; }

}  // namespace

PLCSlac::PLCSlac(EvseInterface* evse, const char* ifname) : SlacThreadBase(evse, ifname) {}

PLCSlac::~PLCSlac() {
    TerminateObserveThread();
    std::lock_guard<std::mutex> lock(m_muteState);
    ClearSlacState();
}

int PLCSlac::Initialize() {
    uint8_t nid[kHPAVKeyNIDLen];
    uint8_t nmk[kHPAVKeyNMKLen];
    CurrentKey(nid, nmk);
    OpenAndInit(nid, nmk);
    m_channel.timeout = kControllerPollMs;
    std::memset(nmk, 0, sizeof nmk);
    // secc's start-up waits here until the modem has taken a key.
    GenerateNewNetwork();
    m_bStarted = true;
    PLC_LOG(DBG_NOTICE, "C %d:Leave network...\n", Gun());
    return 0;
}

int PLCSlac::LeaveNetwork() {
    GenerateNewNetwork();
    PLC_LOG(DBG_NOTICE, "C %d:Leave network...\n", Gun());
    return 0;
}

const char* PLCSlac::FrameLogFormat() const { return "C %d:%s.%s  mmvtype=%04x len=%d state=%d\n"; }

// ---- interface of the adapter -----------------------------------------------------------------

int PLCSlac::Launch(SLAC_TYPE_T type) {
    std::lock_guard<std::mutex> lock(m_muteState);
    PLC_LOG(DBG_INFO, "C %d:Plc slac launch! Type : %d m_nSlacRetry %d m_emSlacStep %d\n", Gun(),
            static_cast<int>(type), m_nSlacRetry.load(), m_emSlacStep.load());
    const int step = m_emSlacStep.load();
    switch (type) {
        case kSlacStart:
            if (m_nSlacRetry > 0 || step == kSlacWaitEV) return 0;
            m_emSlacStep = kSlacArbitrate;
            break;
        case kSlacWakeUp:
            if (step != kSlacIdle || m_nSlacRetry != 0) return 0;
            m_emSlacStep = kSlacWakeUpStart;
            break;
        case kSlacRestart: m_emSlacStep = kSlacResetEF; break;
        default:
            ClearSlacState();
            SendLeave();
            m_session.state = kSlacSessionUnoccupied;
            m_emSlacStep = kSlacLeave;
            if (m_pEVSE != nullptr) m_pEVSE->ChgPwmDuty(100);
            break;
    }
    {
        std::lock_guard<std::mutex> bcb(m_muteBCB);
        m_bBCBBusy = false;
    }
    m_nSlacRetry = 0;
    return 0;
}

void PLCSlac::Disconnect() {
    std::lock_guard<std::mutex> lock(m_muteState);
    ClearSlacState();
    SendLeave();
    m_session.state = kSlacSessionUnoccupied;
    m_emSlacStep = kSlacLeave;
}

void PLCSlac::SendLeave() {
    // Built in the buffer of the calling thread's sends, never in the receive buffer.
    plc::CcLeaveInd(Io(), m_sendFrame);
    PLC_LOG(DBG_DEBUG, "C %d:--> CC_LEAVE.IND\n", Gun());
}

void PLCSlac::HangUp() {
    std::lock_guard<std::mutex> lock(m_muteState);
    PLC_LOG(DBG_NOTICE, "C %d:Hang up\n", Gun());
    CurrentKey(m_savedNID, m_savedNMK);
    m_bHangUp = true;
}

int PLCSlac::Resume() {
    std::lock_guard<std::mutex> lock(m_muteState);
    if (!m_bHangUp) return 0;
    PLC_LOG(DBG_CRIT, "C %d:Resume NID:%s\n", Gun(), Hex(m_savedNID, kHPAVKeyNIDLen).c_str());
    std::memcpy(m_session.NID, m_savedNID, kHPAVKeyNIDLen);
    std::memcpy(m_session.NMK, m_savedNMK, kHPAVKeyNMKLen);
    LoadKey(m_savedNID, m_savedNMK);  // one exchange; a failed wake-up falls back to full SLAC
    m_bHangUp = false;
    return 0;
}

SLAC_RESULT_T PLCSlac::Result() {
    std::lock_guard<std::mutex> lock(m_muteState);
    return static_cast<SLAC_RESULT_T>(m_session.state);
}

const unsigned char* PLCSlac::MatchedEVMAC() { return m_session.PEV_MAC; }

bool PLCSlac::IsBusy() {
    const int step = m_emSlacStep.load();
    return step >= kSlacArbitrate && step <= kSlacFailed;
}

bool PLCSlac::IsBCBToggling() {
    std::lock_guard<std::mutex> lock(m_muteBCB);
    return m_bBCBBusy.load();
}

// ---- responders -------------------------------------------------------------------------------

SlacChild* PLCSlac::CreateSlacThread() {
    ReapEndedChildren();
    int slot = -1;
    for (int i = 0; i < kMaxChildren && slot < 0; ++i) {
        if (m_pSlacChild[i] == nullptr) slot = i;
    }
    if (slot < 0) {
        // Every slot is busy: requests from hosts that never go on must not lock the vehicle
        // out. The responder that has come least far gives way, the oldest among equals.
        int victimStep = 0;
        for (int i = 0; i < kMaxChildren; ++i) {
            SlacChild* child = m_pSlacChild[i];
            const int step = child->State();
            if (step == kSlacMatched) continue;
            if (slot < 0 || step < victimStep ||
                (step == victimStep && child->StartedMs() < m_pSlacChild[slot]->StartedMs())) {
                slot = i;
                victimStep = step;
            }
        }
        if (slot < 0) return nullptr;
        PLC_LOG(DBG_NOTICE, "C %d:All responders busy, %s gives way (step %d).\n", Gun(),
                Hex(m_pSlacChild[slot]->PEV_MAC(), kEtherAddrLen).c_str(), victimStep);
        delete m_pSlacChild[slot];  // joins its thread
        m_pSlacChild[slot] = nullptr;
    }
    m_pSlacChild[slot] = new SlacChild(this, m_pEVSE, m_szIfName.c_str());
    PLC_LOG(DBG_DEBUG, "C %d:New Slac Thread Idx = %d %x\n", Gun(), slot,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSlacChild[slot])));
    return m_pSlacChild[slot];
}

void PLCSlac::ReapEndedChildren() {
    for (SlacChild*& child : m_pSlacChild) {
        // Failed and its thread has ended (or never ran: a responder without its socket).
        if (child == nullptr || child->State() != kSlacFailed ||
            (child->HasThread() && !child->ThreadEnded())) {
            continue;
        }
        PLC_LOG(DBG_DEBUG, "C %d:Responder for %s ended, slot freed.\n", Gun(),
                Hex(child->PEV_MAC(), kEtherAddrLen).c_str());
        delete child;
        child = nullptr;
    }
}

SlacChild* PLCSlac::LookupSlacThread(const uint8_t* mac) {
    PLC_LOG(DBG_DEBUG, "C %d:Lookup SlacThread: %s \n", Gun(), Hex(mac, kEtherAddrLen).c_str());
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && std::memcmp(child->PEV_MAC(), mac, kEtherAddrLen) == 0) return child;
    }
    return nullptr;
}

SlacChild* PLCSlac::CheckSlacResult() {
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && child->State() == kSlacMatched) return child;
    }
    return nullptr;
}

void PLCSlac::ClearSlacState() {
    for (SlacChild*& child : m_pSlacChild) {
        delete child;  // joins its thread
        child = nullptr;
    }
}

bool PLCSlac::RequestBCB(const uint8_t* mac) {
    std::lock_guard<std::mutex> lock(m_muteBCB);
    if (m_bBCBBusy) {
        PLC_LOG(DBG_WARNIG, "C %d:Request BCB. Authorizated :%s\n", Gun(),
                Hex(mac, kEtherAddrLen).c_str());
        PLC_LOG(DBG_WARNIG, "C %d:BCB Busy...\n", Gun());
        return false;
    }
    PLC_LOG(DBG_DEBUG, "C %d:Ready for BCB ...\n", Gun());
    m_bBCBBusy = true;
    return true;
}

bool PLCSlac::ReleaseBCB() {
    PLC_LOG(DBG_DEBUG, "C %d:Release BCB ...\n", Gun());
    std::lock_guard<std::mutex> lock(m_muteBCB);
    m_bBCBBusy = false;
    return true;
}

void PLCSlac::HandleParamReq(int type, int level) {
    if (type != (CM_SLAC_PARAM | MMTYPE_REQ) || CheckSlacParam(m_frame, m_nFrameLen) != 0) return;
    const uint8_t* source = m_frame + kOffSource;
    PLC_LOG(level, "C %d:CM_SLAC_PARM_REQ from %s\n", Gun(), Hex(source, kEtherAddrLen).c_str());
    // A vehicle whose responder failed starts afresh with a new one.
    ReapEndedChildren();
    if (LookupSlacThread(source) != nullptr) {
        PLC_LOG(DBG_NOTICE, "C %d:Repeat CM_SLAC_PARM_REQ\n", Gun());
        return;
    }
    SlacChild* child = CreateSlacThread();
    if (child == nullptr) {
        PLC_LOG(DBG_CRIT, "C %d:No free responder for %s, request ignored.\n", Gun(),
                Hex(source, kEtherAddrLen).c_str());
        return;
    }
    // A responder without its socket fails on its own and is never started.
    if (child->Initialize() != 0) return;
    child->SlacParamCnf(m_frame, m_nFrameLen);
    child->CreateObserveThread(1000);
}

void PLCSlac::PollChildren() {
    ReapEndedChildren();
    SlacChild* matched = CheckSlacResult();
    if (matched == nullptr) return;
    m_emSlacStep = kSlacWaitLink;
    SLAC_Arbitrate(m_pEVSE, kSlacArbitRelease);
    // The responder's thread has ended or ends on its next turn; its record no longer changes.
    SlacSessionCopy(&m_session, matched->Session());
    m_session.state = kSlacSessionMatched;
    Restart();
}

// ---- the turn -----------------------------------------------------------------------------------

int PLCSlac::ReadFrames() {
    for (;;) {
        int type = 0;
        if (ReadPacket(&type) <= 0) return 0;
        if (CheckMessage(m_frame, m_nFrameLen, kMMVVendor) == (VS_PL_LNK_STATUS | MMTYPE_CNF)) {
            Check_PL_LINK_STATUS_CNF(m_frame, m_nFrameLen);
            continue;
        }
        if (type == 0) continue;
        const uint16_t t = static_cast<uint16_t>(type);
        PLC_LOG(DBG_DEBUG, FrameLogFormat(), Gun(), MMEName(t), MMEMode(t), t,
                static_cast<int>(m_nFrameLen), m_emSlacStep.load());
        if (t == (CM_SLAC_PARAM | MMTYPE_REQ)) return type;
        const bool fromPev = std::memcmp(m_frame + kOffSource, m_session.PEV_MAC, kEtherAddrLen) == 0;
        if (fromPev && (t == (CM_STA_IDENTIFY | MMTYPE_IND) || t == (CM_AMP_MAP | MMTYPE_REQ) ||
                        t == (CM_AMP_MAP | MMTYPE_CNF) || t == (CM_SLAC_MATCH | MMTYPE_REQ))) {
            return type;
        }
    }
}

int PLCSlac::TskProc() {
    LinkStatusCheck();
    const int type = ReadFrames();
    std::unique_lock<std::mutex> lock(m_muteState);
    Step(lock, type);
    return 0;
}

void PLCSlac::ReportMatched(std::unique_lock<std::mutex>& lock) {
    const int average = SlacAverageAttenuation(m_session);
    uint8_t mac[kEtherAddrLen];
    std::memcpy(mac, m_session.PEV_MAC, kEtherAddrLen);
    lock.unlock();
    if (m_pEVSE != nullptr) m_pEVSE->EventSLAC(kSLACStateMatched, average, mac);
    lock.lock();
}

void PLCSlac::OnVehicleSeen() {
    m_emSlacStep = StationIsAC() ? kSlacACPause : kSlacWaitParam;
}

void PLCSlac::OnWaitEVTimeout() {
    m_nSlacErrCode = ERR_SLAC_NO_EV;
    m_emSlacStep = kSlacFailed;
    PLC_LOG(DBG_CRIT, "C %d:CP voltage error! %f v\n ", Gun(),
            m_pEVSE != nullptr ? static_cast<double>(m_pEVSE->CpVoltage()) : 0.0);
}

void PLCSlac::OnWaitParamTimeout() {
    m_nSlacErrCode = ERR_SLAC_MATCH_TIMEOUT;
    m_emSlacStep = kSlacFailed;
    PLC_LOG(DBG_CRIT, "C %d:SLAC_PARM.REQ Timeout.\n", Gun());
}

void PLCSlac::OnWaitLinkTimeout() {
    m_nSlacErrCode = ERR_SLAC_LINK_TIMEOUT;
    m_emSlacStep = kSlacLinkFailed;
    PLC_LOG(DBG_CRIT, "C %d:Link detected timeout.\n", Gun());
}

void PLCSlac::OnSdpTimeout() {
    m_nSlacErrCode = ERR_SLAC_SDP_TIMEOUT;
    m_emSlacStep = kSlacLinkFailed;
    PLC_LOG(DBG_CRIT, "C %d:After SLAC, SDP Reqest Timeout.\n", Gun());
}

void PLCSlac::Step(std::unique_lock<std::mutex>& lock, int type) {
    EvseInterface* evse = m_pEVSE;
    const int gun = Gun();
    const bool matchReq = type == (CM_SLAC_MATCH | MMTYPE_REQ);
    switch (m_emSlacStep.load()) {
        case kSlacIdle:
            if (m_bRenewKey) RenewKey(lock);
            break;
        case kSlacArbitrate:
            if (!SLAC_Arbitrate(evse, kSlacArbitRequest)) {
                Restart();
                m_emSlacStep = kSlacHoldEF;
                PLC_LOG(DBG_ALWAYS, "C %d:SLAC Allow. Channel = %d\n", gun, gun);
            } else {
                m_bCPReset = true;
                evse->ChgPwmDuty(0);
                m_emSlacStep = kSlacDenied;
                PLC_LOG(DBG_ALWAYS, "C %d:SLAC Deny. Channel = %d\n", gun, gun);
            }
            break;
        case kSlacDenied:
            if (!SLAC_Arbitrate(evse, kSlacArbitRequest)) {
                Restart();
                m_emSlacStep = kSlacHoldEF;
                PLC_LOG(DBG_ALWAYS, "SLAC Allow. Channel = %d\n", gun);
            }
            break;
        case kSlacResetEF:
            m_bCPReset = true;
            evse->ChgPwmDuty(0);
            m_emSlacStep = kSlacHoldEF;
            Restart();
            break;
        case kSlacWakeUpStart:
            Restart();
            m_emSlacStep = kSlacWakeUpPwm;
            break;
        case kSlacWakeUpPwm:
            if (Elapsed() > kWakeUpPwmMs) {
                evse->ChgPwmDuty(5);
                m_emSlacStep = kSlacWakeUpLink;
            }
            break;
        case kSlacWakeUpLink:
            if (Elapsed() <= WakeUpLinkLimitMs()) {
                if (m_bPlcLinked) {
                    ReportMatched(lock);
                    m_emSlacStep = kSlacMatched;
                    Restart();
                }
            } else {
                PLC_LOG(DBG_CRIT, "C %d:Resume failue, retry SLAC.\n", gun);
                // The modem still holds the paused session's key: the full SLAC that follows
                // hands out the current key, so the modem must hold that one again.
                uint8_t nid[kHPAVKeyNIDLen];
                uint8_t nmk[kHPAVKeyNMKLen];
                CurrentKey(nid, nmk);
                std::memcpy(m_session.NID, nid, kHPAVKeyNIDLen);
                std::memcpy(m_session.NMK, nmk, kHPAVKeyNMKLen);
                LoadKey(nid, nmk);
                std::memset(nmk, 0, sizeof nmk);
                Restart();
                m_bCPReset = true;
                evse->ChgPwmDuty(0);
                m_emSlacStep = kSlacResetEF;
            }
            break;
        case kSlacHoldEF:
            if (Elapsed() > kHoldMs) {
                m_emSlacStep = kSlacWaitEV;
                evse->ChgPwmDuty(5);
                m_bCPReset = false;
            }
            break;
        case kSlacWaitEV:
            if (Elapsed() <= kWaitEVMs) {
                const CP_STATUS_T cp = evse->CPStatus();
                if (evse->CpPwmDuty() == 5 &&
                    (cp == kCPVol_9V || cp == kCPVol_6V || cp == kCPVol_3V)) {
                    std::memset(m_session.PEV_MAC, 0, kEtherAddrLen);
                    OnVehicleSeen();
                    ClearSlacState();
                    HandleParamReq(type, DBG_NOTICE);
                }
            } else {
                OnWaitEVTimeout();
            }
            break;
        case kSlacACPause:
            // Reached only on a station configured for AC energy. The timer still counts from
            // the start of the hold, so one turn may pass through all three steps.
            if (Elapsed() <= kACPauseMs) {
                HandleParamReq(type, DBG_CRIT);
                PollChildren();
                break;
            }
            m_emSlacStep = kSlacACPwm;
            evse->ChgPwmDuty(100);
            // fall through
        case kSlacACPwm:
            if (m_emSlacStep == kSlacACPwm) {
                if (Elapsed() <= kACPwmMs) {
                    HandleParamReq(type, DBG_CRIT);
                    PollChildren();
                    break;
                }
                m_emSlacStep = kSlacWaitParam;
                evse->ChgPwmDuty(ACDuty());
            }
            // fall through
        case kSlacWaitParam:
            if (Elapsed() <= kWaitParamMs) {
                HandleParamReq(type, DBG_CRIT);
                PollChildren();
            } else {
                OnWaitParamTimeout();
            }
            break;
        case kSlacFailed:
            lock.unlock();
            evse->EventSLAC(kSLACStateUnmatched, 0, zero_mac);
            lock.lock();
            evse->ChgPwmDuty(100);
            m_emSlacStep = kSlacIdle;
            SLAC_Arbitrate(evse, kSlacArbitRelease);
            m_bCPReset = false;
            {
                std::lock_guard<std::mutex> bcb(m_muteBCB);
                m_bBCBBusy = false;
            }
            // The tool may wait for the modem: plug events need not wait behind it.
            lock.unlock();
            RunCommand("/ubi/local/bin/open-plc/plctool", "-I", true);
            lock.lock();
            break;
        case kSlacWaitLink:
            if (Elapsed() <= kWaitLinkMs) {
                if (m_bPlcLinked) {
                    m_emSlacStep = kSlacMatched;
                    ReportMatched(lock);
                    Restart();
                }
                if (matchReq && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) SlacMatchCnf();
            } else {
                OnWaitLinkTimeout();
            }
            break;
        case kSlacMatched:
            if (Elapsed() <= kMatchedMs) {
                if (!m_bPlcLinked && m_nSlacRetry < kMaxSlacRetry) {
                    ++m_nSlacRetry;
                    PLC_LOG(DBG_CRIT, "C %d:Connection loss!  Retry %d.\n", gun, m_nSlacRetry.load());
                    Restart();
                    m_emSlacStep = kSlacResetEF;
                    break;
                }
                if (matchReq && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
                    SlacMatchCnf();
                } else if (type == (CM_AMP_MAP | MMTYPE_REQ) && CheckAMPReq(m_frame, m_nFrameLen) == 0) {
                    CMAMPCnf();
                }
                lock.unlock();
                const bool connected = evse->IsDataConnectionExists();
                lock.lock();
                // A stop or leave that came meanwhile wins over the connection.
                if (connected && m_emSlacStep == kSlacMatched) m_emSlacStep = kSlacDataConnected;
            } else {
                OnSdpTimeout();
            }
            break;
        case kSlacAmpMap:
            if (Elapsed() > kAmpMapResendMs) {
                if (++m_nRetry < 3) {
                    PLC_LOG(DBG_DEBUG, "C %d:Retry %d CM_AMP_MAP.REQ  ...\n", gun, m_nRetry);
                    plc::CMAMPReq(Io(), m_frame);
                    Restart();
                } else {
                    m_emSlacStep = kSlacMatched;
                }
            }
            if (matchReq && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
                SlacMatchCnf();
                m_emSlacStep = kSlacMatched;
            } else if (type == (CM_AMP_MAP | MMTYPE_CNF) &&
                       plc::CheckAMPCnf(Io(), m_frame, m_nFrameLen) == 0) {
                m_emSlacStep = kSlacMatched;
            }
            break;
        case kSlacDataConnected:
            if (type == (CM_AMP_MAP | MMTYPE_REQ) && CheckAMPReq(m_frame, m_nFrameLen) == 0) CMAMPCnf();
            if (!m_bPlcLinked && m_nSlacRetry < kMaxSlacRetry) {
                ++m_nSlacRetry;
                PLC_LOG(DBG_CRIT, "C %d:Connection loss!  Retry %d.\n", gun, m_nSlacRetry.load());
                Restart();
                m_emSlacStep = kSlacResetEF;
            }
            break;
        case kSlacLinkFailed:
            m_emSlacStep = kSlacFailed;
            m_bRenewKey = true;
            break;
        case kSlacLeave:
            SLAC_Arbitrate(evse, kSlacArbitRelease);
            m_emSlacStep = kSlacIdle;
            m_bCPReset = false;
            {
                std::lock_guard<std::mutex> bcb(m_muteBCB);
                m_bBCBBusy = false;
            }
            m_bRenewKey = true;
            // The session has left: a later pause and wake-up starts with a fresh count.
            m_nSlacRetry = 0;
            break;
        default:
            PLC_LOG(DBG_ERR, "C %d:Unknown SLAC step %d\n", gun, m_emSlacStep.load());
            m_emSlacStep = kSlacIdle;
            break;
    }
}
