// PLCSlac: the gun's SLAC controller. Arbitration, the CP reset and hold, 5 % PWM, the vehicle
// check, one responder per vehicle MAC, the match, the own modem's link, the data connection.
#include <cstring>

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

// Set by a controller's pause (on the controller's own thread) when the pause ran its whole time
// and nothing came on the channel: the pause has then waited the next turn's read time as well,
// and that read does not wait a second time. An idle controller wakes once per pause and read
// time instead of twice, and its turns come as often as before.
thread_local bool t_quietPause = false;

using plc::detail::Hex;

}  // namespace

PLCSlac::PLCSlac(SlacGun* gun, const char* ifname) : SlacThreadBase(gun, ifname) {}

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
        case kSlacRestart:
            if (type == kSlacStart && (m_nSlacRetry > 0 || step == kSlacWaitEV)) return 0;
            if (RenewalDue()) {
                // The leave of the vehicle that has gone, or the new key after it, is still to
                // come: started now, this vehicle would be handed the key the other one holds.
                // Held until the new key is in, then started by the idle step.
                if (m_nHeldStartStep == kSlacIdle) {
                    PLC_LOG(DBG_NOTICE, "C %d:SLAC start held until the new key is in.\n", Gun());
                }
                m_nHeldStartStep = type == kSlacStart ? kSlacArbitrate : kSlacResetEF;
            } else {
                m_emSlacStep = type == kSlacStart ? kSlacArbitrate : kSlacResetEF;
            }
            break;
        case kSlacWakeUp:
            // A start held for a plug-in comes first, as a start under way would.
            if (m_nHeldStartStep != kSlacIdle) return 0;
            if (SessionEnding()) {
                // Started now, the wake-up would meet the leave and the renewal: held until the
                // new key is in, then served by the idle step.
                if (!m_bWakeUpHeld) {
                    PLC_LOG(DBG_NOTICE, "C %d:Wake-up held until the session has left.\n", Gun());
                }
                m_bWakeUpHeld = true;
                return 0;
            }
            if (step != kSlacIdle || m_nSlacRetry != 0) return 0;
            m_emSlacStep = kSlacWakeUpStart;
            break;
        default:
            ClearSlacState();
            SendLeave();
            m_session.state = kSlacSessionUnoccupied;
            m_emSlacStep = kSlacLeave;
            if (m_pEVSE != nullptr) m_pEVSE->SetPilotDuty(100);
            // The plug-out deletes the paused sessions: no wake-up can want the kept key now, and
            // a pause of the unplugged vehicle's session that is let go only now keeps none.
            ForgetKeptKey();
            m_bUnplugged = true;
            m_nHeldStartStep = kSlacIdle;
            break;
    }
    // A start, restart or stop ends what was held; a wake-up that starts now keeps a held Resume
    // for its start.
    m_bWakeUpHeld = false;
    if (type != kSlacWakeUp) m_bResumeHeld = false;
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
    if (m_bUnplugged) {
        // The vehicle was unplugged after its session paused: nothing will wake that session,
        // and the key its modem holds must never come back into the station's modem.
        PLC_LOG(DBG_NOTICE, "C %d:Hang up after the plug-out: no key kept.\n", Gun());
        return;
    }
    PLC_LOG(DBG_NOTICE, "C %d:Hang up\n", Gun());
    // The key the vehicle's modem holds: the one its match handed over, or the one the last
    // wake-up loaded again. The current key is the vehicle's only until its first pause: the
    // leave after each pause renews it, and a vehicle that wakes up keeps its old one.
    std::memcpy(m_savedNID, m_session.NID, kHPAVKeyNIDLen);
    std::memcpy(m_savedNMK, m_session.NMK, kHPAVKeyNMKLen);
    m_bHangUp = true;
}

int PLCSlac::Resume() {
    std::lock_guard<std::mutex> lock(m_muteState);
    if (SessionEnding()) {
        // The paused session has not left yet (its HangUp may still be to come), or the key
        // renewal after its leave is not done: a kept key loaded now would be overwritten by the
        // new one. The wake-up's start loads it once the renewal is done.
        m_bResumeHeld = true;
        return 0;
    }
    if (m_bHangUp) LoadKeptKey();
    return 0;
}

void PLCSlac::LoadKeptKey() {
    PLC_LOG(DBG_CRIT, "C %d:Resume NID:%s\n", Gun(), Hex(m_savedNID, kHPAVKeyNIDLen).c_str());
    std::memcpy(m_session.NID, m_savedNID, kHPAVKeyNIDLen);
    std::memcpy(m_session.NMK, m_savedNMK, kHPAVKeyNMKLen);
    LoadKey(m_savedNID, m_savedNMK);  // one exchange; a failed wake-up falls back to full SLAC
    m_bHangUp = false;
}

void PLCSlac::ForgetKeptKey() {
    std::memset(m_savedNID, 0, sizeof m_savedNID);
    std::memset(m_savedNMK, 0, sizeof m_savedNMK);
    m_bHangUp = false;
}

bool PLCSlac::RenewalDue() const {
    // A link failure renews the key too, through its failure step.
    const int step = m_emSlacStep.load();
    return step == kSlacLeave || step == kSlacLinkFailed || m_bRenewKey;
}

bool PLCSlac::SessionEnding() const {
    // Matched or connected: a session that has paused is still registered until it ends, and
    // calls Disconnect then. The leave and the renewal after it follow in the next idle turns.
    const int step = m_emSlacStep.load();
    return step == kSlacMatched || step == kSlacDataConnected || step == kSlacLeave ||
           (step == kSlacIdle && m_bRenewKey);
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
        // Every slot is busy: hosts that start the exchange and go no further must not lock the
        // vehicle out. A failed responder holds nothing; nor does one whose vehicle has not
        // sounded (it has not gone past its indications): the oldest of those gives way at once.
        // A responder whose vehicle has sounded keeps its slot. The steps are read as they stand:
        // a responder in the middle of its turn (or of a toggle window) must not hold up the
        // controller.
        int failed = -1;
        for (int i = 0; i < kMaxChildren; ++i) {
            SlacChild* child = m_pSlacChild[i];
            const int step = child->StepNow();
            if (step == kSlacFailed) {
                failed = i;
                continue;
            }
            if ((step != kSlacParamConfirmed && step != kSlacSounding) || child->VehicleSounded()) {
                continue;
            }
            if (slot < 0 || child->Serial() < m_pSlacChild[slot]->Serial()) slot = i;
        }
        if (failed >= 0) slot = failed;
        if (slot < 0) return nullptr;
        PLC_LOG(DBG_NOTICE, "C %d:All responders busy, %s gives way (step %d).\n", Gun(),
                Hex(m_pSlacChild[slot]->PEV_MAC(), kEtherAddrLen).c_str(),
                m_pSlacChild[slot]->StepNow());
        SetAside(slot);
    }
    m_pSlacChild[slot] = new SlacChild(this, m_pEVSE, m_szIfName.c_str());
    m_pSlacChild[slot]->SetSerial(++m_nChildrenMade);
    PLC_LOG(DBG_DEBUG, "C %d:New Slac Thread Idx = %d %x\n", Gun(), slot,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pSlacChild[slot])));
    return m_pSlacChild[slot];
}

void PLCSlac::SetAside(int slot) {
    // Asked to end and set aside, never joined here: the new host gets its responder in this
    // turn whatever the old thread is doing. It is deleted once it has ended.
    m_pSlacChild[slot]->AskToEnd();
    m_retired.push_back(m_pSlacChild[slot]);
    m_pSlacChild[slot] = nullptr;
}

void PLCSlac::ReapEndedChildren() {
    for (SlacChild*& child : m_pSlacChild) {
        // Failed and its thread has ended (or never ran: a responder without its socket).
        if (child == nullptr || (child->HasThread() && !child->ThreadEnded()) ||
            child->StepNow() != kSlacFailed) {
            continue;
        }
        PLC_LOG(DBG_DEBUG, "C %d:Responder for %s ended, slot freed.\n", Gun(),
                Hex(child->PEV_MAC(), kEtherAddrLen).c_str());
        delete child;
        child = nullptr;
    }
    // Those that gave way: only once their threads have ended, so the delete does not wait.
    size_t kept = 0;
    for (SlacChild* child : m_retired) {
        if (child->HasThread() && !child->ThreadEnded()) {
            m_retired[kept++] = child;
        } else {
            delete child;
        }
    }
    m_retired.resize(kept);
}

SlacChild* PLCSlac::LookupSlacThread(const uint8_t* mac) {
    PLC_LOG(DBG_DEBUG, "C %d:Lookup SlacThread: %s \n", Gun(), Hex(mac, kEtherAddrLen).c_str());
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && std::memcmp(child->PEV_MAC(), mac, kEtherAddrLen) == 0) return child;
    }
    return nullptr;
}

bool PLCSlac::CountingTogglesOf(const uint8_t* mac, int* falls, bool* lineHigh) {
    std::lock_guard<std::mutex> lock(m_muteState);
    for (SlacChild* child : m_pSlacChild) {
        if (child == nullptr || std::memcmp(child->PEV_MAC(), mac, kEtherAddrLen) != 0) continue;
        if (!child->CountingToggles()) return false;
        if (falls != nullptr) *falls = child->TogglesCounted();
        if (lineHigh != nullptr) *lineHigh = child->LineHigh();
        return true;
    }
    return false;
}

SlacChild* PLCSlac::CheckSlacResult() {
    // The steps as they stand: a responder holds its lock through its whole toggle window (up
    // to 3.5 s), and waiting for it here would hold the controller's turn and lock as long (the
    // adapter's calls, other hosts' frames). A responder sets its matched step last, once its
    // record is complete.
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && child->StepNow() == kSlacMatched) return child;
    }
    return nullptr;
}

void PLCSlac::ClearSlacState() {
    // All are asked to end first, so that they end side by side and each join below waits at
    // most for the rest of one read wait.
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr) child->AskToEnd();
    }
    for (SlacChild* child : m_retired) child->AskToEnd();
    for (SlacChild*& child : m_pSlacChild) {
        delete child;  // joins its thread
        child = nullptr;
    }
    for (SlacChild* child : m_retired) delete child;
    m_retired.clear();
    m_confirmed.clear();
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

void PLCSlac::HandleNewHosts(int type, int level) {
    HandleParamReq(type, level);
    HandleStartAttenChar(type);
    // After this turn's frame, which was read before now and so is judged by its own time; a
    // later turn's frame is read later still.
    ForgetLateHosts();
}

void PLCSlac::HandleParamReq(int type, int level) {
    if (type != (CM_SLAC_PARAM | MMTYPE_REQ) || CheckSlacParam(m_frame, m_nFrameLen) != 0) return;
    const uint8_t* source = m_frame + kOffSource;
    PLC_LOG(level, "C %d:CM_SLAC_PARM_REQ from %s\n", Gun(), Hex(source, kEtherAddrLen).c_str());
    // A vehicle whose responder failed starts afresh, also while that responder's thread is
    // still ending (it would answer nothing).
    ReapEndedChildren();
    for (int i = 0; i < kMaxChildren; ++i) {
        SlacChild* child = m_pSlacChild[i];
        if (child != nullptr && child->StepNow() == kSlacFailed &&
            std::memcmp(child->PEV_MAC(), source, kEtherAddrLen) == 0) {
            SetAside(i);
        }
    }
    if (LookupSlacThread(source) != nullptr) {
        PLC_LOG(DBG_NOTICE, "C %d:Repeat CM_SLAC_PARM_REQ\n", Gun());
        return;
    }
    // The confirmation goes out at once, the same frame a responder sends; the responder is
    // made only when the host goes on. A repeat from a host not yet gone on is confirmed again
    // and starts its wait afresh with the new RunID.
    SlacSession record;
    SlacSessionInit(&record, m_channel.host, m_session.NID, m_session.NMK);
    const plc::SlacIo io{&m_channel, &record, Gun(), ThreadName()};
    if (plc::SlacParamCnf(io, m_sendFrame, m_frame, m_nFrameLen) != 0) return;
    for (auto it = m_confirmed.begin(); it != m_confirmed.end(); ++it) {
        if (std::memcmp(it->request + kOffSource, source, kEtherAddrLen) == 0) {
            m_confirmed.erase(it);
            break;
        }
    }
    if (m_confirmed.size() >= kMaxConfirmed) m_confirmed.pop_front();
    ConfirmedHost host{};
    host.length = m_nFrameLen < sizeof host.request ? m_nFrameLen : sizeof host.request;
    std::memcpy(host.request, m_frame, host.length);
    host.confirmedAt = m_pClock->NowMs();
    m_confirmed.push_back(host);
}

void PLCSlac::HandleStartAttenChar(int type) {
    if (type != (CM_START_ATTEN_CHAR | MMTYPE_IND)) return;
    const uint8_t* source = m_frame + kOffSource;
    // A host with a responder: the responder reads its frames itself.
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && std::memcmp(child->PEV_MAC(), source, kEtherAddrLen) == 0) return;
    }
    auto host = m_confirmed.begin();
    while (host != m_confirmed.end() &&
           std::memcmp(host->request + kOffSource, source, kEtherAddrLen) != 0) {
        ++host;
    }
    if (host == m_confirmed.end()) return;
    // In time when it was read within the wait (a busy turn does not make it late). A host that
    // comes too late is told as its responder would have told it; hosts that never come are
    // forgotten without a line each.
    if (m_tvFrame - host->confirmedAt > SlacChild::kStartAttenCharMs) {
        PLC_LOG(DBG_CRIT, "C %d:START_ATTEN_CHAR Timeout.\n", Gun());
        m_confirmed.erase(host);
        return;
    }
    // The indication must belong to the confirmed request (its RunID, types, sounds, timeout,
    // forwarding station) before it costs a responder; a wrong one changes nothing and the host
    // may send the right one within the wait.
    SlacSession record;
    SlacSessionInit(&record, m_channel.host, m_session.NID, m_session.NMK);
    plc::TakeSlacParam(&record, host->request, host->length);
    const plc::SlacIo io{&m_channel, &record, Gun(), ThreadName()};
    if (plc::CheckStartAttenChar(io, m_frame, m_nFrameLen) != 0) return;
    ReapEndedChildren();
    SlacChild* child = CreateSlacThread();
    if (child == nullptr) {
        // Every responder serves a vehicle that has sounded: this host waits; a later indication
        // of it within the wait may find a slot.
        PLC_LOG(DBG_NOTICE, "C %d:No free responder for %s, request ignored.\n", Gun(),
                Hex(source, kEtherAddrLen).c_str());
        return;
    }
    const ConfirmedHost taken = *host;
    m_confirmed.erase(host);
    // A responder without its socket fails on its own and is never started.
    if (child->Initialize() != 0) return;
    child->TakeOver(taken.request, taken.length, taken.confirmedAt, m_frame, m_nFrameLen,
                    m_tvFrame);
    if (!child->CreateObserveThread(1000)) child->MarkFailed();
}

void PLCSlac::ForgetLateHosts() {
    const int64_t now = m_pClock->NowMs();
    while (!m_confirmed.empty() &&
           now - m_confirmed.front().confirmedAt > SlacChild::kStartAttenCharMs) {
        m_confirmed.pop_front();
    }
}

void PLCSlac::NoteSound(const uint8_t* mac) {
    std::lock_guard<std::mutex> lock(m_muteState);
    for (SlacChild* child : m_pSlacChild) {
        if (child != nullptr && std::memcmp(child->PEV_MAC(), mac, kEtherAddrLen) == 0) {
            child->NoteVehicleSounded();
        }
    }
}

void PLCSlac::PollChildren() {
    ReapEndedChildren();
    SlacChild* matched = CheckSlacResult();
    if (matched == nullptr) return;
    m_emSlacStep = kSlacWaitLink;
    // A vehicle plugged in now: its session's pause keeps its key again.
    m_bUnplugged = false;
    if (m_pEVSE != nullptr) m_pEVSE->ArbitrateSlac(kSlacArbitRelease);
    // The responder's thread has ended or ends on its next turn; its record no longer changes.
    SlacSessionCopy(&m_session, matched->Session());
    m_session.state = kSlacSessionMatched;
    Restart();
}

// ---- the turn -----------------------------------------------------------------------------------

int PLCSlac::ReadFrames() {
    const bool quiet = t_quietPause;
    t_quietPause = false;
    // A frame that arrived just after a quiet pause ended is read at the start of the next pause,
    // which ends at once for it.
    if (quiet) return 0;
    // Frames of no interest that keep coming must not keep the turn from its steps: after one
    // read wait's worth of them the turn goes on, and the rest are read in the next one.
    const int64_t until = station::MonoClock::MonoNowMs() + static_cast<int64_t>(m_channel.timeout);
    for (;;) {
        int type = 0;
        if (ReadPacket(&type) <= 0) return 0;
        if (CheckMessage(m_frame, m_nFrameLen, kMMVVendor) == (VS_PL_LNK_STATUS | MMTYPE_CNF)) {
            Check_PL_LINK_STATUS_CNF(m_frame, m_nFrameLen);
        } else if (type != 0) {
            const uint16_t t = static_cast<uint16_t>(type);
            PLC_LOG(DBG_DEBUG, FrameLogFormat(), Gun(), MMEName(t), MMEMode(t), t,
                    static_cast<int>(m_nFrameLen), m_emSlacStep.load());
            // Frames of new hosts come from any source; a sound is noted for its responder.
            if (t == (CM_SLAC_PARAM | MMTYPE_REQ) || t == (CM_START_ATTEN_CHAR | MMTYPE_IND)) {
                m_tvFrame = m_pClock->NowMs();
                return type;
            }
            if (t == (CM_MNBC_SOUND | MMTYPE_IND)) {
                NoteSound(m_frame + kOffSource);
            } else if (t == (CM_ATTEN_PROFILE | MMTYPE_IND) && m_nFrameLen >= plc::kAttenProfileIndMin) {
                NoteSound(m_frame + 19);  // PEV_MAC
            }
            const bool fromPev =
                std::memcmp(m_frame + kOffSource, m_session.PEV_MAC, kEtherAddrLen) == 0;
            if (fromPev && (t == (CM_STA_IDENTIFY | MMTYPE_IND) || t == (CM_AMP_MAP | MMTYPE_REQ) ||
                            t == (CM_AMP_MAP | MMTYPE_CNF) || t == (CM_SLAC_MATCH | MMTYPE_REQ))) {
                return type;
            }
        }
        if (station::MonoClock::MonoNowMs() >= until) return 0;
    }
}

int PLCSlac::TskProc() {
    LinkStatusCheck();
    const int type = ReadFrames();
    std::unique_lock<std::mutex> lock(m_muteState);
    Step(lock, type);
    return 0;
}

void PLCSlac::WaitNextTurn(int interval_us) {
    const int fd = m_channel.fd;
    if (fd < 0) {
        t_quietPause = false;
        ThreadBase::WaitNextTurn(interval_us);
        return;
    }
    t_quietPause =
        PauseUntilReadable(fd, interval_us + static_cast<int>(m_channel.timeout) * 1000) == 0;
}

void PLCSlac::ReportMatched(std::unique_lock<std::mutex>& lock) {
    const int average = SlacAverageAttenuation(m_session);
    uint8_t mac[kEtherAddrLen];
    std::memcpy(mac, m_session.PEV_MAC, kEtherAddrLen);
    lock.unlock();
    if (m_pEVSE != nullptr) m_pEVSE->ReportSlacResult(kSLACStateMatched, average, mac);
    lock.lock();
}

void PLCSlac::OnVehicleSeen() {
    m_emSlacStep = m_pEVSE != nullptr && m_pEVSE->StationIsAC() ? kSlacACPause : kSlacWaitParam;
}

void PLCSlac::OnWaitEVTimeout() {
    m_nSlacErrCode = ERR_SLAC_NO_EV;
    m_emSlacStep = kSlacFailed;
    PLC_LOG(DBG_CRIT, "C %d:CP voltage error! %f v\n ", Gun(),
            m_pEVSE != nullptr ? static_cast<double>(m_pEVSE->PilotVoltage()) : 0.0);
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

// ---- the steps: one handler per step, one turn each ----------------------------------------

PLCSlac::StepHandler PLCSlac::HandlerOf(int step) {
    struct Entry {
        int step;
        StepHandler handler;
    };
    static const Entry kHandlers[] = {
        {kSlacIdle, &PLCSlac::RenewKeyWhenAsked},
        {kSlacArbitrate, &PLCSlac::AskForMedium},
        {kSlacDenied, &PLCSlac::AskForMediumAgain},
        {kSlacResetEF, &PLCSlac::ResetPilot},
        {kSlacWakeUpStart, &PLCSlac::StartWakeUp},
        {kSlacWakeUpPwm, &PLCSlac::WakeUpPilot},
        {kSlacWakeUpLink, &PLCSlac::AwaitWakeUpLink},
        {kSlacHoldEF, &PLCSlac::HoldPilotReset},
        {kSlacWaitEV, &PLCSlac::AwaitVehicle},
        {kSlacACPause, &PLCSlac::PauseBasicCharging},
        {kSlacACPwm, &PLCSlac::ShowFullPilot},
        {kSlacWaitParam, &PLCSlac::AwaitSlacParam},
        {kSlacFailed, &PLCSlac::ReportFailure},
        {kSlacWaitLink, &PLCSlac::AwaitModemLink},
        {kSlacMatched, &PLCSlac::AwaitDataConnection},
        {kSlacAmpMap, &PLCSlac::AwaitAmpMap},
        {kSlacDataConnected, &PLCSlac::WatchLink},
        {kSlacLinkFailed, &PLCSlac::FailLink},
        {kSlacLeave, &PLCSlac::LeaveSession},
    };
    for (const Entry& entry : kHandlers) {
        if (entry.step == step) return entry.handler;
    }
    return nullptr;
}

void PLCSlac::Step(std::unique_lock<std::mutex>& lock, int type) {
    const StepHandler handler = HandlerOf(m_emSlacStep.load());
    if (handler != nullptr) {
        (this->*handler)(lock, type);
        return;
    }
    PLC_LOG(DBG_ERR, "C %d:Unknown SLAC step %d\n", Gun(), m_emSlacStep.load());
    m_emSlacStep = kSlacIdle;
}

void PLCSlac::RenewKeyWhenAsked(std::unique_lock<std::mutex>& lock, int) {
    if (m_bRenewKey) RenewKey(lock);
    // A plug event during the renewal (its lock released) may have set another step (a plug-out:
    // a new leave); a held start or wake-up goes on only from idle and with the new key in.
    if (m_emSlacStep != kSlacIdle || m_bRenewKey) return;
    if (m_nHeldStartStep != kSlacIdle) {
        PLC_LOG(DBG_NOTICE, "C %d:Held SLAC start goes on.\n", Gun());
        m_emSlacStep = m_nHeldStartStep;
        m_nHeldStartStep = kSlacIdle;
        return;
    }
    if (m_bWakeUpHeld) {
        m_bWakeUpHeld = false;
        PLC_LOG(DBG_NOTICE, "C %d:Held wake-up goes on.\n", Gun());
        m_emSlacStep = kSlacWakeUpStart;
    }
}

void PLCSlac::AskForMedium(std::unique_lock<std::mutex>&, int) {
    const int gun = Gun();
    if (!m_pEVSE->ArbitrateSlac(kSlacArbitRequest)) {
        Restart();
        m_emSlacStep = kSlacHoldEF;
        PLC_LOG(DBG_ALWAYS, "C %d:SLAC Allow. Channel = %d\n", gun, gun);
    } else {
        m_bCPReset = true;
        m_pEVSE->SetPilotDuty(0);
        m_emSlacStep = kSlacDenied;
        PLC_LOG(DBG_ALWAYS, "C %d:SLAC Deny. Channel = %d\n", gun, gun);
    }
}

void PLCSlac::AskForMediumAgain(std::unique_lock<std::mutex>&, int) {
    if (!m_pEVSE->ArbitrateSlac(kSlacArbitRequest)) {
        Restart();
        m_emSlacStep = kSlacHoldEF;
        PLC_LOG(DBG_ALWAYS, "SLAC Allow. Channel = %d\n", Gun());
    }
}

void PLCSlac::ResetPilot(std::unique_lock<std::mutex>&, int) {
    m_bCPReset = true;
    m_pEVSE->SetPilotDuty(0);
    m_emSlacStep = kSlacHoldEF;
    Restart();
}

void PLCSlac::StartWakeUp(std::unique_lock<std::mutex>&, int) {
    // S2 closed while the session was ending or the key was renewed: the kept key goes in now,
    // after the renewal's, so that it is the key the modem holds for the wake-up.
    if (m_bResumeHeld && m_bHangUp) LoadKeptKey();
    m_bResumeHeld = false;
    Restart();
    m_emSlacStep = kSlacWakeUpPwm;
}

void PLCSlac::WakeUpPilot(std::unique_lock<std::mutex>&, int) {
    if (Elapsed() > kWakeUpPwmMs) {
        m_pEVSE->SetPilotDuty(5);
        m_emSlacStep = kSlacWakeUpLink;
    }
}

void PLCSlac::AwaitWakeUpLink(std::unique_lock<std::mutex>& lock, int) {
    if (Elapsed() <= WakeUpLinkLimitMs()) {
        if (m_bPlcLinked) {
            ReportMatched(lock);
            m_emSlacStep = kSlacMatched;
            Restart();
        }
        return;
    }
    PLC_LOG(DBG_CRIT, "C %d:Resume failue, retry SLAC.\n", Gun());
    // The modem still holds the paused session's key: the full SLAC that follows hands out the
    // current key, so the modem must hold that one again.
    LoadCurrentKey();
    Restart();
    m_bCPReset = true;
    m_pEVSE->SetPilotDuty(0);
    m_emSlacStep = kSlacResetEF;
}

void PLCSlac::HoldPilotReset(std::unique_lock<std::mutex>&, int) {
    if (Elapsed() > kHoldMs) {
        m_emSlacStep = kSlacWaitEV;
        m_pEVSE->SetPilotDuty(5);
        m_bCPReset = false;
    }
}

void PLCSlac::AwaitVehicle(std::unique_lock<std::mutex>&, int type) {
    if (Elapsed() > kWaitEVMs) {
        OnWaitEVTimeout();
        return;
    }
    const CP_STATUS_T cp = m_pEVSE->PilotState();
    if (m_pEVSE->PilotDuty() == 5 && (cp == kCPVol_9V || cp == kCPVol_6V || cp == kCPVol_3V)) {
        std::memset(m_session.PEV_MAC, 0, kEtherAddrLen);
        OnVehicleSeen();
        ClearSlacState();
        HandleNewHosts(type, DBG_NOTICE);
    }
}

// Reached only on a station configured for AC energy. The timer still counts from the start of
// the hold, so one turn may pass through the AC pause, the full pilot and the parameter wait.
void PLCSlac::PauseBasicCharging(std::unique_lock<std::mutex>& lock, int type) {
    if (Elapsed() <= kACPauseMs) {
        HandleNewHosts(type, DBG_CRIT);
        PollChildren();
        return;
    }
    m_emSlacStep = kSlacACPwm;
    m_pEVSE->SetPilotDuty(100);
    ShowFullPilot(lock, type);
}

void PLCSlac::ShowFullPilot(std::unique_lock<std::mutex>& lock, int type) {
    if (m_emSlacStep == kSlacACPwm) {
        if (Elapsed() <= kACPwmMs) {
            HandleNewHosts(type, DBG_CRIT);
            PollChildren();
            return;
        }
        m_emSlacStep = kSlacWaitParam;
        m_pEVSE->SetPilotDuty(ACDuty());
    }
    AwaitSlacParam(lock, type);
}

void PLCSlac::AwaitSlacParam(std::unique_lock<std::mutex>&, int type) {
    if (Elapsed() <= kWaitParamMs) {
        HandleNewHosts(type, DBG_CRIT);
        PollChildren();
    } else {
        OnWaitParamTimeout();
    }
}

void PLCSlac::ReportFailure(std::unique_lock<std::mutex>& lock, int) {
    // The attempt is over: S2 moves held for it are stale.
    m_bResumeHeld = false;
    m_bWakeUpHeld = false;
    lock.unlock();
    m_pEVSE->ReportSlacResult(kSLACStateUnmatched, 0, zero_mac);
    lock.lock();
    m_pEVSE->SetPilotDuty(100);
    m_emSlacStep = kSlacIdle;
    m_pEVSE->ArbitrateSlac(kSlacArbitRelease);
    m_bCPReset = false;
    {
        std::lock_guard<std::mutex> bcb(m_muteBCB);
        m_bBCBBusy = false;
    }
    // The tool may wait for the modem: plug events need not wait behind it.
    lock.unlock();
    RunCommand("/ubi/local/bin/open-plc/plctool", "-I", true);
    lock.lock();
}

void PLCSlac::AwaitModemLink(std::unique_lock<std::mutex>& lock, int type) {
    if (Elapsed() > kWaitLinkMs) {
        OnWaitLinkTimeout();
        return;
    }
    if (m_bPlcLinked) {
        m_emSlacStep = kSlacMatched;
        ReportMatched(lock);
        Restart();
    }
    if (IsMatchReq(type) && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) SlacMatchCnf();
}

void PLCSlac::AwaitDataConnection(std::unique_lock<std::mutex>& lock, int type) {
    if (Elapsed() > kMatchedMs) {
        OnSdpTimeout();
        return;
    }
    if (RetryAfterLinkLoss()) return;
    if (IsMatchReq(type) && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
        SlacMatchCnf();
    } else if (type == (CM_AMP_MAP | MMTYPE_REQ) && CheckAMPReq(m_frame, m_nFrameLen) == 0) {
        CMAMPCnf();
    }
    lock.unlock();
    const bool connected = m_pEVSE->DataConnectionUp();
    lock.lock();
    // A stop or leave that came meanwhile wins over the connection.
    if (connected && m_emSlacStep == kSlacMatched) {
        m_emSlacStep = kSlacDataConnected;
        // S2 moves before this session's data connection belong to its own start, not to the
        // wake-up of a later pause.
        m_bResumeHeld = false;
        m_bWakeUpHeld = false;
    }
}

void PLCSlac::AwaitAmpMap(std::unique_lock<std::mutex>&, int type) {
    if (Elapsed() > kAmpMapResendMs) {
        if (++m_nRetry < 3) {
            PLC_LOG(DBG_DEBUG, "C %d:Retry %d CM_AMP_MAP.REQ  ...\n", Gun(), m_nRetry);
            plc::CMAMPReq(Io(), m_frame);
            Restart();
        } else {
            m_emSlacStep = kSlacMatched;
        }
    }
    if (IsMatchReq(type) && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
        SlacMatchCnf();
        m_emSlacStep = kSlacMatched;
    } else if (type == (CM_AMP_MAP | MMTYPE_CNF) &&
               plc::CheckAMPCnf(Io(), m_frame, m_nFrameLen) == 0) {
        m_emSlacStep = kSlacMatched;
    }
}

void PLCSlac::WatchLink(std::unique_lock<std::mutex>&, int type) {
    if (type == (CM_AMP_MAP | MMTYPE_REQ) && CheckAMPReq(m_frame, m_nFrameLen) == 0) CMAMPCnf();
    RetryAfterLinkLoss();
}

void PLCSlac::FailLink(std::unique_lock<std::mutex>&, int) {
    m_emSlacStep = kSlacFailed;
    m_bRenewKey = true;
}

void PLCSlac::LeaveSession(std::unique_lock<std::mutex>&, int) {
    m_pEVSE->ArbitrateSlac(kSlacArbitRelease);
    m_emSlacStep = kSlacIdle;
    m_bCPReset = false;
    {
        std::lock_guard<std::mutex> bcb(m_muteBCB);
        m_bBCBBusy = false;
    }
    m_bRenewKey = true;
    // The session has left: a later pause and wake-up starts with a fresh count.
    m_nSlacRetry = 0;
}

void PLCSlac::LoadCurrentKey() {
    uint8_t nid[kHPAVKeyNIDLen];
    uint8_t nmk[kHPAVKeyNMKLen];
    CurrentKey(nid, nmk);
    std::memcpy(m_session.NID, nid, kHPAVKeyNIDLen);
    std::memcpy(m_session.NMK, nmk, kHPAVKeyNMKLen);
    LoadKey(nid, nmk);
    std::memset(nmk, 0, sizeof nmk);
}

bool PLCSlac::IsMatchReq(int type) { return type == (CM_SLAC_MATCH | MMTYPE_REQ); }

bool PLCSlac::RetryAfterLinkLoss() {
    if (m_bPlcLinked || m_nSlacRetry >= kMaxSlacRetry) return false;
    ++m_nSlacRetry;
    PLC_LOG(DBG_CRIT, "C %d:Connection loss!  Retry %d.\n", Gun(), m_nSlacRetry.load());
    // A woken session's modem holds the kept key; the full SLAC hands out the current one.
    uint8_t nid[kHPAVKeyNIDLen];
    uint8_t nmk[kHPAVKeyNMKLen];
    CurrentKey(nid, nmk);
    if (std::memcmp(m_session.NID, nid, kHPAVKeyNIDLen) != 0 ||
        std::memcmp(m_session.NMK, nmk, kHPAVKeyNMKLen) != 0) {
        LoadCurrentKey();
    }
    std::memset(nmk, 0, sizeof nmk);
    Restart();
    m_emSlacStep = kSlacResetEF;
    return true;
}
