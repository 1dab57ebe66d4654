// SlacThreadBase (channel, record, buffer, step) and SlacChild, the EVSE side of the ISO 15118-3
// matching exchange with one vehicle.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "EVSE/driver.h"
#include "slac_log.h"
#include "plc_slac/slac_thread.h"

namespace {

constexpr int64_t kAttenCharRspMs = 150;
constexpr int64_t kValidateCnfMs = 200;
constexpr int64_t kMatchReqMs = 10000;
constexpr int64_t kValidatedMatchReqMs = 400;
constexpr int kResends = 3;
constexpr float kToggleHighV = 7.5f;
constexpr unsigned kChildPollMs = 50;

using plc::detail::Hex;

}  // namespace

bool is_array_zero(const uint8_t* bytes, int n) {
    for (int i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// ---- SlacThreadBase -------------------------------------------------------------------------

SlacThreadBase::SlacThreadBase(SlacGun* gun, const char* ifname)
    : m_pClock(&station::MonoClock::Instance()),
      m_channel(channel),
      m_szIfName(ifname != nullptr ? ifname : ""),
      m_pEVSE(gun) {}

SlacThreadBase::~SlacThreadBase() {
    TerminateObserveThread();
    std::fflush(stdout);
    closechannel(&m_channel);
}

int SlacThreadBase::Gun() const { return m_pEVSE != nullptr ? m_pEVSE->SlacGunId() : 0; }

int SlacThreadBase::OpenAndInit(const uint8_t nid[kHPAVKeyNIDLen],
                                const uint8_t nmk[kHPAVKeyNMKLen]) {
    closechannel(&m_channel);
    m_channel = channel;
    std::memset(&m_session, 0, sizeof m_session);
    std::memset(m_frame, 0, sizeof m_frame);
    m_nFrameLen = 0;
    if (!SetChannelInterface(&m_channel, m_szIfName.c_str()) || openchannel(&m_channel) != 0) {
        // Without its socket the thread cannot work; the caller decides (a responder is not
        // started, the controller waits for the interface), the process goes on.
        PLC_LOG(DBG_ERR, "C %d:%s: cannot open the PLC channel on \"%s\": %s\n", Gun(),
                ThreadName(), m_szIfName.c_str(), std::strerror(errno));
        SlacSessionInit(&m_session, m_channel.host, nid, nmk);
        return -1;
    }
    SlacSessionInit(&m_session, m_channel.host, nid, nmk);
    return 0;
}

int SlacThreadBase::Initialize() {
    static const uint8_t kNone[kHPAVKeyNMKLen] = {};
    return OpenAndInit(kNone, kNone);
}

int SlacThreadBase::State() {
    std::lock_guard<std::mutex> lock(m_muteState);
    return m_emSlacStep.load();
}

int SlacThreadBase::SlacMatchCnf() { return plc::SlacMatchCnf(Io(), m_frame); }

int SlacThreadBase::CheckSlacParam(const uint8_t* frame, size_t length) {
    return plc::CheckSlacParam(Io(), frame, length);
}

ssize_t SlacThreadBase::ReadPacket(int* type) {
    const ssize_t n = plc::ReadPacket(&m_channel, m_frame, type);
    m_nFrameLen = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}

int SlacThreadBase::CheckMessage(const uint8_t* frame, size_t length, uint8_t mmv) {
    return plc::CheckMessage(frame, length, mmv);
}

int SlacThreadBase::CheckMessageWithOSA(const uint8_t* frame, size_t length, uint8_t mmv,
                                        const uint8_t* address) {
    return plc::CheckMessageWithOSA(frame, length, mmv, address);
}

int SlacThreadBase::CheckSlacMatchReq(const uint8_t* frame, size_t length) {
    return plc::CheckSlacMatchReq(Io(), frame, length);
}

// ---- SlacChild ------------------------------------------------------------------------------

SlacChild::SlacChild(PLCSlac* parent, SlacGun* gun, const char* ifname)
    : SlacThreadBase(gun, ifname), m_pParent(parent) {
    // One clock for the controller and its responders: the controller compares their start
    // times with its own time when it picks a slot.
    if (parent != nullptr) m_pClock = parent->StepClock();
}

SlacChild::~SlacChild() {
    // The thread is joined first: a turn still counting toggles must not go on after the
    // detector has been handed to another responder.
    TerminateObserveThread();
    if (m_bBCBHeld) {
        m_pParent->ReleaseBCB();
        m_bBCBHeld = false;
    }
}

int SlacChild::Initialize() {
    uint8_t nid[kHPAVKeyNIDLen];
    uint8_t nmk[kHPAVKeyNMKLen];
    m_pParent->CurrentKey(nid, nmk);
    const int rc = OpenAndInit(nid, nmk);
    std::memset(nmk, 0, sizeof nmk);
    m_channel.timeout = kChildPollMs;
    if (rc != 0) m_emSlacStep = kSlacFailed;
    return rc;
}

int SlacChild::TakeOver(const uint8_t* request, size_t requestLength, int64_t confirmedAt,
                        const uint8_t* ind, size_t indLength, int64_t indAt) {
    std::lock_guard<std::mutex> lock(m_muteState);
    if (m_channel.fd < 0 || plc::TakeSlacParam(&m_session, request, requestLength) != 0 ||
        indLength > sizeof m_frame) {
        m_emSlacStep = kSlacFailed;
        return m_emSlacStep;
    }
    m_session.state = kSlacSessionUnmatched;  // as once the confirmation has gone out
    m_emSlacStep = kSlacParamConfirmed;
    m_tvStep = confirmedAt;
    std::memcpy(m_frame, ind, indLength);
    m_nFrameLen = indLength;
    m_tvFrame = indAt;
    OnParamConfirmed(CM_START_ATTEN_CHAR | MMTYPE_IND);
    return m_emSlacStep;
}

int SlacChild::TskProc() {
    int type = 0;
    const uint8_t* pev = m_session.PEV_MAC;
    // Other hosts' frames may come faster than the read wait: the loop ends after one read wait's
    // worth of them all the same, so the step timers are looked at, and the run flag is looked at
    // after every frame and every wait, so a responder asked to end ends at once.
    const int64_t until = station::MonoClock::MonoNowMs() + kChildPollMs;
    for (;;) {
        type = 0;
        const ssize_t got = ReadPacket(&type);
        if (!m_run_flag.load()) break;
        if (got <= 0) {
            type = 0;
            break;
        }
        m_tvFrame = m_pClock->NowMs();
        const uint16_t t = static_cast<uint16_t>(type);
        if (t == (CM_ATTEN_PROFILE | MMTYPE_IND)) break;
        const bool fromPev = std::memcmp(m_frame + kOffSource, pev, kEtherAddrLen) == 0;
        if (fromPev && (t == (CM_SLAC_PARAM | MMTYPE_REQ) || t == (CM_START_ATTEN_CHAR | MMTYPE_IND) ||
                        t == (CM_ATTEN_CHAR | MMTYPE_RSP) || t == (CM_MNBC_SOUND | MMTYPE_IND) ||
                        t == (CM_VALIDATE | MMTYPE_REQ) || t == (CM_SLAC_MATCH | MMTYPE_REQ))) {
            break;
        }
        if (station::MonoClock::MonoNowMs() >= until) {
            type = 0;
            break;
        }
    }
    if (!m_run_flag.load()) {
        PLC_LOG(DBG_CRIT, "C %d:SlacChildThread terminate by parent.\n", Gun());
        EndOwnWork();
        return 0;
    }

    std::unique_lock<std::mutex> lock(m_muteState);
    const int rc = Turn(type);
    lock.unlock();
    if (rc < 0) EndOwnWork();
    return rc;
}

void SlacChild::EndOwnWork() {
    // Closing a packet socket waits for the kernel's network grace period: it is done here, in
    // the responder's own thread as it ends, never in the controller's turn that deletes it.
    closechannel(&m_channel);
}

int SlacChild::Turn(int type) {
    if (type == (CM_SLAC_PARAM | MMTYPE_REQ)) {
        if (m_emSlacStep == kSlacMatched) return -1;
        // A repeat goes through the same check as the first request before it restarts the
        // exchange.
        if (plc::CheckSlacParam(Io(), m_frame, m_nFrameLen) == 0) {
            plc::SlacParamCnf(Io(), m_frame, m_frame, m_nFrameLen);
            m_emSlacStep = kSlacParamConfirmed;
            Restart();
        }
        return 0;
    }
    switch (m_emSlacStep.load()) {
        case kSlacParamConfirmed: OnParamConfirmed(type); break;
        case kSlacSounding: OnSounding(type); break;
        case kSlacAttenCharSent: OnAttenCharSent(type); break;
        case kSlacValidating: OnValidating(type); break;
        case kSlacBCBToggling: OnToggling(); break;
        case kSlacMatching: OnMatching(type); break;
        case kSlacMatchValidated:
            if (Elapsed() > kValidatedMatchReqMs) {
                m_emSlacStep = kSlacFailed;
                PLC_LOG(DBG_CRIT, "C %d:MATCH REQ timeout ...\n", Gun());
            } else {
                MatchTest(type);
            }
            break;
        case kSlacMatched:
            if (type == (CM_SLAC_MATCH | MMTYPE_REQ) && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
                SlacMatchCnf();
            }
            return -1;
        default: break;  // steps no transition of a responder leads to
    }
    // A responder that failed or timed out has nothing left to do: its thread ends and the
    // controller frees its slot on its next turn.
    return m_emSlacStep == kSlacFailed ? -1 : 0;
}

void SlacChild::OnParamConfirmed(int type) {
    // An indication is judged by when it was read, not by when this turn came to it: one that
    // came in time and waited behind a busy machine is in time.
    const bool inTime = m_tvFrame - m_tvStep <= SlacChild::kStartAttenCharMs;
    if (type == (CM_START_ATTEN_CHAR | MMTYPE_IND) && inTime &&
        plc::CheckStartAttenChar(Io(), m_frame, m_nFrameLen) == 0) {
        m_emSlacStep = kSlacSounding;
        PLC_LOG(DBG_DEBUG, "C %d:Sounding ...\n", Gun());
        Restart();
        m_session.sounds = 0;
        std::memset(m_nAagSum, 0, sizeof m_nAagSum);
        std::memset(m_session.AAG, 0, sizeof m_session.AAG);
        m_nSoundCnt = 0;
        return;
    }
    if (Elapsed() > SlacChild::kStartAttenCharMs) {
        m_session.state = kSlacSessionUnavailable;
        m_emSlacStep = kSlacFailed;
        PLC_LOG(DBG_CRIT, "C %d:START_ATTEN_CHAR Timeout.\n", Gun());
    }
}

void SlacChild::OnSounding(int type) {
    bool ofVehicle = false;  // this turn's frame belongs to the vehicle's sounding
    if (type == (CM_MNBC_SOUND | MMTYPE_IND)) {
        ofVehicle = plc::CheckMnbcSound(Io(), m_frame, m_nFrameLen, &m_nSoundCnt) == 0;
    } else if (type == (CM_ATTEN_PROFILE | MMTYPE_IND)) {
        ofVehicle = plc::CheckAttenProfile(Io(), m_frame, m_nFrameLen, m_nAagSum) == 0;
    } else if (type != 0) {
        ofVehicle = true;  // the read loop passes on no other frame but the vehicle's own
    }
    if (Elapsed() <= static_cast<int64_t>(m_session.TIME_OUT) * 100) return;
    // The window has passed, but the vehicle's frames read in this turn may have come in time and
    // waited behind a busy machine (a thread that started late reads them all late): it closes
    // on the first turn that brings nothing of the vehicle, once they have all been taken.
    if (ofVehicle) return;
    if (m_session.sounds <= 0) {
        m_emSlacStep = kSlacFailed;
        PLC_LOG(DBG_CRIT, "C %d:MNBC_SOUND Timeout.\n", Gun());
        return;
    }
    for (size_t i = 0; i < kSlacGroups; ++i) {
        m_session.AAG[i] = static_cast<uint8_t>(m_nAagSum[i] / static_cast<uint32_t>(m_session.sounds));
    }
    m_session.NumGroups = kSlacGroups;
    m_emSlacStep = kSlacAttenCharSent;
    plc::AttenCharInd(Io(), m_frame);
    m_nRetry = 0;
    Restart();
}

void SlacChild::OnAttenCharSent(int type) {
    if (type == (CM_ATTEN_CHAR | MMTYPE_RSP)) {
        if (plc::CheckAttenCharRsp(Io(), m_frame, m_nFrameLen) == 0) {
            m_session.state = kSlacSessionUnmatched;
            m_emSlacStep = kSlacMatching;
            PLC_LOG(DBG_DEBUG, "C %d:Matching ...\n", Gun());
            Restart();
        }
        return;
    }
    if (Elapsed() <= kAttenCharRspMs) return;
    if (++m_nRetry < kResends) {
        PLC_LOG(DBG_CRIT, "C %d:Retry %d ATTEN.IND  ...\n", Gun(), m_nRetry);
        plc::AttenCharInd(Io(), m_frame);
        Restart();
    } else {
        m_emSlacStep = kSlacFailed;
        PLC_LOG(DBG_DEBUG, "C %d:ATTEN.IND timeout ...\n", Gun());
    }
}

int SlacChild::SendValidateCnf1() {
    if (!m_bBCBHeld && m_pParent->RequestBCB(m_session.PEV_MAC)) m_bBCBHeld = true;
    return plc::ValidateCnf1(Io(), m_frame, m_bBCBHeld);
}

void SlacChild::OnValidating(int type) {
    if (Elapsed() > kValidateCnfMs) {
        if (++m_nRetry < kResends) {
            PLC_LOG(DBG_CRIT, "C %d:Retry %d VALIDATE.CNF  ...\n", Gun(), m_nRetry);
            SendValidateCnf1();
            Restart();
        } else {
            m_emSlacStep = kSlacFailed;
            PLC_LOG(DBG_CRIT, "C %d:VALIDATE.CNF timeout ...\n", Gun());
            return;
        }
    }
    if (type != (CM_VALIDATE | MMTYPE_REQ)) return;
    const int rc = plc::CheckValidateReqStep2(Io(), m_frame, m_nFrameLen, &m_nToggleTime);
    if (rc == 0) {
        m_emSlacStep = kSlacBCBToggling;
        PLC_LOG(DBG_DEBUG, "C %d:BCB Toggling ...\n", Gun());
    } else if (rc == -2) {
        m_emSlacStep = kSlacFailed;
        PLC_LOG(DBG_CRIT, "C %d:VALIDATE.REQ Error...\n", Gun());
    } else if (plc::CheckValidateReqStep1(Io(), m_frame, m_nFrameLen) == 0) {
        SendValidateCnf1();
        m_nRetry = 0;
        Restart();
    }
}

void SlacChild::OnToggling() {
    BCBToggleCount();
    if (!m_run_flag.load()) return;  // cut short: the count is no answer to give
    plc::ValidateCnf2(Io(), m_frame, m_nBCBToggleCnt.load());
    m_emSlacStep = kSlacMatchValidated;
    m_nRetry = 0;
    PLC_LOG(DBG_DEBUG, "C %d:Matching with Validated...\n", Gun());
    Restart();
}

void SlacChild::OnMatching(int type) {
    if (Elapsed() > kMatchReqMs) {
        m_emSlacStep = kSlacFailed;
        PLC_LOG(DBG_CRIT, "C %d:MATCH REQ timeout ...\n", Gun());
        return;
    }
    if (type == (CM_VALIDATE | MMTYPE_REQ) && plc::CheckValidateReqStep1(Io(), m_frame, m_nFrameLen) == 0) {
        if (SendValidateCnf1() == 0) {
            m_emSlacStep = kSlacValidating;
            PLC_LOG(DBG_DEBUG, "C %d:Validating ...\n", Gun());
        } else {
            PLC_LOG(DBG_ALWAYS, "C %d:Will repeat CheckValidateReqStep1.\n", Gun());
        }
        m_nRetry = 0;
        Restart();
    }
    MatchTest(type);
}

void SlacChild::MatchTest(int type) {
    if (type == (CM_SLAC_MATCH | MMTYPE_REQ) && CheckSlacMatchReq(m_frame, m_nFrameLen) == 0) {
        SlacMatchCnf();
        m_session.state = kSlacSessionMatched;
        m_emSlacStep = kSlacMatched;
        Restart();
    }
}

int SlacChild::BCBToggleCount() {
    m_nBCBToggleCnt = 0;
    const int gun = Gun();
    const int64_t start = station::MonoClock::MonoNowMs();
    bool high = get_cp_line_voltage(gun) >= kToggleHighV;
    m_bLineHigh = high;
    m_bCounting = true;
    // A responder asked to end stops counting at once; the detector is released below all the same.
    while (station::MonoClock::MonoNowMs() - start < m_nToggleTime && m_run_flag.load()) {
        const float v = get_cp_line_voltage(gun);
        // The line's level is published before the count, so that whoever sees a fall counted
        // also sees the line low.
        if (v >= kToggleHighV) {
            high = true;
            m_bLineHigh = true;
        } else if (high) {
            high = false;
            m_bLineHigh = false;
            ++m_nBCBToggleCnt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_bCounting = false;
    PLC_LOG(DBG_NOTICE, "C %d:m_nBCBToggleCnt =  %d\n", gun, m_nBCBToggleCnt.load());
    m_pParent->ReleaseBCB();
    m_bBCBHeld = false;
    return 0;
}
