// The values a serial adapter exchanges with its board, apart from the wire: the snapshot of the
// registered session's values that a request carries, and what a reply (or a board write) sets in
// the adapter. The adapters map these to and from their board's typed messages with plain
// functions, so each mapping is tested as a table without threads or a serial link.
#pragma once

#include <cstdint>
#include <optional>

#include "EVSE/evse_types.h"
#include "config/secc_types.h"
#include "session/session.h"

class EvseInterface;

// The registered session's values, copied at one moment under the adapter's session lock.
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
// The values of session s; all defaults (present false) for none. The caller holds the lock that
// keeps s registered.
EvRequestValues RequestValuesOf(const SeccSession* s);

// What a reply sets in the adapter: only the fields it carries (and that hold a valid value).
struct EvseReplyValues {
    std::optional<EVSEProcessingType> processing;
    std::optional<IsolationLevelType> isolation;
    std::optional<DC_EVSEStatusCodeType> statusCode;
    std::optional<EVSENotificationType> notification;
    int16_t notificationDelay = 0;  // s, with notification
    std::optional<float> maxCurrent;
    std::optional<float> maxVoltage;
    std::optional<float> maxPower;
    std::optional<float> minCurrent;
    std::optional<float> minVoltage;
    std::optional<float> currentRegulationTolerance;
    std::optional<float> peakCurrentRipple;
    std::optional<float> energyToBeDelivered;
    std::optional<float> presentVoltage;
    std::optional<float> presentCurrent;
    std::optional<bool> currentLimitAchieved;
    std::optional<bool> voltageLimitAchieved;
    std::optional<bool> powerLimitAchieved;
    std::optional<int> saScheduleId;
};
// Stores the carried fields in the adapter: EVSEProcessing, the EVSE status (isolation, status
// code, notification with its delay), then the limits and present values.
void ApplyReplyValues(EvseInterface& evse, const EvseReplyValues& v);
