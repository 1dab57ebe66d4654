// EvseInterface: the EVSE controller adapter base, one active object per charging gun.
//
// Each turn (1 ms) samples the gun's control-pilot voltage, debounces it into a CP state, turns
// state changes into plug events that drive the gun's SLAC controller, and reads the serial link
// of the EVSE controller board where the adapter has one. The transport asks the adapter whether a
// vehicle may be answered and connected (IsMatchedMac, RegisterSession: one session per gun, only
// the vehicle that SLAC matched); the message states call one event per V2G request; forced stops
// end charging from any thread. NoltEVSE, TulInterface, TableEvse and DummyInterface derive from
// it.
//
// Its parts, one file each: cp_monitor.cpp (turn, plug events, and the CpMonitor base of
// cp_monitor.h with the CP reading and its debounce), session_gate.cpp
// (one session per gun, only the matched vehicle), request_events.cpp (the default request
// events), reply_handover.cpp (serial link, and the ReplyHandover base of reply_handover.h with
// ArmWaitMsg / WaitMsg), EVSE.cpp (Initialize, the SLAC result, forced stops, status and limits).
// The session gate's lock, session and matched MAC are the SessionGate base (session_gate.h).
//
// Threads and locks:
//   adapter thread   TskProc, CpHwVoltage, EventPlug, EventCPVoltage, RecvFromEVSE, Decode,
//                    DispatchMsg
//   SLAC thread      EventSLAC, ChgPwmDuty, IsDataConnectionExists, CPStatus, GetACPwmLimit
//   session threads  the request events, EventHandshake, StopChargProcess, UnRegisterSession
//   server / SDP     RegisterSession / IsMatchedMac, EventSDPRequest
// Lock order: m_muteSlac before m_muteSession, and before the SLAC controller's own state lock
// (a plug-in's start, and a session's release with the leave after it, are made under
// m_muteSlac; the controller calls back into the adapter only with its lock released). m_muteMsg
// (serial writes, reply hand-over) is never held together with those two and never while
// waiting. m_muteCp (the CP state's changes) is taken alone: a request event waits on it for the
// adapter thread's next CP state. Flags, CP state, duty, plug state, status words and limits are
// single atomic words, the board's maximum and present voltage-current pairs one atomic record
// each; the matched MAC (6 bytes) is guarded by m_muteSession, a held SLAC start by m_muteSlac.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "config/SaSchedule.h"
#include "ThreadBase.h"
#include "frame/evse_frame.h"
#include "EVSE/evse_types.h"
#include "mono_clock.h"
#include "plc_slac/plc_slac.h"
#include "config/secc_types.h"
#include "EVSE/cp_monitor.h"
#include "EVSE/evse_session.h"
#include "EVSE/reply_handover.h"
#include "EVSE/session_gate.h"
#include "EVSE/voltage_current.h"

class SeccConfigs;

// Waits of the adapter.
constexpr int kEvseReplyTimeoutMs = 3000;      // a serial request waits this long for its reply
constexpr int kCpErrorStopDelayMs = 1500;      // C/D to B in PreCharge: stop unless C/D is back
// A request whose answer depends on the CP state waits at most this long for the debounced
// state to show what it needs (the vehicle moves S2 and sends the request at once).
constexpr int kPilotSettleMs = 200;
constexpr int kSlacThreadIntervalUs = 10000;   // SLAC controller turn
constexpr int kSessionThreadIntervalUs = 10000;

// What the adapter needs of the session manager: the paused sessions.
class EvseSessionRegistry {
public:
    virtual ~EvseSessionRegistry() = default;
    // The paused session with this 8-byte ID, or null.
    virtual EvseSession* LookupSession(const unsigned char* sessionId) = 0;
    // Deletes every paused session (plug-out).
    virtual void ClearPausedSession() = 0;
};

class EvseInterface : public ThreadBase,
                      public SlacGun,
                      public CpMonitor,
                      public SessionGate,
                      public ReplyHandover {
public:
    using SlacFactory = std::function<SlacController*(EvseInterface*, const char* ifname, bool ac)>;
    // The station-wide SLAC arbiter: true (refused) while another gun's SLAC run is busy.
    using SlacArbiter = std::function<bool(EvseInterface* asking, EM_SLAC_ARBIT_EVENT_T event)>;

    explicit EvseInterface(int gun);
    ~EvseInterface() override;

    int TskProc() override;
    const char* ThreadName() const override { return "EVSEInterbase"; }

    virtual int Initialize();
    virtual EvseInterface* RegisterSession(EvseSession* session);
    virtual int UnRegisterSession(EvseSession* session);
    virtual void StopChargProcess(int reason);
    virtual int EventPlug(PLUG_OPER_T operType);
    virtual int EventCPVoltage(CP_STATUS_T state);
    virtual int EventSLAC(SLAC_RESULT_T result, int attenuation, const unsigned char* mac);
    virtual int EventSDPRequest(int port, unsigned char security, unsigned char transport);
    virtual int EventHandshake();
    virtual int EventSession(const unsigned char* sessionId);
    virtual int EventServiceDiscovery(const char* scope, EMServiceCategoryType category);
    virtual int EventStatePaymentServiceSelection(EM_PAYMENT_TYPE option);
    virtual int EventChargeParameterDiscoveryReq();
    virtual int EventSupportedAppProtocolReq();
    virtual int EventServiceDetailReq();
    virtual int EventPaymentDetailsReq();
    virtual int EventAuthorizationReq(const char* id, const unsigned char* challenge);
    virtual int EventChargingStatusReq();
    virtual int EventMeteringReceiptReq();
    virtual int EventPowerDeliveryReq(EMChargeProgressType progress, short saScheduleTupleId);
    virtual int EventCableCheckReq();
    virtual int EventPreChargeReq();
    virtual int EventCurrentDemandReq();
    virtual int EventWeldingDetectionReq();
    virtual int EventSessionStopReq();
    virtual int EventCertificateInstallationReq(const unsigned char* exi, int length,
                                                const unsigned char* buffer, int* bufferLength);
    virtual int EventCertificateUpdateReq(const unsigned char* exi, int length,
                                          const unsigned char* buffer, int* bufferLength);
    virtual bool IsDataConnectionExists();
    virtual int EnableHLC(bool on);
    virtual int EnableSLAC(bool on);
    virtual float CpVoltage() { return m_fCpVol.load(); }
    virtual CP_STATUS_T CPStatus() { return m_emCPStatus.load(); }
    virtual int CpPwmDuty() { return m_nPwmDuty.load(); }
    virtual int TimeoutAction(int code);
    virtual int ACChargeOutput(bool on);
    virtual int ChgPwmDuty(int percent);
    virtual int RecvFromEVSE();
    virtual int Decode(const unsigned char* data, int len, EVSE_MSG_T* msg);
    virtual int DispatchMsg(EVSE_MSG_T* msg);
    virtual int SendToEVSE(const unsigned char* data, int len);
    virtual float CpHwVoltage();
    virtual int Emergency(bool on);

    int SetEVSE_ID(const char* id);

    int MeterReading(MeterInfo_T* out);
    EVSENotificationType Notification() { return m_emNotification.load(); }
    void SetNotification(EVSENotificationType notification, int delay);
    // CP duty (percent) for the AC current limit m_fMaximumCurrentLimit (IEC 61851-1).
    int GetACPwmLimit();
    // Seconds since PowerDelivery Start was accepted.
    int CumulativeChargingTime();
    void DumpEVSEChargeParameter();
    void DumpEVSEStatus();

    // ---- seams: set before Initialize / before the thread starts ----
    // Creates the gun's SLAC controller (default: CreateSlacController).
    void SetSlacFactory(SlacFactory factory) { m_slacFactory = std::move(factory); }
    // The station's configuration (DC support, EVSE_ID, the PLC interface), kept by reference;
    // without one the adapter is a DC station with an empty EVSE_ID and no interface.
    void SetConfigs(const SeccConfigs& configs) { m_pConfigs = &configs; }
    // The station's arbiter over its guns; without one every SLAC request is granted.
    void SetSlacArbiter(SlacArbiter arbiter) { m_slacArbiter = std::move(arbiter); }
    // The session manager's paused sessions; without one, no session is resumed or cleared.
    void SetSessionRegistry(EvseSessionRegistry* registry) { m_pSessionRegistry = registry; }
    // The clock of the adapter's deadlines (default: the monotonic clock).
    void SetClock(const station::Clock& clock) { m_pClock = &clock; }
    SlacController* Slac() const { return m_pSlac.get(); }

    // ---- serial link (the reply hand-over, ArmWaitMsg / WaitMsg, is ReplyHandover's) ----
    int m_evseFD = -1;  // controller link; -1 while no port is open (0 is a valid descriptor)
    EVSE_MSG_T m_msg{};

    std::unique_ptr<SlacController> m_pSlac;
    int m_nSAScheduleID = 0;
    SaScheduleList m_SaScheduleList;
    char m_evseID[37] = {};
    std::mutex m_muteSlac;
    // A plug-in's SLAC start that waits for the unplugged vehicle's session to leave; guarded by
    // m_muteSlac.
    bool m_bSlacStartHeld = false;

    std::atomic<bool> m_bHLCEnabled{false};
    std::atomic<bool> m_bSLACEnabled{false};
    std::atomic<bool> m_bMaximumCurrentAchieved{false};
    std::atomic<bool> m_bMaximumPowerAchieved{false};
    std::atomic<bool> m_bMaximumVoltageAchieved{false};
    std::atomic<bool> m_bRCD{false};
    std::atomic<bool> m_bEIMDone{false};
    const int m_gunID;
    std::atomic<int> m_nPwmDuty{0};
    std::atomic<PLUG_OPER_T> m_emPlugStatus{kPlugOut};

    std::atomic<IsolationLevelType> m_emIsolationLevel{kIsolationLevelType_Invalid};
    std::atomic<DC_EVSEStatusCodeType> m_emStatusCode{kDC_EVSEStatusCodeType_EVSE_NotReady};
    std::atomic<EVSENotificationType> m_emNotification{kEVSENotificationType_None};
    std::atomic<int16_t> m_nNotificationDelay{0};
    std::atomic<EVSEProcessingType> m_emProcess{kEVSEProcessingType_Finished};
    std::atomic<int> m_nChargeStartTime{0};
    // The board's maximum voltage and current, and its present voltage and current: each pair
    // is set by one board write and read as one record (a response never mixes two writes); the
    // halves read and set one value of their pair.
    AtomicVoltageCurrent m_maximum;
    AtomicVoltageCurrent m_present;
    AtomicVoltageCurrent::Current m_fMaximumCurrentLimit{m_maximum};  // A
    std::atomic<float> m_fMaximumPowerLimit{0};     // W
    AtomicVoltageCurrent::Voltage m_fMaximumVoltageLimit{m_maximum};  // V
    std::atomic<float> m_fMinimumCurrentLimit{0};   // A
    std::atomic<float> m_fMinimumVoltageLimit{0};   // V
    std::atomic<float> m_fCurrentRegulationTolerance{0};  // A
    std::atomic<float> m_fPeakCurrentRipple{0};     // A
    std::atomic<float> m_fEnergyToBeDelivered{0};   // Wh
    AtomicVoltageCurrent::Voltage m_fPresentVoltage{m_present};  // V
    AtomicVoltageCurrent::Current m_fPresentCurrent{m_present};  // A
    MeterInfo_T m_meterInfo{};  // guarded by m_muteMsg

protected:
    // True on a station whose configured energy kind is not DC.
    bool IsACStation() const;
    // Acts on a change of the debounced CP state (log, plug event, CP report).
    void OnCPStateChange(CP_STATUS_T before, CP_STATUS_T now);
    // Fires the delayed stop of a C/D-to-B change during PreCharge once its deadline has passed.
    void CheckPendingCpErrorStop();
    // C or D again: the delayed stop armed by the B before it is called off.
    void CancelPendingCpErrorStop();
    // C/D back to B: the charging-error rules.
    void OnChargingToConnected();
    void OnPlugOut();
    // A plug-in starts SLAC (after logging `note`) when SLAC is enabled and no session is
    // registered; each refusal is logged. After a plug-out, a session still registered is the
    // unplugged vehicle's, stopped and ending: the start is held until it has left
    // (UnRegisterSession starts it then).
    void StartSlacOnPlugIn(bool afterPlugOut, const char* note);
    // The registered session as a B to C move finds it: none, one that has paused (it is still
    // ending) or one that goes on.
    enum class GunSession { kNone, kPaused, kActive };
    GunSession SessionNow();
    void LaunchSlac(SLAC_TYPE_T type);
    // Interval that the adapter's own thread runs at (1 ms).
    static constexpr int kTurnIntervalUs = 1000;

    // The CP state that a request is judged on, for a request that needs a state for which `fits`
    // holds. The debounced state lags the pilot by a few adapter turns (more when the adapter's
    // thread is late): when it does not fit yet, the request waits for the adapter's next states,
    // up to kPilotSettleMs on the adapter's clock, and is judged on the state it then finds. No
    // wait without a running adapter thread (nothing would change the state) or on that thread.
    CP_STATUS_T SettledCPStatus(bool (*fits)(CP_STATUS_T));
    // The base PreCharge event. `settle` false judges the CP state as it stands, for a hook that
    // only wants the check's log lines and not its result.
    int PreChargeChecks(bool settle);

private:
    // SlacGun: the gun as its SLAC controller sees it, each call forwarded to the adapter's own
    // (virtual) function or field.
    int SlacGunId() const override { return m_gunID; }
    CP_STATUS_T PilotState() override { return CPStatus(); }
    float PilotVoltage() override { return CpVoltage(); }
    int PilotDuty() override { return CpPwmDuty(); }
    int SetPilotDuty(int percent) override { return ChgPwmDuty(percent); }
    bool StationIsAC() const override { return IsACStation(); }
    bool BasicChargingRuns() override { return m_bEIMDone.load(); }
    int BasicChargingDuty() override { return GetACPwmLimit(); }
    bool DataConnectionUp() override { return IsDataConnectionExists(); }
    int ReportSlacResult(SLAC_RESULT_T result, int attenuation, const unsigned char* mac) override {
        return EventSLAC(result, attenuation, mac);
    }
    bool ArbitrateSlac(EM_SLAC_ARBIT_EVENT_T event) override;

    SlacFactory m_slacFactory;
    SlacArbiter m_slacArbiter;
    const SeccConfigs* m_pConfigs = nullptr;
    EvseSessionRegistry* m_pSessionRegistry = nullptr;
    const station::Clock* m_pClock;
    // Armed by a C/D-to-B change during PreCharge, disarmed by C or D within the delay; checked
    // on each turn (adapter thread only).
    station::MonoDeadline m_cpErrorStop;
    // S2 closed while the registered session had paused: the C to B that follows is its wake-up
    // (adapter thread only).
    std::atomic<bool> m_bClosedWhilePaused{false};
};
