// The session snapshot of a board request and the storing of a board's reply.
#include "EVSE/board_values.h"

#include "EVSE/EVSE.h"

namespace {
template <class T, class U>
void Store(const std::optional<T>& value, U& target) {
    // An absent value leaves the target untouched, whereas a carried zero or false is stored like
    // any other value.
    if (value) target = *value;
}
// A voltage and a current of one write: both in one store, or the one carried alone.
void StorePair(const std::optional<float>& voltage, const std::optional<float>& current,
               AtomicVoltageCurrent& pair, AtomicVoltageCurrent::Voltage& voltageHalf,
               AtomicVoltageCurrent::Current& currentHalf) {
    // With 400 V and 100 A in one reply, a reader sees both or neither. Two separate stores would
    // let it pair 400 V with the previous current.
    if (voltage && current) {
        pair.store(VoltageCurrent{*voltage, *current});
        return;
    }
    // At most one of the two is present here, so the other half of the pair keeps its earlier
    // value.
    Store(voltage, voltageHalf);
    Store(current, currentHalf);
}
}  // namespace

void ApplyReplyValues(EvseInterface& e, const EvseReplyValues& v) {
    Store(v.processing, e.m_emProcess);
    Store(v.isolation, e.m_emIsolationLevel);
    Store(v.statusCode, e.m_emStatusCode);
    // The delay counts only together with a notification; a reply without one leaves the stored
    // notification and delay unchanged.
    if (v.notification) e.SetNotification(*v.notification, v.notificationDelay);
    StorePair(v.maxVoltage, v.maxCurrent, e.m_maximum, e.m_fMaximumVoltageLimit, e.m_fMaximumCurrentLimit);
    Store(v.maxPower, e.m_fMaximumPowerLimit);
    Store(v.minCurrent, e.m_fMinimumCurrentLimit);
    Store(v.minVoltage, e.m_fMinimumVoltageLimit);
    Store(v.currentRegulationTolerance, e.m_fCurrentRegulationTolerance);
    Store(v.peakCurrentRipple, e.m_fPeakCurrentRipple);
    Store(v.energyToBeDelivered, e.m_fEnergyToBeDelivered);
    StorePair(v.presentVoltage, v.presentCurrent, e.m_present, e.m_fPresentVoltage, e.m_fPresentCurrent);
    Store(v.currentLimitAchieved, e.m_bMaximumCurrentAchieved);
    Store(v.voltageLimitAchieved, e.m_bMaximumVoltageAchieved);
    Store(v.powerLimitAchieved, e.m_bMaximumPowerAchieved);
    Store(v.saScheduleId, e.m_nSAScheduleID);
}
