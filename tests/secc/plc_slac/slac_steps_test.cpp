// The controller's step table: each step the controller takes has its own handler, and a step
// value that belongs to the responders (or to no step) has none, so a turn in it logs and idles.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "plc_slac/slac_thread.h"

namespace {

struct Steps : PLCSlac {
    using PLCSlac::HandlerOf;
    using PLCSlac::StepHandler;
};

TEST(SlacStepTable, EachControllerStepHasItsOwnHandler) {
    const int controller[] = {kSlacIdle,          kSlacArbitrate,  kSlacDenied,     kSlacResetEF,
                              kSlacWakeUpStart,   kSlacWakeUpPwm,  kSlacWakeUpLink, kSlacHoldEF,
                              kSlacWaitEV,        kSlacACPause,    kSlacACPwm,      kSlacWaitParam,
                              kSlacFailed,        kSlacWaitLink,   kSlacMatched,    kSlacAmpMap,
                              kSlacDataConnected, kSlacLinkFailed, kSlacLeave};
    std::vector<Steps::StepHandler> seen;  // member pointers compare only for equality
    for (const int step : controller) {
        const Steps::StepHandler handler = Steps::HandlerOf(step);
        ASSERT_NE(handler, nullptr) << "step " << step;
        EXPECT_EQ(std::find(seen.begin(), seen.end(), handler), seen.end())
            << "step " << step << " shares a handler";
        seen.push_back(handler);
    }
    const int others[] = {kSlacParamConfirmed,
                          kSlacSounding,
                          kSlacAttenCharSent,
                          kSlacValidating,
                          kSlacBCBToggling,
                          kSlacMatching,
                          kSlacMatchValidated,
                          19,
                          24,
                          28,
                          -1};
    for (const int step : others) EXPECT_EQ(Steps::HandlerOf(step), nullptr) << "step " << step;
}

}  // namespace
