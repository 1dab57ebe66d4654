// TableEvse: the register-table EVSE adapter (secc -p t).
//
// The EVSE controller board and secc share a table of numbered registers (frame/table_regs.h) over
// /dev/ttymxc7 at 115200 8N1, in FF 6A A6 frames: secc writes link tag 0x08, the board 0x0C.
//   board -> secc  command 1 multi-read   count, register numbers      answered with command 1
//                  command 3 multi-write  count, (number, 4 bytes)...  not answered
//   secc -> board  command 6 report       count, entries               not answered
// No V2G request waits for the board: each hook answers at once from the registers the board has
// written, queues the registers the board should see (sent by the adapter thread on its next
// turn), and where the board must act (cable check, authorization, power delivery) writes a
// request into register 81 and answers EVSEProcessing Ongoing until the board's status register
// (48) shows the request done. Every 950 ms the adapter sends its heartbeat registers 8 and 9; a
// board that has not written register 48 for 3000 ms stops the session and switches SLAC off.
//
// Threads and locks: hooks (session threads) queue registers under m_muteReport; the adapter thread
// empties the queue under m_muteReport and then m_muteSession (that order), answers multi-reads
// under m_muteSession and applies multi-writes. The adapter thread never reads the session's own
// values, which its thread writes as each request comes: every hook, once the state has stored
// its request's values, copies them under m_muteSession into the adapter's request values, and
// the reports and answers are filled from that copy, so each carries the values of one request.
// The SLAC register takes the matched MAC that the adapter keeps under m_muteSession. The
// board's registers are single atomic words (a voltage with its current one record).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "EVSE/EVSE.h"
#include "EVSE/board_values.h"
#include "frame/evse_frame.h"
#include "frame/table_regs.h"
#include "mono_clock.h"


class TableEvse : public EvseInterface {
public:
    // Frame commands (low byte of the function code).
    static constexpr uint8_t kCmdMultiRead = table_regs::kCmdMultiRead;
    static constexpr uint8_t kCmdMultiWrite = table_regs::kCmdMultiWrite;
    static constexpr uint8_t kCmdReport = table_regs::kCmdReport;
    // Requests written into register 81.
    static constexpr uint8_t kRequestCableCheck = 1;
    static constexpr uint8_t kRequestAuthorize = 2;
    static constexpr uint8_t kRequestPower = 3;

    static constexpr int kReportQueueSize = 1024;
    static constexpr int kHeartbeatPeriodMs = 950;
    static constexpr int kBoardStatusTimeoutMs = 3000;

    explicit TableEvse(int gun);
    ~TableEvse() override;

    int TskProc() override;
    const char* ThreadName() const override { return "TableEVSE"; }
    int Initialize() override;
    EvseInterface* RegisterSession(EvseSession* session) override;
    int UnRegisterSession(EvseSession* session) override;
    void StopChargProcess(int reason) override;
    int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override;
    int EventHandshake() override;
    int EventSession(const unsigned char* sessionId) override;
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

    // Sends the report of registers 8 and 9.
    virtual int Heartbeat();
    // One frame with tag 0x08; the result of the write, -1 without a port or for data too long.
    virtual int SendMsg(unsigned char cmd, const unsigned char* data, int len);
    virtual int CheckParamList(const unsigned char* data, int len);
    // Writes request `type` into register 81 (a report) and answers Ongoing from now on.
    virtual int Request(unsigned char type, unsigned char para1, unsigned short para2);
    // Queues a register for the next report; returns the new count, the position of a register
    // already queued, or 0 when the queue is full.
    virtual int AddTriggerReport(unsigned char reg);
    virtual int TriggerReport();
    virtual int PeriodReport();

    int EventMultiRead(const unsigned char* data, int len);
    int EventMultiWrite(const unsigned char* data, int len);
    int EventWorkControl(const unsigned char* value, int len);
    int EventEVSERequest(const unsigned char* value);
    int EventHeartbeat(const RegEVSEStatus_T* status);
    // The value of a readable register into out (at most `room` bytes): its length, -3 when it does
    // not fit, 0 for a register that cannot be read. The caller holds m_muteSession.
    int ExtractReg(unsigned char reg, unsigned char* out, int room);
    int FillVersion(unsigned char* out, int room);
    int FillSeccID(unsigned char* out, int room);
    int FillBuildInfo(unsigned char* out, int room);

    // The clock of the heartbeat and the board's liveness (default: the monotonic clock).
    void SetTableClock(const station::Clock& clock) { m_pTableClock = &clock; }
    // The board wrote its status register within the last 3000 ms.
    bool BoardAlive() const;
    RegEVSEStatus_T EvseStatusReg() const { return RegEVSEStatus_T::FromWord(m_regEvseStatus.load()); }
    uint32_t WorkControlReg() const { return m_regWorkControl.load(); }
    bool IsolateSupport() const { return (m_regWorkControl.load() & 0x4000u) != 0; }

    std::atomic<int64_t> m_heartbeatTime{0};     // ms, monotonic
    std::atomic<int64_t> m_boardStatusTime{-1};  // ms, monotonic; -1: never written
    std::atomic<uint32_t> m_regWorkControl{0};
    std::atomic<uint32_t> m_regEvseStatus{0};
    std::atomic<bool> m_bAuthorized{false};
    std::atomic<bool> m_bRequestEnabled{false};

protected:
    // Value bytes of the report-only registers 8 and 9; the caller holds m_muteSession.
    void FillHeartbeatReg8(unsigned char out[4]);
    void FillHeartbeatReg9(unsigned char out[4]);
    // The board finished request `type`: its status register, written after this session sent the
    // request, names it with OnGoing clear.
    bool RequestDone(uint8_t type, bool* ongoing) const;
    // Appends the entry of a readable register to the list; false when it cannot be read or does
    // not fit. The caller holds m_muteSession.
    bool AppendEntry(unsigned char reg, table_regs::EntryList& list);
    int64_t Now() const { return m_pTableClock->NowMs(); }

    std::mutex m_muteReport;
    int m_nReportCount = 0;
    unsigned char m_reportQueue[kReportQueueSize] = {};

private:
    // Hands the frame decoder's results to this adapter.
    class FrameListener : public EvseFrameDecoder::Listener {
    public:
        explicit FrameListener(TableEvse& evse) : m_evse(evse) {}
        void OnFrame(EVSE_MSG_T* msg) override;
        void OnCrcError(uint16_t computed, uint16_t received) override;

    private:
        TableEvse& m_evse;
    };

    // Applies one multi-write entry; false for a register that cannot be written.
    bool ApplyWrite(unsigned char reg, const unsigned char value[4]);
    // On the registered session's thread, once its request's values are stored (or on the thread
    // that registers it, before its own thread runs): copies them into m_requestValues, which the
    // reports and answers carry from then on. Returns the copy.
    EvRequestValues TakeRequestValues();
    // The request values that the registers carry: all defaults (present false) without a
    // registered session. The caller holds m_muteSession.
    const EvRequestValues& RegisterValues() const;
    void ForgetRequests();

    const station::Clock* m_pTableClock;
    EvseFrameCounter m_msgIdx;
    EvseFrameDecoder m_decoder{kEvseLinkTagTable};
    FrameListener m_listener{*this};
    // When this session last sent each request type (index 1..3), -1 when not sent since the last
    // SessionSetup or stop: a status register left over from an earlier request never counts.
    std::atomic<int64_t> m_requestTime[4] = {{-1}, {-1}, {-1}, {-1}};
    // The registered session's values as its last request left them (TakeRequestValues); guarded
    // by m_muteSession.
    EvRequestValues m_requestValues;
};
