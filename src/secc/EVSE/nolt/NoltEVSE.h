// NoltEVSE: the EVSE adapter of secc -p s, on the Nolt serial protocol of the EVSE controller board.
//
// It keeps every control-pilot, plug and SLAC rule of EvseInterface and adds the board link:
// FF 6A A6 frames (link tag 0x08, evse_frame.h) with the Nolt commands (nolt_cmd.h) on
// /dev/ttymxc7 (below the station path root) at 38400 baud 8N1. The adapter tells the board about
// CP changes, the SLAC result and each V2G request, waits for the board's answer where the request
// needs one and fills the EVSE status, limits and present values from it.
//
// Link phases, seen from the adapter:
//   no board     credit 0: every heartbeat says "SLAC disabled" and "board silent"; no SLAC
//   board up     after the board's Init: credit 4, SLAC enabled; each board heartbeat gives the
//                credit back, each heartbeat sent takes one
//   board silent credit used up: SLAC off, a registered session is stopped once with -15101;
//                only a new Init switches SLAC on again
//
// Threads: the heartbeat, the Init exchange, Decode and DispatchMsg run in the adapter thread; the
// request hooks and StopChargProcess in session threads (EventSLAC in the SLAC thread). Frames are
// written under m_muteMsg (SendToEVSE); a reply passes to the waiting thread through m_waitMsg.
#pragma once

#include <atomic>

#include "EVSE/EVSE.h"
#include "frame/evse_frame.h"
#include "mono_clock.h"
#include "frame/nolt_cmd.h"

// Result codes of the Nolt adapter. The time-out codes go to TimeoutAction (and from there to the
// board as the stop reason); the hook itself answers ERR_EVSE_NO_REPLY. There is no -15102.
constexpr int ERR_NOLT_HEARTBEAT_LOST = -15101;
constexpr int ERR_NOLT_SLAC_RESULT_TIMEOUT = -15103;  // also ServiceDiscovery
constexpr int ERR_NOLT_PAYMENT_SELECTION_TIMEOUT = -15104;
constexpr int ERR_NOLT_AUTHORIZATION_TIMEOUT = -15105;
constexpr int ERR_NOLT_CABLE_CHECK_TIMEOUT = -15106;
constexpr int ERR_NOLT_CHARGE_PARAMETER_TIMEOUT = -15107;
constexpr int ERR_NOLT_PRE_CHARGE_TIMEOUT = -15108;
constexpr int ERR_NOLT_POWER_DELIVERY_TIMEOUT = -15109;
constexpr int ERR_NOLT_CURRENT_DEMAND_TIMEOUT = -15110;
constexpr int ERR_NOLT_WELDING_STOP_TIMEOUT = -15111;  // also SessionStop

class NoltEVSE : public EvseInterface, private EvseFrameDecoder::Listener {
public:
    static constexpr const char* kDevice = "/dev/ttymxc7";
    static constexpr int kBaud = 38400;
    // A heartbeat goes out when this much time has passed since the last one.
    static constexpr int kHeartbeatPeriodMs = 1300;
    // Heartbeats the adapter sends after the board's last heartbeat (or Init) before it counts
    // the board as silent: the fifth period without one, 5.2 s to 6.5 s of silence.
    static constexpr int kHeartbeatCredit = 4;

    explicit NoltEVSE(int gun);
    ~NoltEVSE() override;

    int TskProc() override;
    const char* ThreadName() const override { return "NoltEVSE"; }
    int Initialize() override;
    void StopChargProcess(int code) override;
    int EventPlug(PLUG_OPER_T operType) override;
    int EventCPVoltage(CP_STATUS_T state) override;
    int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override;
    int EventHandshake() override;
    int EventSession(const unsigned char* sessionId) override;
    int EventServiceDiscovery(const char* scope, EMServiceCategoryType category) override;
    int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option) override;
    int EventChargeParameterDiscoveryReq() override;
    int EventAuthorizationReq(const char* id, const unsigned char* challenge) override;
    int EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId) override;
    int EventCableCheckReq() override;
    int EventPreChargeReq() override;
    int EventCurrentDemandReq() override;
    int EventWeldingDetectionReq() override;
    int EventSessionStopReq() override;
    int Decode(const unsigned char* data, int len, EVSE_MSG_T* msg) override;
    int DispatchMsg(EVSE_MSG_T* msg) override;

    // Sends the heartbeat (status word and session state) and takes one unit of credit.
    virtual int Heartbeat();
    // Writes one frame with link tag 0x08; the result of the serial write, or -1 when it was
    // refused (no open port, or data longer than a frame holds).
    virtual int SendMsg(unsigned char cmd, const unsigned char* data, int len);

    // Writes the 3-byte EV status block of the registered session (zeros without one).
    void FillEVStatus(unsigned char* block);
    // Applies a 5-byte EVSE status block (notification, isolation, status code) and logs it.
    void SeperateEVSEStatus(const unsigned char* block);

    // Opens and sets up the board's serial device (the second half of Initialize). 0, or -1.
    int OpenPort();
    // The clock of the heartbeat period (default: the monotonic clock); restarts the period.
    void SetHeartbeatClock(const station::Clock& clock);
    int HeartCredit() const { return m_nHeartSecond.load(); }

private:
    // EvseFrameDecoder::Listener
    void OnFrame(EVSE_MSG_T* msg) override;
    void OnCrcError(uint16_t computed, uint16_t received) override;
    void OnBadLength(uint16_t length) override;

    void HeartbeatStep();
    void OnInitRequest();
    // Sends a request and waits for the board's reply of the same command into *reply. False when
    // the send was refused, no reply came in time, or the reply is shorter than the command needs.
    bool Request(uint8_t cmd, const uint8_t* data, int len, EVSE_MSG_T* reply);
    // The no-reply path of every hook: the stop with `code` (reported to the board), -15000.
    int NoReply(int code);
    // Sends a request and decodes the reply into `reply` (a nolt_cmd record); false as Request,
    // and also for a reply shorter than the record.
    template <class Reply>
    bool Ask(uint8_t cmd, const uint8_t* data, int len, Reply* reply);
    // True when the reply's enumerated bytes are values of their types (processing < 0 and a
    // null status: not carried by the reply).
    bool CheckReplyEnums(const char* what, int responseCode, int processing,
                         const NoltEvseStatus* status);
    void ApplyEVSEStatus(const NoltEvseStatus& status);

    EvseFrameDecoder m_decoder{kEvseLinkTagNolt};
    // Frame numbers of this link. One Nolt adapter exists per process, so the counter of the
    // adapter is the process's counter of the link.
    EvseFrameCounter m_msgIdx;
    const station::Clock* m_pHeartClock = &station::MonoClock::Instance();
    int64_t m_heartbeatTime;  // ms on m_pHeartClock: when the last heartbeat was sent
    // Heartbeat credit; written by the adapter thread only, read by others.
    std::atomic<int> m_nHeartSecond{0};
    // The registered session has been stopped for the current loss of the board (adapter thread).
    bool m_bLossStopDone = false;
};
