// The test EV: the vehicle's side of a V2G session, for the station's end-to-end tests and the
// simulation. It finds the station with SDP, connects over TCP or TLS, negotiates ISO 15118-2 or
// DIN SPEC 70121 with supportedAppProtocol and drives a whole charging session through the
// station's EXI codec, with the choices of EvConfig. Every request/response pair is recorded
// (names, response code, round-trip time and both EXI bodies) so that a test can decode and check
// each answer field by field.
//
// Typical use:
//     testev::EvConfig cfg;
//     cfg.host = "::1"; cfg.port = 50001;          // or cfg.sdp = true; cfg.sdpInterface = "eth1"
//     cfg.energy = testev::EvEnergy::kDc;
//     testev::TestEv ev(cfg);
//     testev::EvSessionResult r = ev.RunSession();
//     // r.rc == 0, r.messages[i].response == "CurrentDemandRes", ...
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testev {

// Result codes of the test EV (0 = the session ran to its end as configured).
enum EvResult : int {
    kEvOk = 0,
    kEvErrConfig = -20001,        // configuration cannot be used (missing file, bad key, ...)
    kEvErrSdp = -20002,           // no SDP answer
    kEvErrConnect = -20003,       // TCP connection or TLS handshake failed
    kEvErrTimeout = -20004,       // no (whole) response within responseTimeoutMs
    kEvErrClosed = -20005,        // the station closed the connection
    kEvErrFraming = -20006,       // V2GTP header wrong
    kEvErrDecode = -20007,        // response cannot be decoded
    kEvErrEncode = -20008,        // request cannot be encoded
    kEvErrUnexpected = -20009,    // response of another message type than the request
    kEvErrFailedResponse = -20010,  // the station answered with a FAILED response code
    kEvErrNoNegotiation = -20011,   // supportedAppProtocol failed
    kEvErrLoopLimit = -20012,       // Ongoing / PreCharge loop did not finish within its limit
    kEvErrSign = -20013,            // signature could not be made
    kEvErrFaultAnswered = -20014,   // the station answered a played fault without FAILED
};

enum class EvProtocol { kNone, kIso15118_2, kDin70121 };
enum class EvEnergy { kDc, kAc };
enum class EvPayment { kExternal, kContract };  // EIM / Plug-and-Charge

// One protocol of the supportedAppProtocol offer.
struct EvAppProtocol {
    std::string nameSpace;     // "urn:iso:15118:2:2013:MsgDef" or "urn:din:70121:2012:MsgDef"
    uint32_t major = 2;
    uint32_t minor = 0;
    uint8_t schemaId = 1;
    uint8_t priority = 1;      // 1 = highest
};
EvAppProtocol IsoOffer(uint8_t schemaId = 1, uint8_t priority = 1);
EvAppProtocol DinOffer(uint8_t schemaId = 2, uint8_t priority = 2);

// A fault to play at one request of the session. The request is named as on the wire without
// the protocol ("ServiceDiscoveryReq"); the n-th occurrence counts from 1.
struct EvFault {
    enum class Kind {
        kNone,
        kWrongSessionId,  // send that request with a SessionID other than the session's
        kSendInstead,     // send the request `instead` in its place (out of order)
    };
    Kind kind = Kind::kNone;
    std::string atRequest;
    int occurrence = 1;
    std::string instead;
};

struct EvConfig {
    // --- finding and reaching the station
    bool sdp = false;                  // ask SDP first and connect where it says
    std::string sdpInterface;          // interface of the SDP multicast (and of a link-local answer)
    std::string sdpAddress = "ff02::1";  // where the SDP request goes
    int sdpPort = 15118;
    int sdpTimeoutMs = 250;            // per attempt
    int sdpAttempts = 50;              // ISO 15118-2 allows 50 requests
    std::string host = "::1";          // used without SDP
    int port = 50001;
    bool tls = false;                  // SDP security 0x00 and TLS on the connection
    std::string tlsRootFile;           // PEM file of the root(s) that the station chain must reach
    bool tlsSkipVerify = false;        // tests only: accept any station certificate
    int connectTimeoutMs = 3000;
    int responseTimeoutMs = 5000;      // per request (the station's budget is far smaller)

    // --- the session's choices
    std::vector<EvAppProtocol> offer = {IsoOffer(), DinOffer()};
    EvEnergy energy = EvEnergy::kDc;
    EvPayment payment = EvPayment::kExternal;
    std::vector<uint8_t> evccId = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};  // MAC of the EV
    std::vector<uint8_t> resumeSessionId;   // non-empty: SessionSetup asks for this old session
    bool pause = false;                     // end with SessionStop Pause instead of Terminate
    std::vector<uint16_t> serviceDetailIds; // ServiceDetailReq for each of these
    std::vector<uint16_t> extraServices;    // selected besides the charge service

    // Plug-and-Charge (ISO 15118-2, Contract): PEM files made by the tests.
    std::string contractCertFile;
    std::vector<std::string> contractSubCertFiles;  // sub-CA certificates, leaf side first
    std::string contractKeyFile;                     // EC P-256 private key of the leaf
    std::string emaid = "DEMOC1234567890";
    std::string authorizationId = "ID1";             // Id of the signed AuthorizationReq

    // --- loops and values
    int chargeLoops = 3;          // CurrentDemandReq (DC) or ChargingStatusReq (AC) count
    int weldingLoops = 1;
    int ongoingLimit = 60;        // Authorization/ChargeParameter/CableCheck repeats while Ongoing
    int preChargeLimit = 60;      // PreCharge repeats until the target voltage is reached
    int loopDelayMs = 0;          // pause between repeated requests
    double preChargeToleranceV = 20.0;
    int soc = 50;                 // EVRESSSOC, %
    double targetVoltageV = 400.0;
    double targetCurrentA = 50.0;
    double maxVoltageV = 450.0;
    double maxCurrentA = 125.0;
    double maxPowerW = 50000.0;
    double acMaxCurrentA = 32.0;  // AC_EVChargeParameter
    double acMaxVoltageV = 400.0;
    double energyRequestWh = 20000.0;
    int maxEntriesSAScheduleTuple = 0;  // 0 = not sent
    bool sendChargingProfile = true;    // PowerDelivery Start carries the schedule as profile

    EvFault fault;
    // The DIN ChargeParameterDiscovery names this transfer type (tests of a refused AC type);
    // -1 = derived from `energy`.
    int dinTransferType = -1;

    // The vehicle's S2 switch on the control pilot: called with true when the EV closes it (State C,
    // before CableCheck in DC, before PowerDelivery Start in AC) and with false when it opens it
    // again (State B, after the PowerDelivery Stop response, before WeldingDetection). Empty: the
    // pilot is left to the caller.
    std::function<void(bool closed)> pilot;
    // Called with the request's name ("SessionStopReq") just before each request goes out, so that
    // a test may move the pilot (or wait for the station) at that moment. Empty: nothing.
    std::function<void(const std::string& request)> beforeRequest;

    // Log sink; empty = standard error. Lines are for a person to read.
    std::function<void(const std::string&)> log;
};

// One request and its response.
struct EvMessageRecord {
    std::string request;            // "SessionSetupReq", "supportedAppProtocolReq", ...
    std::string response;           // "" when none arrived
    int responseCode = -1;          // in the protocol's numbering; -1 without a response
    int evseProcessing = -1;        // Finished 0 / Ongoing 1 / ... where the response has it
    int64_t rttUs = 0;              // request sent to response read
    std::vector<uint8_t> requestExi;
    std::vector<uint8_t> responseExi;  // decode with the protocol's codec for field checks
};

struct EvSdpAnswer {
    uint8_t address[16] = {};
    int port = 0;
    int security = -1;
    int transport = -1;
    std::string addressText;
};

struct EvSessionResult {
    int rc = kEvOk;
    std::string error;                 // readable reason when rc != 0
    EvProtocol protocol = EvProtocol::kNone;
    int handshakeCode = -1;            // supportedAppProtocolRes ResponseCode
    std::vector<uint8_t> sessionId;    // from SessionSetupRes
    bool sdpUsed = false;
    EvSdpAnswer sdp;
    std::vector<EvMessageRecord> messages;

    // The records of one request name, in order.
    std::vector<const EvMessageRecord*> Find(const std::string& request) const;
    // "SessionSetupReq -> OK_NewSessionEstablished (1.2 ms)" lines and a total.
    std::string Summary() const;
};

class TestEv {
public:
    explicit TestEv(EvConfig config);

    // Runs one session from SDP (when configured) to SessionStop.
    EvSessionResult RunSession();
    // SDP only: one answer or kEvErrSdp.
    int Discover(EvSdpAnswer* answer);

    const EvConfig& Config() const { return m_config; }

private:
    EvConfig m_config;
};

// Names for log lines and summaries.
const char* IsoResponseCodeName(int code);
const char* DinResponseCodeName(int code);
const char* AppHandResponseCodeName(int code);

}  // namespace testev
