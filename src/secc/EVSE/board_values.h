// The values a serial adapter exchanges with its board, apart from the wire: the snapshot of the
// registered session's values that a request carries, and what a reply (or a board write) sets in
// the adapter. The adapters map these to and from their board's typed messages with plain
// functions, so each mapping is tested as a table without threads or a serial link.
#pragma once

#include <cstdint>
#include <optional>

#include "EVSE/evse_types.h"
#include "config/secc_types.h"
#include "EVSE/evse_session.h"

class EvseInterface;

// The request values of session s (its own snapshot); all defaults (present false) for none. The
// caller holds the lock that keeps s registered and runs on s's own thread (a request event).
inline EvRequestValues RequestValuesOf(const EvseSession* s) {
    return s != nullptr ? s->RequestValues() : EvRequestValues{};
}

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
// code, notification with its delay), then the limits and present values; a maximum or present
// voltage carried with its current is stored with it as one record.
void ApplyReplyValues(EvseInterface& evse, const EvseReplyValues& v);
