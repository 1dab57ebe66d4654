// The result codes of secc, in one place. Every operation that can fail returns 0 (or a positive
// value that it documents) or one of these negative codes; the session tells by the code whether
// it goes on, pauses or ends (session.h). Grouped by origin, in ranges:
//   -1 .. -1999        V2G request cycle, states and sessions
//   -10001 .. -10999   V2G transport and message checks
//   (the codec's own error numbers stay in src/secc/exi/exi_errors.hpp)
#pragma once

// ---- V2G request cycle and message states --------------------------------------------------
constexpr int ERR_V2G_UNKNOWN_STATE = -1010;          // the state object's number lies outside 3..18
constexpr int ERR_V2G_SERVICE_ID_INVALID = -1014;     // a selected service is not configured
constexpr int ERR_V2G_NO_CHARGE_SERVICE = -1016;      // the charging service was not selected
constexpr int ERR_V2G_CERTIFICATE_REJECTED = -1017;   // a certificate or chain did not verify
constexpr int ERR_V2G_NO_NEGOTIATION = -1030;         // the handshake found no common protocol
constexpr int ERR_V2G_EVSE_REFUSED = -1031;           // the adapter refused (or no usable signature)
constexpr int ERR_V2G_EXCHANGE_PARAM = -1032;         // a request value cannot be taken
constexpr int ERR_V2G_WRONG_PROTOCOL = -1041;         // document of another protocol than the session's
constexpr int ERR_V2G_EMPTY_EVCCID = -10004;          // SessionSetupReq without an EVCCID
constexpr int ERR_V2G_DECODE = -10005;                // the EXI request cannot be decoded
constexpr int ERR_V2G_UNKNOWN_SESSION = -10006;       // the header's SessionID is not the session's
constexpr int ERR_V2G_HANDSHAKE_FAILED = -10007;      // the handshake ended with Failed_NoNegotiation
constexpr int ERR_V2G_RENEGOTIATION_REJECTED = -10010;
constexpr int ERR_V2G_WELDING_REFUSED = -10011;
constexpr int ERR_V2G_EV_NOT_READY = -10012;          // the vehicle reports EVReady false
constexpr int ERR_V2G_EV_ERROR = -10013;              // the vehicle reports an error code
constexpr int ERR_V2G_PROFILE_INVALID = -10014;       // the charging profile does not fit the schedule
constexpr int ERR_V2G_TARIFF_INVALID = -10015;        // the SAScheduleTupleID is not offered
constexpr int ERR_V2G_TRANSFER_MODE_UNSUPPORTED = -10016;
constexpr int ERR_V2G_AUTHORIZATION_TIMEOUT = -10017;  // customer interaction longer than 54 s
