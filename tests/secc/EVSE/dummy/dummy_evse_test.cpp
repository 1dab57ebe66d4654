// The simulated controller: its limits, its CableCheck counter, its simulated output, its
// Initialize (with the SLAC double from the factory) and a plug-in through its own 1 ms thread.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "EVSE/dummy/dummyEVSE.h"

using namespace evse_test;
using Strings = std::vector<std::string>;

namespace {

const unsigned char kMac[6] = {0x02, 0x0d, 0x0e, 0x0f, 0x10, 0x11};

// Base set-up runs before Connect, so every test in this fixture begins with m_session connected
// under kMac.
class DummyEvse : public AdapterTest<DummyInterface> {
protected:
    void SetUp() override {
        AdapterTest<DummyInterface>::SetUp();
        Connect(m_session, kMac);
    }
};

// Each offered limit is the smaller of the vehicle's request and the rating of 20 A, 1000 V or
// 80000 W. In the first row 125 A is cut to 20 A and 200000 W to 80000 W, while 500 V passes
// unchanged; in the second only the voltage is cut, from 1200 V to 1000 V. The minimums stay at 1
// A and 400 V whatever is asked.
TEST_F(DummyEvse, OffersWhatTheVehicleAsksForUpToItsRatings) {
    struct Case {
        double evAmps, evVolts, evWatts;
        float amps, volts, watts;
    };
    const Case cases[] = {
        {125, 500, 200000, 20, 500, 80000},
        {10, 1200, 5000, 10, 1000, 5000},
        {20, 1000, 80000, 20, 1000, 80000},  // at the ratings: the ratings
    };
    for (const Case& c : cases) {
        m_session.m_fEVMaximumCurrentLimit = c.evAmps;
        m_session.m_fEVMaximumVoltageLimit = c.evVolts;
        m_session.m_fEVMaximumPowerLimit = c.evWatts;
        ASSERT_EQ(m_evse.EventChargeParameterDiscoveryReq(), 0);
        // The expected limits are whole numbers that a float holds exactly, so plain equality
        // works without a tolerance.
        EXPECT_EQ(m_evse.m_fMaximumCurrentLimit.load(), c.amps) << c.evAmps;
        EXPECT_EQ(m_evse.m_fMaximumVoltageLimit.load(), c.volts) << c.evVolts;
        EXPECT_EQ(m_evse.m_fMaximumPowerLimit.load(), c.watts) << c.evWatts;
        EXPECT_EQ(m_evse.m_fMinimumCurrentLimit.load(), 1.0f);
        EXPECT_EQ(m_evse.m_fMinimumVoltageLimit.load(), 400.0f);
        EXPECT_EQ(m_evse.m_fCurrentRegulationTolerance.load(), 1.0f);
        EXPECT_EQ(m_evse.m_fPeakCurrentRipple.load(), 1.0f);
        EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
        EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    }
    // A refused request sets nothing.
    m_session.m_fEVMaximumCurrentLimit = 10000.5;
    // Read after the three accepted rows, so an equal count afterwards shows that the refusal was
    // not counted. The 20 A checked last is what the third row left behind.
    const int countBefore = m_evse.m_nRequestCount;
    EXPECT_EQ(m_evse.EventChargeParameterDiscoveryReq(), kResponseCodeType_FAILED_WrongChargeParameter);
    EXPECT_EQ(m_evse.m_nRequestCount, countBefore);
    EXPECT_EQ(m_evse.m_fMaximumCurrentLimit.load(), 20.0f);
}

// The counter is shared by all request types, not kept for CableCheck alone. Two requests come
// before the loop, so CableCheck number n brings it to n + 2: number 8 makes 10 and number 18
// makes 20.
TEST_F(DummyEvse, CableCheckFinishesWhenTheRequestCounterReachesAMultipleOfTen) {
    m_evse.m_emCPStatus = kCPVol_6V;
    m_session.m_fEVMaximumCurrentLimit = 100;
    ASSERT_EQ(m_evse.EventAuthorizationReq("", nullptr), 0);   // counter 1
    ASSERT_EQ(m_evse.EventChargeParameterDiscoveryReq(), 0);  // counter 2
    std::vector<int> finished;
    for (int request = 1; request <= 20; ++request) {
        ASSERT_EQ(m_evse.EventCableCheckReq(), 0);
        if (m_evse.m_emProcess.load() == kEVSEProcessingType_Finished) {
            finished.push_back(request);
            EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
            EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Ready);
        } else {
            // This branch also covers requests 9 to 17, so a finished check does not stay
            // finished: at counter 11 the isolation level is Invalid again and monitoring is
            // reported as active.
            EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Invalid);
            EXPECT_EQ(m_evse.m_emStatusCode.load(),
                      kDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive);
        }
    }
    EXPECT_EQ(finished, (std::vector<int>{8, 18}));

    // A refused CableCheck (CP in B) does not count.
    m_evse.m_emCPStatus = kCPVol_9V;
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_FAILED);
    // 2 requests before the loop plus 20 inside it; the refused one leaves the sum at 22.
    EXPECT_EQ(m_evse.m_nRequestCount, 22);
}

// The steps build on one another: a refused PreCharge, an accepted one, CurrentDemand, then
// WeldingDetection. Each present value is checked right after its request, with no ramp or waiting
// time in between.
TEST_F(DummyEvse, OutputFollowsTheVehicleAtOnce) {
    m_evse.m_emCPStatus = kCPVol_9V;
    m_session.m_fEVTargetVoltage = 380;
    EXPECT_EQ(m_evse.EventPreChargeReq(), kResponseCodeType_FAILED) << "State B refuses PreCharge";
    EXPECT_EQ(m_evse.m_fPresentVoltage.load(), 0.0f) << "nothing simulated before the check";

    m_evse.m_emCPStatus = kCPVol_6V;
    EXPECT_EQ(m_evse.EventPreChargeReq(), 0);
    EXPECT_EQ(m_evse.m_fPresentVoltage.load(), 380.0f);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);

    // Set directly because this test sends no ChargeParameterDiscovery, which would otherwise fill
    // in the maximum.
    m_evse.m_fMaximumCurrentLimit = 20;
    m_session.m_fEVTargetVoltage = 400;
    m_session.m_fEVTargetCurrent = 100;  // above the 20 A maximum: only a warning
    EXPECT_EQ(m_evse.EventCurrentDemandReq(), 0);
    EXPECT_EQ(m_evse.m_fPresentVoltage.load(), 400.0f);
    EXPECT_EQ(m_evse.m_fPresentCurrent.load(), 100.0f);
    // The three limit flags stay false even though the simulated 100 A is five times the maximum
    // set above.
    EXPECT_FALSE(m_evse.m_bMaximumCurrentAchieved.load());
    EXPECT_FALSE(m_evse.m_bMaximumVoltageAchieved.load());
    EXPECT_FALSE(m_evse.m_bMaximumPowerAchieved.load());

    // WeldingDetection is accepted in State B, where PreCharge was refused, and it brings the
    // simulated current from 100 A down to 0.
    m_evse.m_emCPStatus = kCPVol_9V;
    EXPECT_EQ(m_evse.EventWeldingDetectionReq(), 0);
    EXPECT_EQ(m_evse.m_fPresentCurrent.load(), 0.0f);
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Renegotiate, 1), kResponseCodeType_FAILED);
}

TEST(DummyStartup, InitializeCreatesTheControllerEnablesSlacAndSetsTheRatings) {
    FakeSysfs::Reset();
    // State A, about 12 V, is on the ADC before the adapter is built, so start-up finds no vehicle
    // connected.
    FakeSysfs::WriteAdcRaw(0, kRawStateA);
    SeccConfigs config("unused.ini");
    config.m_EVSE_ID = "DE*ABC*E12345*1";
    config.m_devname = "eth1";
    // No DC support is what the factory later sees as isAc being true.
    config.m_bDCSupport = false;

    FakeSlac* slac = nullptr;
    std::string ifname;
    bool ac = false;
    {
        // The inner scope destroys this adapter before a second one for gun 0 is built below.
        DummyInterface evse(0);
        evse.SetConfigs(config);
        // The factory hands over a raw pointer. The local slac only observes it and is used just
        // while evse is alive.
        evse.SetSlacFactory([&](EvseInterface* owner, const char* name, bool isAc) -> SlacController* {
            EXPECT_EQ(owner, &evse);
            ifname = name;
            ac = isAc;
            slac = new FakeSlac;
            return slac;
        });
        EXPECT_STREQ(evse.ThreadName(), "DummyEVSE");
        EXPECT_EQ(evse.Initialize(), 0);
        ASSERT_EQ(evse.Slac(), slac);
        // The order matters: the controller is initialized first, and only then is its thread
        // started, with an interval of 10000 us (10 ms).
        EXPECT_EQ(slac->Calls(), (Strings{"Initialize", "Thread 10000"}));
        EXPECT_EQ(ifname, "eth1");
        EXPECT_TRUE(ac);
        EXPECT_STREQ(evse.m_evseID, "DE*ABC*E12345*1");
        EXPECT_TRUE(evse.m_bSLACEnabled.load());
        EXPECT_EQ(evse.m_fMaximumCurrentLimit.load(), 20.0f);
        EXPECT_EQ(evse.m_fMaximumPowerLimit.load(), 80000.0f);
        EXPECT_EQ(evse.m_fMaximumVoltageLimit.load(), 1000.0f);
        EXPECT_EQ(evse.m_fMinimumCurrentLimit.load(), 1.0f);
        EXPECT_EQ(evse.m_fMinimumVoltageLimit.load(), 400.0f);
        EXPECT_EQ(evse.CpPwmDuty(), 100) << "the self-test ends at 100 %";
        // The sysfs duty_cycle file is in nanoseconds, so 1000000 is the full 1 ms period of the 1
        // kHz pilot, which matches 100 %. Read returns the file unchanged, hence the newline.
        EXPECT_EQ(FakeSysfs::Read(FakeSysfs::DutyFile(0)), "1000000\n");
    }

    // Without a controller the adapter runs with SLAC absent.
    DummyInterface bare(0);
    bare.SetSlacFactory(nullptr);
    EXPECT_EQ(bare.Initialize(), 0);
    EXPECT_EQ(bare.Slac(), nullptr);
    // No expectation follows: the point is that both calls return when there is no controller to
    // launch.
    bare.EventPlug(kPlugIn);
    bare.EventPlug(kPlugOut);
}

// The adapter's own thread: a vehicle plugged in on the fake tree starts SLAC a few turns later.
TEST(DummyThread, PlugInThroughTheAdcFileReachesTheController) {
    FakeSysfs::Reset();
    FakeSysfs::WriteAdcRaw(0, kRawStateA);
    DummyInterface evse(0);
    auto* slac = new FakeSlac;
    // m_pSlac takes ownership, so slac may be used only as long as evse exists. Controller and
    // enable flag are both in place before the thread starts and can look at them.
    evse.m_pSlac.reset(slac);
    evse.EnableSLAC(true);
    ASSERT_TRUE(evse.CreateObserveThread(1000));
    // Polls up to 400 times with 5 ms pauses, so a missing call fails after roughly 2 s instead of
    // hanging. Calls() returns a copy taken under the lock, so the loop can walk it while the
    // adapter's thread goes on recording.
    auto waitFor = [&](const std::string& call) {
        for (int i = 0; i < 400; ++i) {
            for (const std::string& c : slac->Calls()) {
                if (c == call) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    EXPECT_TRUE(waitFor("Launch 0")) << "State A at start: plug-out";
    // Cleared only after the plug-out launch was seen, so that the wait below looks at calls made
    // from here on.
    slac->ClearCalls();
    FakeSysfs::WriteAdcRaw(0, kRawStateB);
    EXPECT_TRUE(waitFor("Launch 1")) << "State B: plug-in";
    // The thread is stopped before the final status is read, so no further turn can change it. Raw
    // 2740 gives about 9.0 V, which is State B.
    evse.TerminateObserveThread();
    EXPECT_EQ(evse.CPStatus(), kCPVol_9V);
}

}  // namespace
