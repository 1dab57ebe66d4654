// The SLAC threads of secc: the common base (SlacThreadBase), the per-vehicle responder
// (SlacChild) and the gun's SLAC controllers (PLCSlac for DC, PLCSlacAC for AC).
//
// Each SLAC thread owns one raw 0x88E1 channel on the PLC interface, one session record and one
// receive buffer, so every thread sees every frame and filters for itself. Frames that other
// threads send (Launch(stop), Disconnect, Resume) are built in a buffer of their own and never
// touch the receive buffer; the CM_SET_KEY exchange of Resume runs on a channel of its own so it
// never competes with the controller's read loop for the modem's confirmation (a Resume held
// for the end of a session is loaded by the wake-up's start, on the controller's own thread).
//
// Lock order: the adapter's SLAC lock, then a controller's m_muteState, then the station's EVSE
// lock (SlacGun::ArbitrateSlac). m_muteBCB and m_muteKey are leaf locks. Responders never take the
// controller's m_muteState, so the controller may join them while holding it.
//
// A responder notices that it is asked to end (its run flag cleared) after every frame it reads
// and every wait, so it ends within one read wait. The controller never waits for one inside its
// turn: a responder that has to give way is asked to end and set aside, and is deleted on a later
// turn once its thread has ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadBase.h"
#include "mono_clock.h"
#include "plc.h"
#include "plc_slac/plc_slac.h"

class PLCSlac;

// Steps of the controller (0..11, 20..27) and of the responders (12..22); one numbering.
enum SLAC_STEP_T {
    kSlacIdle = 0,
    kSlacArbitrate = 1,
    kSlacDenied = 2,
    kSlacResetEF = 3,
    kSlacWakeUpStart = 4,
    kSlacWakeUpPwm = 5,
    kSlacWakeUpLink = 6,
    kSlacHoldEF = 7,
    kSlacWaitEV = 8,
    kSlacACPause = 9,
    kSlacACPwm = 10,
    kSlacWaitParam = 11,
    kSlacParamConfirmed = 12,
    kSlacSounding = 13,
    kSlacAttenCharSent = 14,
    kSlacValidating = 15,
    kSlacBCBToggling = 16,
    kSlacMatching = 17,
    kSlacMatchValidated = 18,
    kSlacFailed = 20,
    kSlacWaitLink = 21,
    kSlacMatched = 22,
    kSlacAmpMap = 23,
    kSlacDataConnected = 25,
    kSlacLinkFailed = 26,
    kSlacLeave = 27,
};

// True when n is at most 0 or all n bytes are zero.
bool is_array_zero(const uint8_t* bytes, int n);

class SlacThreadBase : public ThreadBase {
public:
    SlacThreadBase(SlacGun* gun, const char* ifname);
    ~SlacThreadBase() override;

    const char* ThreadName() const override { return "SlacThreadBase"; }
    // Opens the channel on the interface and sets up the session record with the given key.
    // 0, or -1 when the channel cannot be opened (logged; the thread cannot work then).
    virtual int Initialize();
    virtual int State();

    virtual int SlacMatchCnf();
    virtual int CheckSlacParam(const uint8_t* frame, size_t length);
    virtual ssize_t ReadPacket(int* type);
    virtual int CheckMessage(const uint8_t* frame, size_t length, uint8_t mmv);
    virtual int CheckMessageWithOSA(const uint8_t* frame, size_t length, uint8_t mmv,
                                    const uint8_t* address);
    virtual int CheckSlacMatchReq(const uint8_t* frame, size_t length);

    const uint8_t* PEV_MAC() const { return m_session.PEV_MAC; }
    // The session record; the caller holds m_muteState or owns the thread.
    const SlacSession& Session() const { return m_session; }
    int Gun() const;
    // The step as it stands, without waiting for a turn in progress (m_muteState is not taken).
    int StepNow() const { return m_emSlacStep.load(); }

protected:
    // The pieces of this thread for the message layer.
    plc::SlacIo Io() { return plc::SlacIo{&m_channel, &m_session, Gun(), ThreadName()}; }
    int64_t Elapsed() const { return m_pClock->NowMs() - m_tvStep; }
    void Restart() { m_tvStep = m_pClock->NowMs(); }
    // Opens the channel (base work of Initialize) and fills the record with the key.
    int OpenAndInit(const uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen]);

    const station::Clock* m_pClock;
    int64_t m_tvStep = 0;
    int64_t m_tvFrame = 0;  // when the frame of this turn was read (the step clock)
    std::atomic<int> m_emSlacStep{0};
    Channel m_channel;
    SlacSession m_session{};
    uint8_t m_frame[kEtherMaxFrame] = {};
    size_t m_nFrameLen = 0;  // length of the frame in m_frame
    std::mutex m_muteState;
    std::string m_szIfName;
    int m_nRetry = 0;
    SlacGun* m_pEVSE;
};

class SlacChild : public SlacThreadBase {
public:
    SlacChild(PLCSlac* parent, SlacGun* gun, const char* ifname);
    ~SlacChild() override;

    int TskProc() override;
    const char* ThreadName() const override { return "SlacChild"; }
    int Initialize() override;
    // Takes over a vehicle that the controller confirmed at `confirmedAt` (its CM_SLAC_PARAM.REQ
    // `request`) and that went on with the CM_START_ATTEN_CHAR.IND `ind`, read at `indAt`: the
    // exchange starts at kSlacParamConfirmed as if this responder had sent the confirmation, and
    // the indication is its first frame. Returns the step it then stands at.
    int TakeOver(const uint8_t* request, size_t requestLength, int64_t confirmedAt,
                 const uint8_t* ind, size_t indLength, int64_t indAt);
    int BCBToggleCount();
    // The toggle window is open: the line's first reading is taken and falls are being counted.
    bool CountingToggles() const { return m_bCounting.load(); }
    // The count as it stands in the window: the falls counted so far and whether the last reading
    // found the line high (read without the responder's lock, which the window holds).
    int TogglesCounted() const { return m_nBCBToggleCnt.load(); }
    bool LineHigh() const { return m_bLineHigh.load(); }
    // Asks the thread to end without waiting for it: it stops at its next frame or wait.
    void AskToEnd() { m_run_flag = false; }
    // A responder whose thread could not be started: its slot is freed on the next turn.
    void MarkFailed() { m_emSlacStep = kSlacFailed; }
    // The controller's count of the responders it made, at this one's making: the lowest is the
    // oldest (unlike a time in ms, it tells apart responders made in the same millisecond).
    uint64_t Serial() const { return m_nSerial; }
    void SetSerial(uint64_t serial) { m_nSerial = serial; }
    // The controller has read a sound of this responder's vehicle (a CM_MNBC_SOUND.IND or the
    // modem's CM_ATTEN_PROFILE.IND of it). The controller reads the same frames in the same
    // order, so a sound that came before a newcomer's indication is noted before the newcomer is
    // handled, even while this responder has not read it yet.
    void NoteVehicleSounded() { m_bSounded = true; }
    bool VehicleSounded() const { return m_bSounded.load(); }
    // How long a confirmed vehicle has to go on with CM_START_ATTEN_CHAR.IND.
    static constexpr int64_t kStartAttenCharMs = 400;
    // The stack of a responder's thread (a whole match used about 13 KiB of it): a stream of
    // forged requests keeps dozens of responders ending at once, which the platform's default of
    // 8 MiB each would make hundreds of MiB of a 32-bit board's address space.
    static constexpr size_t kStackBytes = 256 * 1024;

protected:
    size_t StackBytes() const override { return kStackBytes; }

private:
    // The step handling of one turn (m_muteState held): 0 to go on, -1 to end the thread.
    int Turn(int type);
    // The thread is ending: gives its socket back from the thread itself.
    void EndOwnWork();
    void OnParamConfirmed(int type);
    void OnSounding(int type);
    void OnAttenCharSent(int type);
    void OnValidating(int type);
    void OnToggling();
    void OnMatching(int type);
    void MatchTest(int type);
    int SendValidateCnf1();

    int m_nToggleTime = 0;
    std::atomic<int> m_nBCBToggleCnt{0};
    std::atomic<bool> m_bLineHigh{false};
    std::atomic<bool> m_bCounting{false};
    bool m_bBCBHeld = false;
    uint32_t m_nAagSum[kSlacGroups] = {};
    int m_nSoundCnt = 0;
    uint64_t m_nSerial = 0;
    std::atomic<bool> m_bSounded{false};
    PLCSlac* m_pParent;
};

class PLCSlac : public SlacThreadBase, public SlacController {
public:
    PLCSlac(SlacGun* gun, const char* ifname);
    ~PLCSlac() override;

    int TskProc() override;
    // The pause waits on the channel: a frame that arrives in it starts the next turn at once.
    void WaitNextTurn(int interval_us) override;
    const char* ThreadName() const override { return "PLCSlac"; }
    int Initialize() override;
    virtual int Launch(SLAC_TYPE_T type) override;

    // SlacController
    bool CreateObserveThread(int interval_us) override {
        return ThreadBase::CreateObserveThread(interval_us);
    }
    int State() override { return SlacThreadBase::State(); }
    bool IsBCBToggling() override;
    int Resume() override;
    void HangUp() override;
    void Disconnect() override;
    SLAC_RESULT_T Result() override;
    const unsigned char* MatchedEVMAC() override;
    bool IsBusy() override;

    int LeaveNetwork();
    // A free responder slot with a new responder in it, for a host that has gone on with its
    // CM_START_ATTEN_CHAR.IND. While every slot is busy, the slot of a failed responder, else of
    // the oldest one whose vehicle has not sounded yet (confirmed or sounding, no sound of it
    // read); never one whose vehicle has sounded. nullptr when no slot can be had.
    SlacChild* CreateSlacThread();
    // Asks the responder in `slot` to end, sets it aside and frees the slot (never waits).
    void SetAside(int slot);
    // Frees the slots of responders that failed or timed out (their threads have ended), and
    // deletes the responders set aside whose threads have ended. Never waits for a thread.
    void ReapEndedChildren();
    SlacChild* LookupSlacThread(const uint8_t* mac);
    // The responder serving `mac` counts its vehicle's toggles now (looked up under the
    // controller's lock); while it does, *falls and *lineHigh (when given) are its count so far
    // and its last reading of the line.
    bool CountingTogglesOf(const uint8_t* mac, int* falls = nullptr, bool* lineHigh = nullptr);
    SlacChild* CheckSlacResult();
    void ClearSlacState();
    bool RequestBCB(const uint8_t* mac);
    bool ReleaseBCB();

    // Makes a new network key and loads it into the modem, retrying once a second until the
    // modem confirms (at start-up for ever; in the thread until it is stopped). 0, or -1 when
    // the thread was stopped first.
    int GenerateNewNetwork();
    // The current network key of this controller (what new responders hand out).
    void CurrentKey(uint8_t nid[kHPAVKeyNIDLen], uint8_t nmk[kHPAVKeyNMKLen]);
    void LinkStatusCheck();
    int VS_PL_LINK_STATUS_REQ();
    int Check_PL_LINK_STATUS_CNF(const uint8_t* frame, size_t length);
    int CheckAMPReq(const uint8_t* frame, size_t length);
    int CMAMPCnf();

    // ---- seams for tests: set before Initialize ----
    // The clock of the step and link timers, the controller's and its responders' (default: the
    // monotonic clock).
    void SetClock(const station::Clock& clock) { m_pClock = &clock; }
    // The clock of the step timers, which the responders share.
    const station::Clock* StepClock() const { return m_pClock; }

    std::atomic<bool> m_bBCBBusy{false};
    std::atomic<bool> m_bPlcLinked{false};
    std::atomic<bool> m_bHangUp{false};
    std::atomic<bool> m_bRenewKey{false};
    std::atomic<int> m_nSlacRetry{0};
    uint8_t m_savedNID[kHPAVKeyNIDLen] = {};  // guarded by m_muteState
    uint8_t m_savedNMK[kHPAVKeyNMKLen] = {};
    // A wake-up that came while the session was ending (SessionEnding): Resume (S2 closed) and
    // Launch(kSlacWakeUp) (S2 opened again), each held until the new key of the leave is in;
    // then the idle step starts the wake-up and its start loads the kept key. Same guard.
    bool m_bResumeHeld = false;
    bool m_bWakeUpHeld = false;
    // The first step of a start (or restart) that came while a leave or the key renewal after it
    // was still due, kSlacIdle when none is held: the idle step takes it once the new key is in,
    // so that every match after a plug-out hands out a key made after it. Same guard.
    int m_nHeldStartStep = kSlacIdle;
    // A stop (the plug-out) came after the last match: a pause of the session of that match
    // keeps no key (HangUp). Same guard.
    bool m_bUnplugged = false;
    static constexpr int kMaxChildren = 5;
    SlacChild* m_pSlacChild[kMaxChildren] = {};  // the controller thread and m_muteState
    // A host whose CM_SLAC_PARAM.REQ the controller has confirmed and that holds no responder
    // yet: it gets one when it goes on with its CM_START_ATTEN_CHAR.IND of that RunID within
    // SlacChild::kStartAttenCharMs, so hosts that never go on hold no responder.
    struct ConfirmedHost {
        uint8_t request[kEtherMinFrame];  // the first bytes of the request (all its fields)
        size_t length;
        int64_t confirmedAt;                   // step clock
    };
    // In the order of their confirmations (same guard). Beyond kMaxConfirmed the oldest is
    // forgotten: far more than a stream of new hosts confirms within one wait.
    std::deque<ConfirmedHost> m_confirmed;
    static constexpr size_t kMaxConfirmed = 512;
    // Responders that gave way: asked to end, deleted once their threads have ended (same guard).
    std::vector<SlacChild*> m_retired;
    uint64_t m_nChildrenMade = 0;  // responders made so far (same guard)
    int64_t m_tvLink = 0;
    std::mutex m_muteBCB;

protected:
    // One turn under m_muteState: the handler of the current step (HandlerOf); `lock` may be
    // released around adapter calls. `type` is the message type of the frame read in this turn.
    virtual void Step(std::unique_lock<std::mutex>& lock, int type);
    using StepHandler = void (PLCSlac::*)(std::unique_lock<std::mutex>& lock, int type);
    // The handler of a step (SLAC_STEP_T), null for a value that is no controller step.
    static StepHandler HandlerOf(int step);
    // The CP reached state B/C/D at 5 %: the step after the vehicle check.
    virtual void OnVehicleSeen();
    // kSlacWaitParam has run out of time.
    virtual void OnWaitParamTimeout();
    virtual void OnWaitLinkTimeout();
    virtual void OnSdpTimeout();
    virtual void OnWaitEVTimeout();
    virtual int64_t WakeUpLinkLimitMs() const { return 7700; }
    // CP duty once the AC pause is over: 5 % (digital communication requested).
    virtual int ACDuty() { return 5; }
    virtual const char* FrameLogFormat() const;
    // The frames of new hosts in the steps that take requests: a CM_SLAC_PARAM.REQ is confirmed,
    // a CM_START_ATTEN_CHAR.IND of a confirmed host gets it a responder; confirmations older than
    // the wait for the indication are forgotten.
    void HandleNewHosts(int type, int level);
    void HandleParamReq(int type, int level);
    void HandleStartAttenChar(int type);
    void ForgetLateHosts();
    // A sound of `mac`'s vehicle was read (controller thread, m_muteState not held).
    void NoteSound(const uint8_t* mac);
    void PollChildren();
    void ReportMatched(std::unique_lock<std::mutex>& lock);
    // Loads a key into the modem once (on the controller's own channel and a local buffer).
    int LoadKey(const uint8_t nid[kHPAVKeyNIDLen], const uint8_t nmk[kHPAVKeyNMKLen]);
    void SendLeave();
    // Runs a platform command below the path root with PLC set to the interface; its exit status,
    // or -1 when it could not run, or 256 + signal when a signal ended it.
    int RunCommand(const char* path, const char* arg, bool quiet);
    void RenewKey(std::unique_lock<std::mutex>& lock);

private:
    int ReadFrames();

    // ---- the step handlers, in step order ----
    void RenewKeyWhenAsked(std::unique_lock<std::mutex>& lock, int type);    // idle
    void AskForMedium(std::unique_lock<std::mutex>& lock, int type);         // arbitrate
    void AskForMediumAgain(std::unique_lock<std::mutex>& lock, int type);    // denied
    void ResetPilot(std::unique_lock<std::mutex>& lock, int type);           // reset E/F
    void StartWakeUp(std::unique_lock<std::mutex>& lock, int type);
    void WakeUpPilot(std::unique_lock<std::mutex>& lock, int type);          // 5 % after wake-up
    void AwaitWakeUpLink(std::unique_lock<std::mutex>& lock, int type);
    void HoldPilotReset(std::unique_lock<std::mutex>& lock, int type);       // hold E/F
    void AwaitVehicle(std::unique_lock<std::mutex>& lock, int type);         // wait EV
    void PauseBasicCharging(std::unique_lock<std::mutex>& lock, int type);   // AC pause
    void ShowFullPilot(std::unique_lock<std::mutex>& lock, int type);        // AC 100 %
    void AwaitSlacParam(std::unique_lock<std::mutex>& lock, int type);
    void ReportFailure(std::unique_lock<std::mutex>& lock, int type);        // failed
    void AwaitModemLink(std::unique_lock<std::mutex>& lock, int type);       // wait link
    void AwaitDataConnection(std::unique_lock<std::mutex>& lock, int type);  // matched
    void AwaitAmpMap(std::unique_lock<std::mutex>& lock, int type);
    void WatchLink(std::unique_lock<std::mutex>& lock, int type);            // data connected
    void FailLink(std::unique_lock<std::mutex>& lock, int type);             // link failed
    void LeaveSession(std::unique_lock<std::mutex>& lock, int type);         // leave
    static bool IsMatchReq(int type);
    // The own modem lost its link and a retry is left: back to the CP reset (true), with the
    // current key in the modem.
    bool RetryAfterLinkLoss();
    // The current key into the session record and the modem (one exchange), for a full SLAC
    // after the link of a kept key (m_muteState held).
    void LoadCurrentKey();
    // The kept key of the paused session into the session record and the modem (one exchange),
    // and no key kept any more; ForgetKeptKey drops it unused (both with m_muteState held).
    void LoadKeptKey();
    void ForgetKeptKey();
    // The gun's session is still ending: it has not left the network yet (matched or connected:
    // a paused session stays registered until its ending is over), or the leave is under way,
    // or the key renewal after it is not done (m_muteState held).
    bool SessionEnding() const;
    // A leave, or the key renewal after a leave or a link failure, is still to come: the modem
    // may hold the key of the vehicle served last (m_muteState held).
    bool RenewalDue() const;

    std::mutex m_muteKey;  // guards m_nid/m_nmk (the key that new responders get)
    uint8_t m_nid[kHPAVKeyNIDLen] = {};
    uint8_t m_nmk[kHPAVKeyNMKLen] = {};
    uint8_t m_modemMac[kEtherAddrLen] = {};  // the modem's own MAC from its CM_SET_KEY.CNF
    std::atomic<bool> m_bModemKnown{false};
    bool m_bScriptLinked = false;           // the link script's remembered result (thread only)
    uint8_t m_sendFrame[kEtherMaxFrame] = {};  // frames of other threads, under m_muteState
    bool m_bStarted = false;                // Initialize has loaded the first key
};

class PLCSlacAC : public PLCSlac {
public:
    PLCSlacAC(SlacGun* gun, const char* ifname) : PLCSlac(gun, ifname) {}
    ~PLCSlacAC() override;
    int TskProc() override { return PLCSlac::TskProc(); }
    const char* ThreadName() const override { return "PLCSlacAC"; }
    int Initialize() override { return PLCSlac::Initialize(); }
    int Launch(SLAC_TYPE_T type) override { return PLCSlac::Launch(type); }

protected:
    void OnWaitParamTimeout() override;
    void OnWaitLinkTimeout() override;
    void OnSdpTimeout() override;
    void OnWaitEVTimeout() override;
    int64_t WakeUpLinkLimitMs() const override { return 8000; }
    int ACDuty() override;
    const char* FrameLogFormat() const override;
};
