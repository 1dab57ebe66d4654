// Whole ISO 15118-2 sessions end to end through the register-table adapter: the test EV speaks to
// the station's TCP server on ::1, the sessions' message states call the real TableEvse, which
// talks over a pty pair to the scripted board of scripted_table_board.h. The EV's S2 switch moves
// the control pilot in the ADC file. Answers that carry the board's values are decoded and
// checked field by field; what the board was told is checked from its side.
#include <algorithm>

#include "EVSE/table/TableEvse.h"
#include "scripted_table_board.h"
#include "station_e2e.h"

namespace table_test {
namespace {

using board_test::ToHex;
using e2e::ResponseBody;
using e2e::Value;
using e2e::WaitFor;

// What the board's registers 32 to 35 hold: the EVSE limits that the answers carry.
constexpr e2e::DcLimits kBoardLimits{ScriptedTableBoard::kMaxVoltageV, ScriptedTableBoard::kMaxCurrentA,
                                     ScriptedTableBoard::kMaxPowerW,   ScriptedTableBoard::kMinVoltageV,
                                     ScriptedTableBoard::kMinCurrentA, ScriptedTableBoard::kRippleA};

class TableE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(station_e2e::Station::Start()); }

    void SetUp() override {
        board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
        m_evse.m_pSlac.reset(m_slac);
        m_evse.SetConfigs(station_e2e::Station::Configs());
        m_evse.SetEVSE_ID(station_e2e::Station::Configs().m_EVSE_ID.c_str());
        m_evse.SetSessionRegistry(&g_sessionManage);
        m_evse.m_evseFD = m_pty.OpenAdapterSide();
        ASSERT_GE(m_evse.m_evseFD, 0);
        m_evse.CreateObserveThread(1000);
        m_board.Start();
        // The board configures the registers and switches SLAC on; then the vehicle plugs in and
        // SLAC matches it.
        ASSERT_TRUE(WaitFor([&] {
            return m_evse.m_bSLACEnabled.load() && m_evse.BoardAlive() &&
                   m_evse.m_fPeakCurrentRipple.load() == ScriptedTableBoard::kRippleA;
        }));
        board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
        ASSERT_TRUE(WaitFor([&] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
        // The adapter's thread starts SLAC just after it has taken the plug-in.
        ASSERT_TRUE(WaitFor([&] { return m_slac->LaunchCount(kSlacStart) > 0; }));
        EXPECT_EQ(m_slac->LaunchCount(kSlacStart), 1);
        e2e::InstallGun(&m_evse);
        e2e::MatchLoopbackVehicle(m_evse);
    }
    void TearDown() override {
        EXPECT_TRUE(e2e::WaitGunFree(m_evse));
        e2e::InstallGun(nullptr);
        m_evse.TerminateObserveThread();
        m_board.Stop();
    }

    board_test::PtyBoard m_pty{"/dev/ttymxc7"};
    ScriptedTableBoard m_board{m_pty};
    board_test::FakeSlac* m_slac = new board_test::FakeSlac;  // owned by the adapter
    TableEvse m_evse{0};
};

TEST_F(TableE2E, DcSessionFromHandshakeToSessionStop) {
    testev::TestEv ev(station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kDc));
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoDcResponses));
    e2e::ExpectAnswersOk(r);

    // External payment and the cable check wait for the board's requests 2 and 1 (an external
    // authorization is answered as waiting for the customer).
    const struct {
        const char* request;
        int whileWaiting;
    } polled[] = {{"AuthorizationReq", 2}, {"CableCheckReq", 1}};
    for (const auto& p : polled) {
        const auto polls = r.Find(p.request);
        ASSERT_GE(polls.size(), 2u) << p.request << ": the board answers its request after 100 ms";
        EXPECT_EQ(polls.front()->evseProcessing, p.whileWaiting) << p.request;
        EXPECT_EQ(polls.back()->evseProcessing, 0) << p.request;
    }
    const iso1BodyType cable = ResponseBody(r.Find("CableCheckReq").back());
    EXPECT_EQ(cable.CableCheckRes.DC_EVSEStatus.EVSEIsolationStatus, iso1isolationLevelType_Valid);
    EXPECT_EQ(cable.CableCheckRes.DC_EVSEStatus.EVSEStatusCode, iso1DC_EVSEStatusCodeType_EVSE_Ready);

    // The EVSE limits are the board's registers 32 to 35.
    const iso1BodyType cpd = ResponseBody(r.Find("ChargeParameterDiscoveryReq").back());
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectDcChargeParameters(cpd, kBoardLimits));

    // Present values are what the board wrote into register 49; its output followed the targets.
    const auto written = m_board.PresentWritten();
    auto wasWritten = [&](double v, double a) {
        return std::find(written.begin(), written.end(), std::make_pair(v, a)) != written.end();
    };
    // PreCharge is repeated until the board's output, switched on by the target it was told, has
    // reached 400 V (its output is 0 V before).
    const auto pre = r.Find("PreChargeReq");
    ASSERT_FALSE(pre.empty());
    for (const auto* m : pre) {
        const double v = Value(ResponseBody(m).PreChargeRes.EVSEPresentVoltage);
        EXPECT_TRUE(v == 0.0 || v == 400.0) << v;
    }
    EXPECT_DOUBLE_EQ(Value(ResponseBody(pre.back()).PreChargeRes.EVSEPresentVoltage), 400.0);
    const auto demand = r.Find("CurrentDemandReq");
    ASSERT_EQ(demand.size(), 4u);
    for (const auto* m : demand) {
        const iso1BodyType b = ResponseBody(m);
        const double v = Value(b.CurrentDemandRes.EVSEPresentVoltage);
        const double a = Value(b.CurrentDemandRes.EVSEPresentCurrent);
        EXPECT_TRUE(wasWritten(v, a)) << v << " V " << a << " A";
        e2e::ExpectCurrentDemandLimits(b, kBoardLimits);
    }
    const iso1BodyType lastDemand = ResponseBody(demand.back());
    EXPECT_DOUBLE_EQ(Value(lastDemand.CurrentDemandRes.EVSEPresentVoltage), 400.0);
    EXPECT_DOUBLE_EQ(Value(lastDemand.CurrentDemandRes.EVSEPresentCurrent), 50.0);
    const iso1BodyType weld = ResponseBody(r.Find("WeldingDetectionReq").back());
    const double weldVolts = Value(weld.WeldingDetectionRes.EVSEPresentVoltage);
    EXPECT_TRUE(weldVolts == 0.0 || weldVolts == 400.0) << weldVolts;

    // The board's side: its requests in order, and the vehicle's values in secc's registers.
    const std::vector<std::pair<int, int>> requests{{2, 0}, {1, 0}, {3, 0}, {3, 1}};
    EXPECT_TRUE(e2e::WaitFor([&] { return m_board.Requests().size() >= requests.size(); }));
    EXPECT_EQ(m_board.Requests(), requests);
    EXPECT_EQ(ToHex(m_board.LastReported(0x52)), "A0 0F F4 01");  // target 400.0 V, 50.0 A
    EXPECT_EQ(ToHex(m_board.LastReported(0x46)), "94 11 E2 04");  // EV max 450.0 V, 125.0 A
    EXPECT_EQ(ToHex(m_board.LastReported(0x47)), "00 00 F4 01");  // EV max 50000 W / 100
    EXPECT_EQ(m_board.LastReported(0x49).at(3), 50) << "present SoC";
    EXPECT_EQ(m_board.LastReported(0x45).at(0) & 0x0F, kEnergyTransferModeType_DC_extended);
    EXPECT_EQ(ToHex(m_board.LastReported(0xC2)), "02 00 00 00 00 01 00 00");  // EVCC ID
    ASSERT_EQ(r.sessionId.size(), 8u);
    EXPECT_EQ(m_board.LastReported(0xC3), r.sessionId);
}

TEST_F(TableE2E, AcSessionWithChargingStatus) {
    testev::TestEv ev(station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kAc));
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoAcResponses));
    const auto auth = r.Find("AuthorizationReq");
    ASSERT_GE(auth.size(), 2u);
    EXPECT_EQ(auth.back()->evseProcessing, 0);
    const iso1BodyType cpd = ResponseBody(r.Find("ChargeParameterDiscoveryReq").back());
    EXPECT_TRUE(cpd.ChargeParameterDiscoveryRes.AC_EVSEChargeParameter_isUsed);
    EXPECT_EQ(r.Find("ChargingStatusReq").size(), 4u);

    // An AC vehicle's registers: transfer mode, its maximum voltage and current, departure time.
    const std::vector<std::pair<int, int>> requests{{2, 0}, {3, 0}, {3, 1}};
    // The board reads the adapter's last request on its own turn, which may come after the EV's
    // last answer.
    EXPECT_TRUE(e2e::WaitFor([&] { return m_board.Requests().size() >= requests.size(); }));
    EXPECT_EQ(m_board.Requests(), requests);
    EXPECT_EQ(m_board.LastReported(0x45).at(0) & 0x0F, kEnergyTransferModeType_AC_three_phase_core);
    EXPECT_EQ(ToHex(m_board.LastReported(0x46)), "A0 0F 40 01");  // 400.0 V, 32.0 A
    EXPECT_EQ(ToHex(m_board.LastReported(0x4C)), "00 00 00 00");
    const std::vector<uint8_t> reported = m_board.ReportedRegisters();
    EXPECT_EQ(std::count(reported.begin(), reported.end(), 0x47), 0) << "no DC power register";
}

TEST_F(TableE2E, SilentBoardStopsTheChargeAndSlac) {
    // The board stops writing anything once the power is on: 3 s after its last status register
    // the adapter's heartbeat stops the session (-15101) and switches SLAC off.
    m_board.FallSilentAtPowerOn();
    testev::EvConfig cfg = station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kDc);
    cfg.chargeLoops = 400;  // 20 s of CurrentDemand at most: the stop comes first
    testev::TestEv ev(cfg);
    const testev::EvSessionResult r = ev.RunSession();
    EXPECT_NE(r.rc, 0) << r.Summary();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().request, "CurrentDemandReq") << r.Summary();
    EXPECT_GT(r.Find("CurrentDemandReq").size(), 1u) << "charging went on while the board was fresh";
    EXPECT_LT(r.Find("CurrentDemandReq").size(), 400u);
    EXPECT_TRUE(e2e::WaitGunFree(m_evse));
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    EXPECT_FALSE(m_evse.BoardAlive());
}

}  // namespace
}  // namespace table_test
