// EvseReplyValues as one line of text for the adapters' mapping tables: the fields a reply
// carries, in a fixed order, e.g. "processing=1 isolation=1 status=1 notification=2/-10 maxI=200".
#pragma once

#include <cstdio>
#include <string>

#include "EVSE/board_values.h"

// Turns the set fields of a reply into one string by appending "name=value" for each optional that
// holds a value. An unset field leaves no text, so comparing with an expected string also catches
// a field that was filled by mistake. The order of the lines below is part of the format: moving
// one breaks the expected strings.
inline std::string ReplyValuesText(const EvseReplyValues& v) {
    std::string s;
    auto add = [&s](const char* name, double value) {
        char b[64];
        // The separator depends on what is already in s, so the first field printed gets no
        // leading space, whichever it is. %g keeps six significant digits: 1234567 becomes
        // 1.23457e+06.
        std::snprintf(b, sizeof b, "%s%s=%g", s.empty() ? "" : " ", name, value);
        s += b;
    };
    if (v.processing) add("processing", *v.processing);
    if (v.isolation) add("isolation", *v.isolation);
    if (v.statusCode) add("status", *v.statusCode);
    // Written without add because it joins two integers. The delay shows only together with a
    // notification; a delay set alone leaves no text.
    if (v.notification) {
        char b[64];
        std::snprintf(b, sizeof b, "%snotification=%d/%d", s.empty() ? "" : " ", *v.notification,
                      v.notificationDelay);
        s += b;
    }
    if (v.maxCurrent) add("maxI", *v.maxCurrent);
    if (v.maxVoltage) add("maxU", *v.maxVoltage);
    if (v.maxPower) add("maxP", *v.maxPower);
    if (v.minCurrent) add("minI", *v.minCurrent);
    if (v.minVoltage) add("minU", *v.minVoltage);
    if (v.currentRegulationTolerance) add("tolerance", *v.currentRegulationTolerance);
    if (v.peakCurrentRipple) add("ripple", *v.peakCurrentRipple);
    if (v.energyToBeDelivered) add("energy", *v.energyToBeDelivered);
    if (v.presentVoltage) add("U", *v.presentVoltage);
    if (v.presentCurrent) add("I", *v.presentCurrent);
    if (v.currentLimitAchieved) add("limitI", *v.currentLimitAchieved);
    if (v.voltageLimitAchieved) add("limitU", *v.voltageLimitAchieved);
    if (v.powerLimitAchieved) add("limitP", *v.powerLimitAchieved);
    if (v.saScheduleId) add("tuple", *v.saScheduleId);
    return s;
}
