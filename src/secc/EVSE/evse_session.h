// EvseSession: what the gun's adapter needs of the V2G session registered with it, and the values
// that the two exchange (session and message-state numbers, payment option, the snapshot of the
// vehicle's request values). The session implements it; the adapter holds it as m_pSession and
// never sees the session's request cycle or transport.
#pragma once

#include <cstdint>

#include "EVSE/evse_types.h"
#include "config/secc_types.h"

class EvseInterface;
class TCP_Client;  // the session's connection, only passed through on a resumption

enum EM_SESSION_STATUS_T {
    EM_SESSION_ACTIVE = 0,
    EM_SESSION_PAUSED = 1,
    EM_SESSION_TERMINATED = 2,
    EM_SESSION_HANDED_OVER = 3,  // a resumed session took over this session's connection
    EM_SESSION_RESUMED = 4,
};

// Message states of a charging session, in request order.
enum EM_SECC_STATE_T {
    EM_SECC_STATE_UNKNOWN = 0,
    EM_SECC_STATE_SUPPORTED_APP_PROTOCOL = 1,
    EM_SECC_STATE_SESSION_SETUP = 2,
    EM_SECC_STATE_SERVICE_DISCOVERY = 3,
    EM_SECC_STATE_SERVICE_DETAIL = 4,
    EM_SECC_STATE_PAYMENT_SERVICE_SELECTION = 5,
    EM_SECC_STATE_CERTIFICATE_INSTALLATION = 6,
    EM_SECC_STATE_CERTIFICATE_UPDATE = 7,
    EM_SECC_STATE_PAYMENT_DETAILS = 8,
    EM_SECC_STATE_AUTHORIZATION = 9,
    EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY = 10,
    EM_SECC_STATE_CABLE_CHECK = 11,
    EM_SECC_STATE_PRE_CHARGE = 12,
    EM_SECC_STATE_POWER_DELIVERY = 13,
    EM_SECC_STATE_CHARGING_STATUS = 14,
    EM_SECC_STATE_CURRENT_DEMAND = 15,
    EM_SECC_STATE_METERING_RECEIPT = 16,
    EM_SECC_STATE_WELDING_DETECTION = 17,
    EM_SECC_STATE_SESSION_STOP = 18,
};

enum EM_PAYMENT_TYPE {
    EM_PAYMENT_CONTRACT = 0,  // Plug and Charge
    EM_PAYMENT_EXTERNAL = 1,  // external identification (EIM)
};

// DC_EVErrorCodeType of ISO 15118-2.
enum DC_EVErrorCodeType {
    kDC_EVErrorCodeType_NO_ERROR = 0,
    kDC_EVErrorCodeType_FAILED_RESSTemperatureInhibit = 1,
    kDC_EVErrorCodeType_FAILED_EVShiftPosition = 2,
    kDC_EVErrorCodeType_FAILED_ChargerConnectorLockFault = 3,
    kDC_EVErrorCodeType_FAILED_EVRESSMalfunction = 4,
    kDC_EVErrorCodeType_FAILED_ChargingCurrentdifferential = 5,
    kDC_EVErrorCodeType_FAILED_ChargingVoltageOutOfRange = 6,
    kDC_EVErrorCodeType_Reserved_A = 7,
    kDC_EVErrorCodeType_Reserved_B = 8,
    kDC_EVErrorCodeType_Reserved_C = 9,
    kDC_EVErrorCodeType_FAILED_ChargingSystemIncompatibility = 10,
    kDC_EVErrorCodeType_NoData = 11,
};

// ResponseCode of supportedAppProtocolRes.
enum AppHandResponseCodeType {
    kAppHandResponse_OK_SuccessfulNegotiation = 0,
    kAppHandResponse_OK_SuccessfulNegotiationWithMinorDeviation = 1,
    kAppHandResponse_Failed_NoNegotiation = 2,
};

// A session's values as the adapter sees them, copied at one moment on the session's own thread
// (which writes them as each request comes).
struct EvRequestValues {
    bool present = false;  // a session was registered; every other field keeps its default without
    EM_SECC_STATE_T state = EM_SECC_STATE_UNKNOWN;  // GetState()
    // DC_EVStatus
    bool evReady = false;
    DC_EVErrorCodeType errorCode = kDC_EVErrorCodeType_NO_ERROR;
    int soc = 0;
    // Handshake and SessionSetup
    EM_PROTOCOL_TYPE protocol = kProtocolUnknown;
    unsigned int versionMajor = 0;
    unsigned int versionMinor = 0;
    AppHandResponseCodeType handResult = kAppHandResponse_Failed_NoNegotiation;
    unsigned char evccId[8] = {};
    unsigned char sessionId[8] = {};
    // Service selection and charge parameters
    EM_PAYMENT_TYPE paymentOption = EM_PAYMENT_EXTERNAL;
    int scheduleTupleId = 0;
    EnergyTransferModeType transferMode = kEnergyTransferModeType_DC_extended;
    int departureTime = 0;  // s
    double maxCurrent = 0;  // A
    double maxPower = 0;    // W
    double maxVoltage = 0;  // V
    double energyCapacity = 0;  // Wh
    double energyRequest = 0;   // Wh
    uint8_t fullSoc = 0;
    uint8_t bulkSoc = 0;
    // PreCharge and CurrentDemand
    double targetVoltage = 0;  // V
    double targetCurrent = 0;  // A
    bool bulkComplete = false;
    bool chargeComplete = false;
    int remainingToFull = 0;  // s
    int remainingToBulk = 0;  // s
};

class EvseSession {
public:
    static constexpr int kSessionIdSize = 8;
    static constexpr int kMacSize = 6;

    virtual ~EvseSession() = default;

    // The adapter's forced stop with its reason (a result code, -1003 for a pause).
    virtual void ForceTerminateSession(int reason) = 0;
    // The number of the current message state.
    virtual EM_SECC_STATE_T GetState() const = 0;
    // EVReady of the vehicle's last DC status.
    virtual bool IsEvReady() const = 0;
    // The vehicle's MAC (kMacSize bytes).
    virtual const unsigned char* RemoteMac() const = 0;
    // The result code that ended the session (0 while none).
    virtual int ErrCode() const = 0;
    virtual EM_SESSION_STATUS_T SessionStatus() const = 0;
    // The snapshot of the vehicle's values that a board request carries; called on the session's
    // own thread (a request event), never on the adapter's.
    virtual EvRequestValues RequestValues() const = 0;

    // ---- resumption of a paused session ----
    // The connection that this session answers on (handed to the resumed session).
    virtual TCP_Client* Connection() const = 0;
    // This session's connection has gone to a resumed session: it ends without answering more.
    virtual void MarkHandedOver() = 0;
    // Revives this paused session on the new connection and adapter. Always true.
    virtual bool Resume(EvseInterface* evse, TCP_Client* connection) = 0;
    // Starts the revived session's turns every intervalUs.
    virtual bool StartTurns(int intervalUs) = 0;
    // Called on the revived session by the one that handed its connection over, once that one
    // is done with it.
    virtual void ConnectionHandedOver() = 0;
};
