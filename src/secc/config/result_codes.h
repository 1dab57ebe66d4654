// The result codes of secc, in one place. Every operation that can fail returns 0 (or a positive
// value that it documents) or one of these negative codes; the session tells by the code whether
// it goes on, pauses or ends. Grouped by origin, in ranges:
//   -1 .. -1999        V2G sessions, the request cycle and the message states
//   -10001 .. -10999   V2G transport and message checks
//   -15000 .. -15999   EVSE controller links and SLAC
//   -16001 .. -16999   control pilot
// The EXI codec's own error numbers stay in exi/exi_errors.hpp.
#pragma once

// ---- V2G sessions, request cycle and message states ----------------------------------------
constexpr int ERR_V2G_FAILED = -1;
// With a meaning to the session's turn (every other negative value ends the session).
constexpr int ERR_V2G_STATE_CHANGE = -1001;         // hand the same request to the next state
constexpr int ERR_V2G_SESSION_TERMINATE = -1002;    // end after 1.5 s
constexpr int ERR_V2G_SESSION_PAUSE = -1003;        // pause: the object stays for resumption
constexpr int ERR_V2G_SEQUENCE_ERROR = -1004;       // answered FAILED_SequenceError; end
constexpr int ERR_V2G_SESSION_HANDED_OVER = -1005;  // a paused session took over the connection
constexpr int ERR_V2G_UNKNOWN_STATE = -1010;        // the state object's number lies outside 3..18
constexpr int ERR_V2G_SERVICE_ID_INVALID = -1014;   // a selected service is not configured
constexpr int ERR_V2G_PAYMENT_REJECTED = -1015;
constexpr int ERR_V2G_NO_CHARGE_SERVICE = -1016;    // the charging service was not selected
constexpr int ERR_V2G_CERTIFICATE_REJECTED = -1017;
constexpr int ERR_V2G_PAYMENT_NOT_SECURE = -1020;
constexpr int ERR_V2G_NO_NEGOTIATION = -1030;       // the handshake found no common protocol
constexpr int ERR_V2G_EVSE_REFUSED = -1031;         // the adapter refused (or no usable signature)
constexpr int ERR_V2G_EXCHANGE_PARAM = -1032;       // a request value cannot be taken
constexpr int ERR_V2G_CONNECTION_LOST = -1040;
constexpr int ERR_V2G_WRONG_PROTOCOL = -1041;       // a document of another protocol than the session's
// RegisterClient.
constexpr int ERR_V2G_SESSION_INIT = -1100;
constexpr int ERR_V2G_SESSION_REGISTER = -1101;
constexpr int ERR_V2G_NO_MATCHING_DEVICE = -1102;

// ---- V2G transport and message checks ------------------------------------------------------
// V2GTP header errors: a forced stop for these keeps the CP PWM duty as it is.
constexpr int ERR_V2G_V2GTP_VERSION = -10001;
constexpr int ERR_V2G_PAYLOAD_TYPE = -10002;
constexpr int ERR_V2G_V2GTP_LENGTH = -10003;
constexpr int ERR_V2G_EMPTY_EVCCID = -10004;         // SessionSetupReq without an EVCCID
constexpr int ERR_V2G_DECODE = -10005;               // the EXI request cannot be decoded
constexpr int ERR_V2G_UNKNOWN_SESSION = -10006;      // the header's SessionID is not the session's
constexpr int ERR_V2G_HANDSHAKE_FAILED = -10007;     // the handshake ended with Failed_NoNegotiation
constexpr int ERR_V2G_SEQUENCE_TIMEOUT = -10008;     // sequence wait exceeded, or a header Notification
constexpr int ERR_V2G_RENEGOTIATION_REJECTED = -10010;
constexpr int ERR_V2G_WELDING_REFUSED = -10011;
constexpr int ERR_V2G_EV_NOT_READY = -10012;         // the vehicle reports EVReady false
constexpr int ERR_V2G_EV_ERROR = -10013;             // the vehicle reports an error code
constexpr int ERR_V2G_PROFILE_INVALID = -10014;      // the charging profile does not fit the schedule
constexpr int ERR_V2G_TARIFF_INVALID = -10015;       // the SAScheduleTupleID is not offered
constexpr int ERR_V2G_TRANSFER_MODE_UNSUPPORTED = -10016;
constexpr int ERR_V2G_AUTHORIZATION_TIMEOUT = -10017;  // customer interaction longer than 54 s

// ---- EVSE controller links and SLAC --------------------------------------------------------
constexpr int ERR_EVSE_NO_REPLY = -15000;  // no controller reply in time
// Tul requests whose reply did not come.
constexpr int ERR_TUL_SESSION_SETUP_TIMEOUT = -15001;
constexpr int ERR_TUL_SERVICE_DISCOVERY_TIMEOUT = -15002;
constexpr int ERR_TUL_PAYMENT_SELECTION_TIMEOUT = -15003;
constexpr int ERR_TUL_CHARGE_PARAMETER_TIMEOUT = -15004;
constexpr int ERR_TUL_POWER_DELIVERY_TIMEOUT = -15005;
constexpr int ERR_TUL_AUTHORIZATION_TIMEOUT = -15006;
constexpr int ERR_TUL_CABLE_CHECK_TIMEOUT = -15007;
constexpr int ERR_TUL_PRE_CHARGE_TIMEOUT = -15008;
constexpr int ERR_TUL_CURRENT_DEMAND_TIMEOUT = -15009;
constexpr int ERR_TUL_WELDING_DETECTION_TIMEOUT = -15010;
constexpr int ERR_TUL_SESSION_STOP_TIMEOUT = -15011;
// Last error of a SLAC run (m_nSlacErrCode).
constexpr int ERR_SLAC_NO_EV = -15050;          // no vehicle at 5 % duty in B, C or D within 20 s
constexpr int ERR_SLAC_MATCH_TIMEOUT = -15051;  // no responder matched within 50 s
constexpr int ERR_SLAC_LINK_TIMEOUT = -15052;   // own modem reported no link within 12 s
constexpr int ERR_SLAC_SDP_TIMEOUT = -15053;    // no V2G data connection within 17 s
// Nolt adapter. The time-out codes go to TimeoutAction (and from there to the board as the stop
// reason); the hook itself answers ERR_EVSE_NO_REPLY. There is no -15102.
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
// Table adapter: a board whose status register is older than 3000 ms. Deliberately the value of
// the Nolt adapter's heartbeat loss (the only value with two names).
constexpr int ERR_TABLE_BOARD_LOST = ERR_NOLT_HEARTBEAT_LOST;

// ---- control pilot -------------------------------------------------------------------------
constexpr int ERR_CP_ERROR_CHARGING = -16001;  // CP went from C/D back to B while charging
constexpr int ERR_PLUG_OUT = -16002;           // plug removed (State A)
constexpr int ERR_WAKEUP_AFTER_EIM = -16003;   // C to B on an AC station after EIM basic charging
