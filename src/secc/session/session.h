// SeccSession: one V2G communication session with one vehicle (ISO 15118-2 / DIN SPEC 70121).
//
// This header holds the session's data (identifiers, status, the vehicle's targets and limits)
// and the operations that the gun's EVSE adapter uses through EvseSession (EVSE/evse_session.h):
// the forced stop, the state query, the request values and the resumption of a paused session.
// The request cycle of the class (turn, state factory, connection handling) is in session_turn.cpp.
//
// Threads: the session's own thread writes the vehicle's values; the adapter thread reads
// m_bEvStatusReady and the current state and writes the status (ForceTerminateSession), so those
// three are atomic words.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/SaSchedule.h"
#include "ThreadBase.h"
#include "config/certificate.h"
#include "ipv6/V2GTP.h"
#include "EVSE/evse_session.h"
#include "EVSE/evse_types.h"
#include "mono_clock.h"
#include "config/result_codes.h"
#include "config/secc_types.h"

class EvseInterface;
class SeccConfigs;
class SeccSession;
class TCP_Client;

// The vehicle's DC status as a request carries it (ISO 15118-2 DC_EVStatus, DIN DC_EVStatus);
// the SoC as received, so that a value outside 0..100 is seen and not stored.
struct DC_EVStatusType {
    int8_t EVReady;
    DC_EVErrorCodeType EVErrorCode;
    int EVRESSSOC;
};

static_assert(ERR_V2G_V2GTP_VERSION == kV2gtpErrVersion && ERR_V2G_V2GTP_LENGTH == kV2gtpErrLength,
              "V2GTP result codes");

// ---- the session's message states: made above the session, run by its turn ----
// What the session asks of its current message state (the states implement it).
class SessionState {
public:
    virtual ~SessionState() = default;
    // Answers one V2GTP packet: >= 0 the session goes on, -1001 another state takes the same
    // packet (NextState names it), other negative codes end or pause the session.
    virtual int Respond(V2GTP_HEAD_T* request) = 0;
    // Restarts the sequence timer (after every answer).
    virtual void ResetSeccSquenceTimer() = 0;
    // 0 while the next request is not overdue, else the code that ends the session.
    virtual int SquenceCheck() = 0;
    virtual EM_SECC_STATE_T SelfState() const = 0;
    // The state that must follow (unknown: none).
    virtual EM_SECC_STATE_T NextState() const = 0;
};

// Makes the message states of sessions (the session owns what it gets).
class SessionStateFactory {
public:
    // The state a new session starts in: the supportedAppProtocol handshake, with its waits.
    virtual SessionState* FirstState(SeccSession* session) const = 0;
    // State `next` of a session that speaks `protocol`, with its budget and sequence time-out,
    // or none when the protocol has no class for that state.
    virtual SessionState* MakeState(SeccSession* session, EM_PROTOCOL_TYPE protocol,
                                    EM_SECC_STATE_T next) const = 0;

protected:
    ~SessionStateFactory() = default;
};
// The factory a session uses; none: the session cannot start (Initialize fails).
using SeccStateFactory = const SessionStateFactory*;
// ---- end of the message states block ----

// The EVSE's DC status as the states answer it.
struct DC_EVSEStatusType {
    uint16_t NotificationMaxDelay;
    EVSENotificationType EVSENotification;
    IsolationLevelType EVSEIsolationStatus;
    DC_EVSEStatusCodeType EVSEStatusCode;
};

class SeccSession : public ThreadBase, public EvseSession {
public:
    // Pause before the connection closes when a state asks to end after its answer.
    static constexpr int kTerminateDelayMs = 1500;
    // Pause between the forced stop and the close, so that the last answer leaves first.
    static constexpr int kEndingDelayMs = 100;
    // Both pauses are deadlines on the session's clock: the turn that starts one returns (0), the
    // turns after it only look at the clock, and the first turn after the deadline takes the next
    // step of the ending (the forced stop, then the close, whose turn returns the ending code).
    // Waits of the first state: the handshake request is awaited for the default 60 s.
    static constexpr int kHandshakeBudgetMs = 1500;
    static constexpr int kHandshakeSequenceMs = 18000;

    // The stack of a session's thread. Measured: a whole ISO 15118-2 session over TLS used about
    // 19 KiB of it and a DIN SPEC 70121 session 17 KiB; the platform's default of 8 MiB per
    // session would let a burst of connections use up a 32-bit board's address space.
    static constexpr size_t kStackBytes = 256 * 1024;

    SeccSession() = default;
    // Takes ownership of the connection.
    explicit SeccSession(TCP_Client* connection) : m_pConnect(connection) {}
    ~SeccSession() override;

    const char* ThreadName() const override { return "SeccSession"; }

    // ---- request cycle ----
    // Peer address and MAC, session ID and challenge (from the cryptographic random generator),
    // and the first state (the supportedAppProtocol handshake, from the state factory). False
    // when the peer cannot be read or there is no first state.
    virtual bool Initialize();
    // One turn: connection test, read, V2GTP packet, the current state's answer, its result.
    int TskProc() override;
    // The pause between turns waits on the connection: a request that arrives is answered at
    // once instead of at the next 10 ms turn; without input the next turn comes as before. While
    // the ending waits for its deadline the pause ends no later than the deadline.
    void WaitNextTurn(int interval_us) override;
    // The ending waits for a deadline on the session's clock (its connection not yet closed).
    bool EndingPending() const { return m_endingWait != EndingWait::kNone; }
    // The state factory: makes the state that the current one names in NextState() current (and
    // returns its number); an unknown or unsupported next state is logged and the current state
    // kept (its number returned).
    virtual EM_SECC_STATE_T ChangeState();
    // Sends bytes on the connection (the PLC LED goes off): the connection's result.
    int Send(const unsigned char* data, int length);
    // Tests' stand-in for a session thread that runs late, as on a busy board: called on the
    // session's thread right after each answer has been written to the connection (before the
    // session takes its next step). Process-wide; none (the default) goes straight on.
    using SentSeam = void (*)(const SeccSession& session);
    static void SetSentSeam(SentSeam seam);
    // The EXI body of the packet being answered.
    const unsigned char* GetRawExiBody(int* length) const;
    SessionState* CurrentState() const { return m_pState; }
    // Replaces the current state (owned from here on; the previous one is deleted).
    void SetState(SessionState* state);
    // The factory that Initialize, ChangeState and Resume use (default: the one installed with
    // SetDefaultStateFactory when the session was made).
    void SetStateFactory(SeccStateFactory factory) { m_stateFactory = factory; }
    // The factory of the sessions made from now on: the station's states, installed by the
    // program's top at start-up (and by tests).
    static void SetDefaultStateFactory(SeccStateFactory factory);
    static SeccStateFactory DefaultStateFactory();
    // The peer's connection is TLS.
    bool IsSecureConnection() const;
    // The clock of the states' timers (default: the monotonic clock); set before Initialize.
    void SetClock(const station::Clock& clock) { m_pClock = &clock; }
    const station::Clock* Clock() const { return m_pClock; }
    // The station's configuration (kept by reference), handed in by whoever makes the session;
    // set before Initialize. Without one no transfer mode is supported and the states that need
    // the configuration fail.
    void SetConfigs(const SeccConfigs& configs) { m_pConfigs = &configs; }
    const SeccConfigs* Configs() const { return m_pConfigs; }
    // The adapter's status for the EVSE status elements of the answers.
    DC_EVSEStatusType EvseDcStatus() const;
    // AC modes (single and three phase) versus DC.
    bool IsAcVehicle() const;

    // Binding to the gun's adapter; binding twice is a programming error (logged, kept).
    void BindEVSEEntity(EvseInterface* evse);
    void UnbindEVSEEntity() { m_pEVSE = nullptr; }
    EvseInterface* EVSEEntity() const { return m_pEVSE; }

    // The adapter's forced stop: marks the session terminated (its next turn ends it), except for
    // a pause (-1003), which keeps the status for the pause path.
    void ForceTerminateSession(int reason) override;

    // The number of the current message state.
    EM_SECC_STATE_T GetState() const override { return m_emCurrentState.load(); }
    // Recorded by the state machine each time it makes a state current, and by the request cycle
    // just before it writes an answer that leads to another state: the vehicle may act on the
    // answer at once (it opens S2 as soon as it has read the PowerDelivery Stop answer), so from
    // then on the adapter judges the pilot by the state the answer leads to, however late this
    // session's thread makes that state current.
    void SetCurrentState(EM_SECC_STATE_T state) { m_emCurrentState.store(state); }

    // A paused session revived by a SessionSetup that presents its ID: takes the new connection
    // and the adapter, becomes resumed, continues at ServiceDiscovery and forgets the vehicle's
    // values of the paused charge (identifiers, protocol, payment option, transfer mode,
    // departure time and selected schedule stay). Always true.
    bool Resume(EvseInterface* evse, TCP_Client* connection) override;
    // Called by the session that handed its connection over, once it is done with it (its
    // SessionSetup answer is sent): until then the resumed session leaves the connection alone,
    // since one TLS connection must not be used by two threads at once.
    void ConnectionHandedOver() override { m_bAwaitingConnection = false; }

    // ---- EvseSession: what the adapter reads of the session ----
    bool IsEvReady() const override { return m_bEvStatusReady.load(); }
    const unsigned char* RemoteMac() const override { return m_usRemoteMAC; }
    int ErrCode() const override { return m_nErrCode; }
    EM_SESSION_STATUS_T SessionStatus() const override { return m_emSessionStatus.load(); }
    // The vehicle's values as they stand. Only the session's own thread (or one that runs before
    // it starts) may read them: that thread writes them, with no lock, as each request comes; an
    // adapter thread works from a copy that the adapter takes during the request's event.
    EvRequestValues RequestValues() const override;
    TCP_Client* Connection() const override { return m_pConnect; }
    void MarkHandedOver() override { m_emSessionStatus = EM_SESSION_HANDED_OVER; }
    bool StartTurns(int intervalUs) override { return CreateObserveThread(intervalUs); }

    // ---- the vehicle's values, stored by the states of both protocols ----
    // Copies at most 8 bytes of the EVCCID into m_evccID (the rest zero) and logs them. True.
    bool SetEVCC_ID(const unsigned char* bytes, int length);
    // Stores the option and returns 0, or: ERR_V2G_PAYMENT_REJECTED when a resumed session changes
    // it, when `config` (may be null) does not offer it, or for Contract when
    // `contractChainCheckable` is false; ERR_V2G_PAYMENT_NOT_SECURE for Contract without TLS.
    int SetPaymentOption(EM_PAYMENT_TYPE option, const SeccConfigs* config, bool contractChainCheckable = true);
    // Stored and true when the configuration lists the mode.
    bool SetEnergyTransferMode(EnergyTransferModeType mode);
    // The EV's target voltage (V) and current (A); a change is logged, and a target above the
    // adapter's maxima warned about. True.
    bool SetEvRequireOutput(double voltage, double current);
    // Ready flag, error code and (when 0..100) SoC of the last EV status; an error code is logged
    // by its name (for both protocols), a change of any of the three at level 6. True.
    bool UpdateEvStatus(const DC_EVStatusType& status);
    // Stored and true when the adapter's schedule list has a schedule with this ID.
    bool SelectSAScheduleTupleID(int id);
    // True when the charging profile stays within the selected SA schedule.
    bool MatchChargeProfile();
    // Stores the flag only with the payment option Contract (a receipt needs a contract key).
    bool SetMeterReceiptReqFlag(bool flag);

    V2GTP_HEAD_T m_v2gtpHead;   // the packet being answered; payload points into m_rxStream
    char* m_pChallenge = nullptr;  // Base64 text of 12 random bytes plus a line feed (malloc)
    SessionState* m_pState = nullptr;
    TCP_Client* m_pConnect = nullptr;
    EvseInterface* m_pEVSE = nullptr;
    bool m_bChargingStarted = false;
    std::atomic<EM_SESSION_STATUS_T> m_emSessionStatus{EM_SESSION_ACTIVE};
    unsigned char m_usRemoteIP[16] = {};
    unsigned char m_usRemoteMAC[kMacSize] = {};
    unsigned char m_sessionID[kSessionIdSize] = {};
    unsigned char m_evccID[8] = {};
    unsigned char m_evccEMAID[8] = {};
    EM_PROTOCOL_TYPE m_emPotocol = kProtocolUnknown;
    unsigned int m_versionNumberMajor = 0;
    unsigned int m_versionNumberMinor = 0;
    int64_t m_unixTimeStamp = 0;
    AppHandResponseCodeType m_handResult = kAppHandResponse_Failed_NoNegotiation;
    EnergyTransferModeType m_eEnergyTransferMode = kEnergyTransferModeType_DC_extended;
    DC_EVErrorCodeType m_emEvStatusErrorCode = kDC_EVErrorCodeType_NO_ERROR;
    EM_PAYMENT_TYPE m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    ChargingProfile m_ChargingProfile;
    int m_nErrCode = 0;  // result code that ended the session
    double m_fEVTargetVoltage = 0;         // V
    double m_fEVTargetCurrent = 0;         // A
    double m_fEVMaximumVoltageLimit = 0;   // V
    double m_fEVMaximumCurrentLimit = 0;   // A
    double m_fEVMaximumPowerLimit = 0;     // W
    double m_fEVEnergyCapcity = 0;         // Wh
    double m_fEVEnergyRequest = 0;         // Wh
    uint8_t m_ucEVFullSSOC = 0;            // %
    uint8_t m_ucEVBulkSSOC = 0;            // %
    int m_nEvDepartureTime = 0;            // s
    int m_nRemainingTimeToFullSoC = 0;     // s
    int m_nRemainingTimeToBulkSoC = 0;     // s
    int m_nEvStatusSoc = 0;                // % of the last DC EV status
    int m_nSAScheduleTupleID = 0;
    bool m_bBulkChargeComplete = false;
    bool m_bChargeComplete = false;
    std::atomic<bool> m_bEvStatusReady{false};
    bool m_bMeteringReceiptReqFlag = false;
    // Contract certificate chain received in PaymentDetails (Plug and Charge).
    PLC_Certificate m_contractCert;

protected:
    size_t StackBytes() const override { return kStackBytes; }

private:
    // What the ending waits for until its deadline.
    enum class EndingWait { kNone, kBeforeStop, kBeforeClose };

    // The ending sequence with code `code`: the forced stop, then the close after its pause (a
    // later turn). `code` for a handed-over session (nothing else to do), else 0.
    int EndSession(int code);
    // The close and the unregistering of the ending; returns `code`.
    int CloseEnded(int code);
    // Arms the ending's wait `wait` of `ms` on the session's clock, with the ending code `code`.
    void AwaitEnding(EndingWait wait, int ms, int code);
    // The ending's next step, its deadline passed: the turn's result.
    int ContinueEnding();
    // The state number of the current state (0 without one).
    EM_SECC_STATE_T CurrentStateNumber() const;

    std::atomic<EM_SECC_STATE_T> m_emCurrentState{EM_SECC_STATE_UNKNOWN};
    SeccStateFactory m_stateFactory = DefaultStateFactory();
    const station::Clock* m_pClock = &station::MonoClock::Instance();
    const SeccConfigs* m_pConfigs = nullptr;
    // The bytes of the connection, cut into V2GTP packets (a packet may span reads).
    V2GTPStream m_rxStream;
    // Session thread only: the last pause ended early on input, and the turn after it took
    // bytes or a packet. An early end whose turn took nothing (a socket that reports readable
    // but gives nothing the session can use) is followed by a plain pause, so it cannot spin.
    bool m_bWokeEarly = false;
    bool m_bTurnTookInput = false;
    // Set by Resume until the handing-over session calls ConnectionHandedOver().
    std::atomic<bool> m_bAwaitingConnection{false};
    // Session thread only: the ending's wait, its deadline (ms on m_pClock), its code and the
    // adapter it stops and unregisters from.
    EndingWait m_endingWait = EndingWait::kNone;
    int64_t m_nEndingAtMs = 0;
    int m_nEndingCode = 0;
    EvseInterface* m_pEndingEvse = nullptr;
};
