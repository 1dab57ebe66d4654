// CP bands, the four-reading debounce and the plug events that reach the SLAC controller, played
// by writing raw ADC values into the fake sysfs tree and running adapter turns one by one.
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "EVSE/driver.h"

using namespace evse_test;
using Strings = std::vector<std::string>;

namespace {

TEST(CpBands, BandEdgesAreIncludedAndGapsBelongToNoState) {
    struct Case {
        float volts;
        int band;
    };
    const Case cases[] = {
        {13.3f, kCPVol_12V}, {11.0f, kCPVol_12V}, {10.99f, kCpBandGap}, {10.0f, kCPVol_9V},
        {8.0f, kCPVol_9V},   {7.99f, kCpBandGap}, {7.0f, kCPVol_6V},    {5.0f, kCPVol_6V},
        {4.5f, kCpBandGap},  {4.0f, kCPVol_3V},   {2.0f, kCPVol_3V},    {1.5f, kCpBandGap},
        {1.0f, kCPVol_0V},   {0.0f, kCPVol_0V},   {-12.0f, kCPVol_0V},
    };
    for (const Case& c : cases) EXPECT_EQ(CpBandOfVoltage(c.volts), c.band) << c.volts << " V";
    EXPECT_STREQ(CPStateName(kCPVol_0V), "State E/F");
    EXPECT_STREQ(CPStateName(kCPVol_12V), "State A");
    EXPECT_STREQ(CPStateName(7), "State unknown");
}

using CpDebounce = AdapterTest<EvseInterface>;

// Each row plays raw readings one turn each from State E/F and names the CP state after them.
TEST_F(CpDebounce, NewStateTakesEffectOnTheFourthConsecutiveReadingInItsBand) {
    struct Case {
        const char* name;
        std::vector<int> raws;
        CP_STATUS_T expected;
    };
    const Case cases[] = {
        {"three readings are not enough", {kRawStateB, kRawStateB, kRawStateB}, kCPVol_0V},
        {"the fourth changes it", {kRawStateB, kRawStateB, kRawStateB, kRawStateB}, kCPVol_9V},
        {"alternating bands never change it",
         {kRawStateA, kRawStateB, kRawStateA, kRawStateB, kRawStateA, kRawStateB, kRawStateA, kRawStateB},
         kCPVol_0V},
        {"a gap reading keeps the count",
         {kRawStateC, kRawStateC, kRawGapBC, kRawStateC, kRawStateC}, kCPVol_6V},
        {"a gap reading does not count itself",
         {kRawStateC, kRawStateC, kRawGapBC, kRawStateC}, kCPVol_0V},
        {"only gap readings", {kRawGapBC, kRawGapBC, kRawGapBC, kRawGapBC, kRawGapBC}, kCPVol_0V},
        {"raw 3375 (10.999 V) is between B and A", {3375, 3375, 3375, 3375}, kCPVol_0V},
        {"raw 3376 (11.003 V) is State A", {3376, 3376, 3376, 3376}, kCPVol_12V},
        {"raw 183 (0.998 V) is State E/F after B",
         {kRawStateB, kRawStateB, kRawStateB, kRawStateB, 183, 183, 183, 183}, kCPVol_0V},
        {"raw 184 (1.001 V) is a gap after B",
         {kRawStateB, kRawStateB, kRawStateB, kRawStateB, 184, 184, 184, 184}, kCPVol_9V},
        {"an interrupted run starts over",
         {kRawStateD, kRawStateD, kRawStateD, kRawStateC, kRawStateD, kRawStateD, kRawStateD}, kCPVol_0V},
        {"State D", {kRawStateD, kRawStateD, kRawStateD, kRawStateD}, kCPVol_3V},
    };
    for (const Case& c : cases) {
        Inspectable<EvseInterface> evse(0);
        for (int raw : c.raws) {
            FakeSysfs::WriteAdcRaw(0, raw);
            evse.TskProc();
        }
        EXPECT_EQ(evse.CPStatus(), c.expected) << c.name;
    }
}

TEST_F(CpDebounce, RepeatCountSaturatesInsteadOfWrapping) {
    Play(kRawStateB);
    ASSERT_EQ(m_evse.CPStatus(), kCPVol_9V);
    m_evse.m_nCPRepeat = INT_MAX - 1;
    Play(kRawStateB, 3);  // a signed wrap here would be undefined (and caught by UBSan)
    EXPECT_EQ(m_evse.m_nCPRepeat, INT_MAX);
    EXPECT_EQ(m_evse.CPStatus(), kCPVol_9V);
    Play(kRawStateC);
    EXPECT_EQ(m_evse.CPStatus(), kCPVol_6V);
}

class PlugEvents : public AdapterTest<EvseInterface> {
protected:
    // The vehicle in C from a fresh plug-in, with an active session in `state` connected on the
    // gun and the duty that SLAC leaves: the next pilot move is judged by that state's rules.
    void Charging(EM_SECC_STATE_T state, bool evReady = true) {
        const unsigned char mac[6] = {0x02, 9, 8, 7, 6, 5};
        Play(kRawStateA);
        Play(kRawStateB);
        Play(kRawStateC);
        m_session.m_emSessionStatus = EM_SESSION_ACTIVE;
        Connect(m_session, mac);
        m_session.SetCurrentState(state);
        m_session.m_bEvStatusReady = evReady;
        m_evse.ChgPwmDuty(5);
    }
};

TEST_F(PlugEvents, PlayAtoBtoCtoBtoA) {
    struct Step {
        const char* name;
        int raw;
        CP_STATUS_T state;
        Strings slacCalls;
        bool stopped;  // forced stop: duty 100 %, emergency output on
    };
    const Step steps[] = {
        {"State A at start: plug-out", kRawStateA, kCPVol_12V, {"Launch 0"}, true},
        {"State B: plug-in starts SLAC", kRawStateB, kCPVol_9V, {"Launch 1"}, false},
        {"State C with an idle controller: kept key reloaded", kRawStateC, kCPVol_6V, {"Resume"}, false},
        {"State B without a session on DC: wake-up", kRawStateB, kCPVol_9V, {"Launch 2"}, false},
        {"State A: plug-out stops SLAC", kRawStateA, kCPVol_12V, {"Launch 0"}, true},
    };
    for (const Step& s : steps) {
        m_slac->ClearCalls();
        m_evse.ChgPwmDuty(5);
        EmergencyOut(false);
        Play(s.raw);
        EXPECT_EQ(m_evse.CPStatus(), s.state) << s.name;
        EXPECT_EQ(m_slac->Calls(), s.slacCalls) << s.name;
        EXPECT_EQ(Duty(), s.stopped ? 1000000 : 50000) << s.name;
        EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), s.stopped ? "1\n" : "0\n") << s.name;
    }
    EXPECT_EQ(m_registry.m_clearCount, 2) << "every plug-out clears the paused sessions";
    EXPECT_EQ(m_evse.m_emPlugStatus.load(), kPlugOut);
}

// A paused session stays registered until its ending is over (100 ms after its last answer). A
// B-C-B that begins after the pause is the vehicle's wake-up, which the controller gets (and
// holds until the session has left); S2 closed before the pause is the session's own move.
TEST_F(PlugEvents, WakeUpWhileThePausedSessionEnds) {
    struct Case {
        const char* name;
        EM_SESSION_STATUS_T whenClosed;  // the session's status as S2 closes
        Strings onClose;                 // the controller's calls at B to C
        Strings onOpen;                  // at C to B (the session has paused by then)
    };
    const Case cases[] = {
        {"closed and opened after the pause: the wake-up", EM_SESSION_PAUSED, {"Resume"},
         {"Launch 2"}},
        {"closed before the pause: the session's own move", EM_SESSION_ACTIVE, {}, {}},
    };
    Play(kRawStateB);
    for (const Case& c : cases) {
        SeccSession session;
        const unsigned char mac[6] = {0x02, 9, 9, 9, 9, 9};
        Connect(session, mac);
        session.SetCurrentState(EM_SECC_STATE_SESSION_STOP);
        session.m_emSessionStatus = c.whenClosed;
        m_slac->ClearCalls();
        Play(kRawStateC);
        EXPECT_EQ(m_slac->Calls(), c.onClose) << c.name;
        session.m_emSessionStatus = EM_SESSION_PAUSED;
        m_slac->ClearCalls();
        Play(kRawStateB);
        EXPECT_EQ(m_slac->Calls(), c.onOpen) << c.name;
        EXPECT_EQ(session.m_emSessionStatus.load(), EM_SESSION_PAUSED) << c.name << ": the pause holds";
        m_evse.UnRegisterSession(&session);
    }
}

TEST_F(PlugEvents, PlugOutForgetsTheWholeMatchedMac) {
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char lastTwoKept[6] = {0, 0, 0, 0, 0x44, 0x55};
    const unsigned char zero[6] = {};
    EXPECT_TRUE(m_evse.IsMatchedMac(zero)) << "before any SLAC result the MAC is all zero";
    m_evse.EventSLAC(kSLACStateMatched, 12, mac);
    EXPECT_TRUE(m_evse.IsMatchedMac(mac));
    Play(kRawStateB);
    Play(kRawStateA);
    EXPECT_FALSE(m_evse.IsMatchedMac(mac));
    EXPECT_FALSE(m_evse.IsMatchedMac(lastTwoKept));
    EXPECT_TRUE(m_evse.IsMatchedMac(zero));
}

TEST_F(PlugEvents, PlugInRefusalsAndRepeats) {
    const unsigned char mac[6] = {0x02, 1, 2, 3, 4, 5};
    Play(kRawStateA);
    m_slac->ClearCalls();

    // A to C directly starts SLAC as a plug-in.
    Play(kRawStateC);
    EXPECT_EQ(m_slac->Calls(), Strings{"Launch 1"});

    // A repeated plug-in event is handled again.
    m_slac->ClearCalls();
    m_evse.EventPlug(kPlugOut);
    m_slac->ClearCalls();
    m_evse.EventPlug(kPlugIn);
    m_evse.EventPlug(kPlugIn);
    EXPECT_EQ(m_slac->Calls(), (Strings{"Launch 1", "Launch 1"}));

    // SLAC disabled, or a session already registered: no SLAC.
    m_slac->ClearCalls();
    m_evse.EnableSLAC(false);
    m_evse.EventPlug(kPlugIn);
    m_evse.EnableSLAC(true);
    Connect(m_session, mac);
    m_evse.EventPlug(kPlugIn);
    EXPECT_EQ(m_slac->Calls(), Strings{});
}

// A plug-out stops the session, which stays registered until its ending is over. A plug-in in
// that time (a quick re-plug, a pilot that bounced) gets its SLAC start once the session has left:
// before, it got none, and the vehicle plugged in was never matched.
TEST_F(PlugEvents, PlugInWhileTheUnpluggedVehiclesSessionEndsIsMatchedOnceItHasLeft) {
    struct Case {
        const char* name;
        std::vector<int> afterPlugOut;  // pilot readings while the session still ends
        int endCode;                    // what ended the session
        bool slacEnabled;               // as the session leaves
        Strings onLeave;                // the controller's calls as it leaves
    };
    const Case cases[] = {
        {"plugged in again (A to B)", {kRawStateB}, ERR_V2G_CONNECTION_LOST, true, {"Launch 1"}},
        {"plugged in with S2 closed (A to C)", {kRawStateC}, 0, true, {"Launch 1"}},
        {"plugged in and out again: nothing waits, the session leaves as always",
         {kRawStateB, kRawStateA}, ERR_V2G_CONNECTION_LOST, true, {"Disconnect"}},
        {"SLAC disabled meanwhile", {kRawStateB}, 0, false, {}},
    };
    for (const Case& c : cases) {
        Charging(EM_SECC_STATE_CURRENT_DEMAND);
        Play(kRawStateA);
        ASSERT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED) << c.name;
        for (int raw : c.afterPlugOut) Play(raw);
        m_slac->ClearCalls();
        m_session.m_nErrCode = c.endCode;
        m_evse.EnableSLAC(c.slacEnabled);
        m_evse.UnRegisterSession(&m_session);
        EXPECT_EQ(m_slac->Calls(), c.onLeave) << c.name;
        m_evse.EnableSLAC(true);
        m_slac->ClearCalls();
        m_evse.UnRegisterSession(&m_session);
        EXPECT_EQ(m_slac->Calls(), Strings{}) << c.name << ": started once";
    }
}

// The session's release and its leave are one step for a plug-in on another thread: the plug-in
// either finds the session and holds its start, or starts after the leave, which can then no
// longer cancel it. Either way the last call the controller gets is the start.
TEST_F(PlugEvents, PlugInBesideTheSessionsLeaveAlwaysEndsWithTheStart) {
    const unsigned char mac[6] = {0x02, 3, 3, 3, 3, 3};
    for (int round = 0; round < 300; ++round) {
        m_evse.EventPlug(kPlugIn);
        Connect(m_session, mac);
        m_evse.EventPlug(kPlugOut);
        m_session.m_nErrCode = ERR_V2G_CONNECTION_LOST;
        m_slac->ClearCalls();
        std::thread leave([&] { m_evse.UnRegisterSession(&m_session); });
        m_evse.EventPlug(kPlugIn);
        leave.join();
        const Strings calls = m_slac->Calls();
        ASSERT_FALSE(calls.empty()) << "round " << round;
        ASSERT_EQ(calls.back(), "Launch 1") << "round " << round << ": " << ::testing::PrintToString(calls);
        m_evse.EventPlug(kPlugOut);
    }
}

TEST_F(PlugEvents, ControllerHoldingTheCpPassesOverAllButPlugOut) {
    Play(kRawStateB);
    m_slac->ClearCalls();
    for (int hold = 0; hold < 2; ++hold) {
        m_slac->m_toggling = hold == 0;
        m_slac->m_bCPReset = hold == 1;
        Play(kRawStateC);
        Play(kRawStateB);
        EXPECT_EQ(m_slac->Calls(), Strings{}) << "hold " << hold;
        EXPECT_EQ(m_evse.m_emPlugStatus.load(), kPlugIn) << "ignored events leave the plug state";
    }
    Play(kRawStateA);
    EXPECT_EQ(m_slac->Calls(), Strings{"Launch 0"});
    EXPECT_EQ(m_evse.m_emPlugStatus.load(), kPlugOut);
}

// C or D back to B while a session is registered: the vehicle opened S2 at a point where it
// should not.
TEST_F(PlugEvents, ChargingBackToConnectedStopsOnlyWhereTheVehicleShouldNotOpenS2) {
    struct Case {
        const char* name;
        EM_SECC_STATE_T state;
        bool evReady;
        bool stopped;
    };
    const Case cases[] = {
        {"during CurrentDemand", EM_SECC_STATE_CURRENT_DEMAND, true, true},
        {"during CableCheck", EM_SECC_STATE_CABLE_CHECK, true, true},
        {"during ChargeParameterDiscovery", EM_SECC_STATE_CHARGE_PARAMETER_DISCOVERY, true, false},
        {"during WeldingDetection", EM_SECC_STATE_WELDING_DETECTION, true, false},
        {"during SessionStop (WeldingDetection skipped)", EM_SECC_STATE_SESSION_STOP, true, false},
        {"vehicle not ready", EM_SECC_STATE_CURRENT_DEMAND, false, false},
    };
    for (const Case& c : cases) {
        Charging(c.state, c.evReady);
        m_slac->ClearCalls();
        Play(kRawStateB);
        EXPECT_EQ(m_session.m_emSessionStatus.load() == EM_SESSION_TERMINATED, c.stopped) << c.name;
        EXPECT_EQ(Duty(), c.stopped ? 1000000 : 50000) << c.name;
        EXPECT_EQ(m_slac->Calls(), Strings{}) << c.name << ": no wake-up with a session";
        m_evse.UnRegisterSession(&m_session);
    }
}

TEST_F(PlugEvents, ChargingBackToConnectedDuringPreChargeStopsAfterADeadlineWhileSamplingGoesOn) {
    Charging(EM_SECC_STATE_PRE_CHARGE);

    Play(kRawStateB);
    m_clock.AdvanceMs(kCpErrorStopDelayMs - 1);
    Play(kRawStateB, 1);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << "not before 1.5 s";
    EXPECT_EQ(Duty(), 50000);
    // The turns went on meanwhile: the CP is still sampled.
    Play(kRawGapBC, 1);
    EXPECT_NEAR(m_evse.CpVoltage(), 7.9f, 0.1f);
    EXPECT_EQ(m_evse.CPStatus(), kCPVol_9V);

    m_clock.AdvanceMs(1);
    Play(kRawStateB, 1);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_EQ(Duty(), 1000000);
    EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "1\n");

    // Fired once only.
    m_evse.ChgPwmDuty(5);
    m_clock.AdvanceMs(10000);
    Play(kRawStateB, 1);
    EXPECT_EQ(Duty(), 50000);
}

// A short B during PreCharge: C or D back within the delay calls the stop off, however late in
// the delay; a later B arms it again.
TEST_F(PlugEvents, ChargingBackToConnectedDuringPreChargeIsCalledOffByCOrDWithinTheDelay) {
    struct Case {
        const char* name;
        int back;      // raw level that returns
        int afterMs;   // how far into the delay
    };
    const Case cases[] = {
        {"C at once", kRawStateC, 0},
        {"C 1 ms before the deadline", kRawStateC, kCpErrorStopDelayMs - 1},
        {"D at once", kRawStateD, 0},
    };
    for (const Case& c : cases) {
        Charging(EM_SECC_STATE_PRE_CHARGE);

        Play(kRawStateB);
        m_clock.AdvanceMs(c.afterMs);
        Play(c.back);
        m_clock.AdvanceMs(10000);
        Play(c.back, 1);
        EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << c.name;
        EXPECT_EQ(Duty(), 50000) << c.name;

        // The next B arms it again, for its own whole delay.
        Play(kRawStateB);
        m_clock.AdvanceMs(kCpErrorStopDelayMs - 1);
        Play(kRawStateB, 1);
        EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << c.name;
        m_clock.AdvanceMs(1);
        Play(kRawStateB, 1);
        EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED) << c.name;
        EXPECT_EQ(Duty(), 1000000) << c.name;
        m_evse.UnRegisterSession(&m_session);
    }
}

TEST_F(PlugEvents, PlugOutOvertakesAPendingPreChargeStop) {
    const unsigned char mac[6] = {0x02, 9, 8, 7, 6, 5};
    Play(kRawStateB);
    Play(kRawStateC);
    Connect(m_session, mac);
    m_session.SetCurrentState(EM_SECC_STATE_PRE_CHARGE);
    m_session.m_bEvStatusReady = true;
    Play(kRawStateB);
    Play(kRawStateA);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    m_evse.UnRegisterSession(&m_session);
    m_evse.ChgPwmDuty(5);
    m_clock.AdvanceMs(kCpErrorStopDelayMs);
    Play(kRawStateA, 1);
    EXPECT_EQ(Duty(), 50000) << "no second stop after the plug-out";
}

TEST_F(PlugEvents, ExternalIdentificationOnAnAcStation) {
    UseAcStation();
    Play(kRawStateB);
    m_slac->ClearCalls();
    EXPECT_EQ(m_evse.EventPlug(kPlugEIM), 0);
    EXPECT_TRUE(m_evse.m_bEIMDone.load());
    EXPECT_EQ(m_evse.m_emPlugStatus.load(), kPlugIn) << "EIM never changes the plug state";
    Play(kRawStateC);  // basic charging: AC output on, no SLAC
    Play(kRawStateB);  // C to B without a session after EIM: stop and leave
    EXPECT_EQ(m_slac->Calls(), (Strings{"Launch 3", "Resume", "Launch 0"}));
    EXPECT_FALSE(m_evse.m_bEIMDone.load()) << "cleared by the forced stop";
    EXPECT_EQ(Duty(), 1000000);

    // With a data connection, EIM does nothing.
    const unsigned char mac[6] = {0x02, 3, 3, 3, 3, 3};
    Connect(m_session, mac);
    m_slac->ClearCalls();
    m_evse.EventPlug(kPlugEIM);
    EXPECT_EQ(m_slac->Calls(), Strings{});
    EXPECT_FALSE(m_evse.m_bEIMDone.load());
}

TEST_F(PlugEvents, ForcedStopKeepsTheDutyOnlyForV2gtpHeaderErrors) {
    struct Case {
        int reason;
        bool dutyKept;
    };
    const Case cases[] = {
        {ERR_V2G_V2GTP_VERSION, true}, {ERR_V2G_PAYLOAD_TYPE, true}, {ERR_V2G_V2GTP_LENGTH, true},
        {ERR_PLUG_OUT, false},         {ERR_V2G_SESSION_TERMINATE, false}, {ERR_EVSE_NO_REPLY, false},
    };
    for (const Case& c : cases) {
        m_evse.ChgPwmDuty(5);
        m_evse.EnableHLC(true);
        EmergencyOut(false);
        m_evse.StopChargProcess(c.reason);
        EXPECT_EQ(Duty(), c.dutyKept ? 50000 : 1000000) << c.reason;
        EXPECT_EQ(m_evse.CpPwmDuty(), c.dutyKept ? 5 : 100) << c.reason;
        EXPECT_FALSE(m_evse.m_bHLCEnabled.load()) << c.reason;
        EXPECT_EQ(FakeSysfs::Read(FakeSysfs::EmergencyFile()), "1\n") << c.reason;
    }
}

}  // namespace
