// The controller's time limits (20 s for the vehicle, 50 s for the match, 12 s for the link,
// 17 s for the data connection) and the AC controller's duty sequence and retries. The
// controller runs on a clock that the test moves forward, so no limit costs its real time.
#include <gtest/gtest.h>

#include <string>

#include "ev_script.h"
#include "slac_fixture.h"

namespace {

using slactest::SlacNetns;

class SlacLimits : public SlacNetns {
protected:
    // Plug-in, the hold skipped, the vehicle seen.
    void PlugInToWaitParam() {
        SetCpVolts(9.0);
        ASSERT_TRUE(SkipHold());
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 2000)) << "state " << Slac()->State();
    }
    // Our EV through the whole exchange; it joins the network when `join`.
    void EvMatches(bool join) {
        slactest::EvScript ev(kEvIf);
        ASSERT_TRUE(ev.ok());
        ASSERT_TRUE(ev.Param()) << ev.Error();
        ASSERT_TRUE(ev.Sound()) << ev.Error();
        ASSERT_TRUE(ev.AttenCharRsp());
        ASSERT_TRUE(ev.Match()) << ev.Error();
        if (join) {
            ASSERT_TRUE(ev.Join()) << ev.Error();
        }
        ASSERT_TRUE(WaitFor([&] { return Slac()->State() >= kSlacWaitLink; }, 3000));
    }
    // The unmatched result, its code, the CP back at 100 % and the controller idle.
    void ExpectFailure(int code) {
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& e : m_evse->Events()) {
                if (e.result == kSLACStateUnmatched) return true;
            }
            return false;
        }, 5000)) << "state " << Slac()->State();
        EXPECT_EQ(Slac()->m_nSlacErrCode.load(), code);
        EXPECT_TRUE(WaitFor([&] { return Slac()->State() == kSlacIdle; }, 5000));
        EXPECT_EQ(DutyPercent(), 100);
        EXPECT_NE(ReadRootFile("plctool.log").find("plcA -I"), std::string::npos);
    }
    // Waits a little of real time and checks that the step did not move.
    void ExpectStays(int step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(Slac()->State(), step);
    }
};

}  // namespace

TEST_F(SlacLimits, NoVehicleAtFivePercentWithin20s) {
    StartStation();
    // The CP stays in state A: a start without a vehicle (as after external identification).
    Slac()->Launch(kSlacStart);
    ASSERT_TRUE(SkipHold());
    ASSERT_EQ(Slac()->State(), kSlacWaitEV);
    EXPECT_EQ(DutyPercent(), 5);
    m_clock.Jump(15500);  // 19.5 s after the hold began
    ExpectStays(kSlacWaitEV);
    m_clock.Jump(600);
    ExpectFailure(ERR_SLAC_NO_EV);
}

TEST_F(SlacLimits, NoMatchWithin50s) {
    StartStation();
    PlugInToWaitParam();
    m_clock.Jump(45500);
    ExpectStays(kSlacWaitParam);
    m_clock.Jump(600);
    ExpectFailure(ERR_SLAC_MATCH_TIMEOUT);
}

TEST_F(SlacLimits, NoLinkWithin12sRenewsTheKey) {
    StartStation();
    PlugInToWaitParam();
    const size_t keys = StationKeys().size();
    EvMatches(false);  // the EV never loads the key: the station's modem sees no link
    ASSERT_EQ(Slac()->State(), kSlacWaitLink);
    m_clock.Jump(11500);
    ExpectStays(kSlacWaitLink);
    m_clock.Jump(600);
    ExpectFailure(ERR_SLAC_LINK_TIMEOUT);
    ASSERT_TRUE(WaitFor([&] { return StationKeys().size() > keys && !Slac()->m_bRenewKey; }, 10000));
    EXPECT_NE(ReadRootFile("plctool.log").find("plcA -T"), std::string::npos);
    if (plctest::HaveProgram("plctool")) {
        EXPECT_GT(m_sim->FactoryResets(), 0);
    }
}

TEST_F(SlacLimits, NoDataConnectionWithin17s) {
    StartStation();
    PlugInToWaitParam();
    EvMatches(true);
    ASSERT_TRUE(WaitStep(kSlacMatched, 3000));
    ASSERT_FALSE(m_evse->Events().empty());
    EXPECT_EQ(m_evse->Events().back().result, kSLACStateMatched);
    m_clock.Jump(16500);
    ExpectStays(kSlacMatched);
    m_clock.Jump(600);
    ExpectFailure(ERR_SLAC_SDP_TIMEOUT);
}

namespace {

struct AcDutyRow {
    const char* what;
    bool eimDone;
    float maxCurrentA;
    int finalDuty;
};

}  // namespace

// After the vehicle check the AC controller passes through 100 % before it offers 5 % (or, with
// basic charging authorised, the duty of the AC current limit).
TEST_F(SlacLimits, AcControllerDutySequence) {
    const AcDutyRow rows[] = {
        {"no external identification", false, 16.0f, 5},
        {"external identification done, 16 A", true, 16.0f, 26},
    };
    for (const AcDutyRow& row : rows) {
        SCOPED_TRACE(row.what);
        SetCpVolts(12.0);
        StartStation(true);
        ASSERT_STREQ(Slac()->ThreadName(), "PLCSlacAC");
        m_evse->m_bEIMDone = row.eimDone;
        m_evse->m_fMaximumCurrentLimit = row.maxCurrentA;
        m_evse->ClearDuties();
        PlugInToWaitParam();
        const std::vector<int> duties = m_evse->Duties();
        ASSERT_GE(duties.size(), 3u);
        EXPECT_EQ(std::vector<int>(duties.end() - 3, duties.end()),
                  (std::vector<int>{5, 100, row.finalDuty}));
        delete m_evse;
        m_evse = nullptr;
    }
}

TEST_F(SlacLimits, AcControllerRetriesTwiceThenFails) {
    StartStation(true);
    PlugInToWaitParam();
    for (int retry = 1; retry <= 2; ++retry) {
        m_clock.Jump(50100);
        ASSERT_TRUE(WaitFor([&] { return Slac()->m_nSlacRetry.load() == retry; }, 3000));
        ASSERT_TRUE(SkipHold()) << "retry " << retry;
        ASSERT_TRUE(WaitStep(kSlacWaitParam, 2000));
        EXPECT_EQ(DutyPercent(), 5);
    }
    // A start while the retries run is ignored.
    Slac()->Launch(kSlacStart);
    EXPECT_EQ(Slac()->State(), kSlacWaitParam);
    m_clock.Jump(50100);
    ExpectFailure(ERR_SLAC_MATCH_TIMEOUT);
}

TEST_F(SlacLimits, AcControllerStaysInBasicChargingWithExternalIdentification) {
    plctest::LogCapture log(7);
    StartStation(true);
    m_evse->m_bEIMDone = true;
    PlugInToWaitParam();
    m_clock.Jump(50100);
    ASSERT_TRUE(WaitFor([&] { return log.Contains("Stay BC ChargeMode..."); }, 3000));
    ExpectStays(kSlacWaitParam);
    EXPECT_EQ(Slac()->m_nSlacRetry.load(), 0);
    EXPECT_EQ(Slac()->m_nSlacErrCode.load(), 0);
}
