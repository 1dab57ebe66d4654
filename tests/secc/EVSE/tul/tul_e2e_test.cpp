// A whole ISO 15118-2 DC session end to end through the Tul adapter: the test EV speaks to the
// station's TCP server on ::1, the sessions' message states call the real TulInterface, which
// talks over a pty pair to the scripted board of tul_fixture.h (init and start from the board,
// every request answered). The EV's S2 switch moves the control pilot in the ADC file. Answers
// that carry the board's values are decoded and checked field by field. An AC vehicle's session
// tells the board its transfer mode and limits; its AC answers carry the station's nominal values.
#include "station_e2e.h"
#include "tul_fixture.h"

namespace tul_test {
namespace {

using e2e::ResponseBody;
using e2e::Value;

// The limits of the board's ChargeParameterDiscovery and CurrentDemand replies.
constexpr e2e::DcLimits kBoardLimits{ScriptedTulBoard::kMaxVoltageV, ScriptedTulBoard::kMaxCurrentA,
                                     ScriptedTulBoard::kMaxPowerW,   ScriptedTulBoard::kMinVoltageV,
                                     ScriptedTulBoard::kMinCurrentA, ScriptedTulBoard::kRippleA};

// The request frames among what the adapter sent the board (below 0x70; reports come above).
std::vector<uint8_t> RequestFrames(const std::vector<uint8_t>& commands) {
    std::vector<uint8_t> requests;
    for (uint8_t c : commands) {
        if (c < 0x70) requests.push_back(c);
    }
    return requests;
}

class TulE2E : public TulTest {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(station_e2e::Station::Start()); }

    void Configure() override {
        m_evse.SetConfigs(station_e2e::Station::Configs());
        m_evse.SetEVSE_ID(station_e2e::Station::Configs().m_EVSE_ID.c_str());
        m_evse.SetSessionRegistry(&g_sessionManage);
    }
    void SetUp() override {
        TulTest::SetUp();
        if (HasFatalFailure()) return;
        m_scripted.Start();
        // The board initialises the link; the vehicle plugs in; the board starts the gun (SLAC
        // restarts through the EIM path) and SLAC matches the vehicle.
        BoardSend(kTulMsgInitReq, Bytes{});
        ASSERT_TRUE(WaitFor([&] { return m_scripted.Commands().size() >= 1; }));
        board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
        ASSERT_TRUE(WaitFor([&] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
        BoardSend(kStartTul_REQ, Hex("00"));
        ASSERT_TRUE(WaitFor([&] { return m_evse.m_bSLACEnabled.load(); }));
        // The adapter's thread restarts SLAC just after it has switched it on.
        ASSERT_TRUE(WaitFor([&] { return m_slac->LaunchCount(kSlacRestart) > 0; }));
        EXPECT_EQ(m_slac->LaunchCount(kSlacRestart), 1);
        e2e::InstallGun(&m_evse);
        e2e::MatchLoopbackVehicle(m_evse);
    }
    void TearDown() override {
        EXPECT_TRUE(e2e::WaitGunFree(m_evse));
        e2e::InstallGun(nullptr);
        m_scripted.Stop();
        TulTest::TearDown();
    }

    ScriptedTulBoard m_scripted{m_board, 1};  // one Ongoing cable check first
};

TEST_F(TulE2E, DcSessionFromHandshakeToSessionStop) {
    testev::TestEv ev(station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kDc));
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoDcResponses));
    e2e::ExpectAnswersOk(r);

    // The board's EVSEProcessing and isolation: Ongoing (Invalid) once, then Finished (Valid).
    const auto cable = r.Find("CableCheckReq");
    ASSERT_EQ(cable.size(), 2u);
    EXPECT_EQ(cable.front()->evseProcessing, 1);
    EXPECT_EQ(cable.back()->evseProcessing, 0);
    EXPECT_EQ(ResponseBody(cable.front()).CableCheckRes.DC_EVSEStatus.EVSEIsolationStatus,
              iso1isolationLevelType_Invalid);
    EXPECT_EQ(ResponseBody(cable.back()).CableCheckRes.DC_EVSEStatus.EVSEIsolationStatus,
              iso1isolationLevelType_Valid);

    // The limits of the board's ChargeParameterDiscovery reply.
    const iso1BodyType cpd = ResponseBody(r.Find("ChargeParameterDiscoveryReq").back());
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectDcChargeParameters(cpd, kBoardLimits));
    EXPECT_EQ(cpd.ChargeParameterDiscoveryRes.DC_EVSEChargeParameter.DC_EVSEStatus.EVSEStatusCode,
              iso1DC_EVSEStatusCodeType_EVSE_Ready);

    // Each answer carries the present output of the board's reply to that very request.
    const auto pre = r.Find("PreChargeReq");
    ASSERT_EQ(pre.size(), 1u) << "the board's output is at the target at once";
    EXPECT_DOUBLE_EQ(Value(ResponseBody(pre.back()).PreChargeRes.EVSEPresentVoltage), 400.0);
    const auto demand = r.Find("CurrentDemandReq");
    ASSERT_EQ(demand.size(), 4u);
    const auto boardPresent = m_scripted.LastPresent(kTulCurrentDemandReq);
    EXPECT_EQ(boardPresent, std::make_pair(400.0, 50.0));
    for (const auto* m : demand) {
        const iso1BodyType b = ResponseBody(m);
        EXPECT_DOUBLE_EQ(Value(b.CurrentDemandRes.EVSEPresentVoltage), boardPresent.first);
        EXPECT_DOUBLE_EQ(Value(b.CurrentDemandRes.EVSEPresentCurrent), boardPresent.second);
        e2e::ExpectCurrentDemandLimits(b, kBoardLimits);
    }
    EXPECT_DOUBLE_EQ(Value(ResponseBody(r.Find("WeldingDetectionReq").back()).WeldingDetectionRes.EVSEPresentVoltage),
                     ScriptedTulBoard::kWeldingVoltageV);

    // The board's side: one request frame per V2G request, with the vehicle's values.
    const std::vector<uint8_t> commands = m_scripted.Commands();
    const std::vector<uint8_t> requests = RequestFrames(commands);
    const std::vector<uint8_t> expectedRequests{
        kTulSessionSetupReq, kTulServiceDiscoveryReq, kTulServicePaymentSelectionReq,
        kTulContractAuthenticationReq, kTulChargeParameterDiscoveryReq, kTulCableCheckReq, kTulCableCheckReq,
        kTulPreChargeReq, kTulPowerDeliveryReq, kTulCurrentDemandReq, kTulCurrentDemandReq,
        kTulCurrentDemandReq, kTulCurrentDemandReq, kTulPowerDeliveryReq, kTulWeldingDetectionReq,
        kTulSessionStopReq};
    EXPECT_EQ(ToHex(requests), ToHex(expectedRequests));
    const std::vector<Bytes> setup = m_scripted.Payloads(kTulSessionSetupReq);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(ToHex(setup[0]), "08 00 00 00 02 00 00 00 00 01 00 00") << "the EV's EVCC ID";
    const std::vector<Bytes> cdp = m_scripted.Payloads(kTulChargeParameterDiscoveryReq);
    ASSERT_EQ(cdp.size(), 1u);
    EXPECT_DOUBLE_EQ(ScriptedTulBoard::Physical(cdp[0], 12), 125.0);    // EV maximum current
    EXPECT_DOUBLE_EQ(ScriptedTulBoard::Physical(cdp[0], 16), 50000.0);  // EV maximum power
    EXPECT_DOUBLE_EQ(ScriptedTulBoard::Physical(cdp[0], 20), 450.0);    // EV maximum voltage
    const std::vector<Bytes> power = m_scripted.Payloads(kTulPowerDeliveryReq);
    ASSERT_EQ(power.size(), 2u);
    EXPECT_EQ(power[0][0], 1) << "Start";
    EXPECT_EQ(power[1][0], 0) << "Stop";
    // The session's end is reported with the converted code after the SessionStop request.
    ASSERT_FALSE(commands.empty());
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<uint8_t> all = m_scripted.Commands();
        return !all.empty() && all.back() == kTulMsgReportV2G;
    }));
}

TEST_F(TulE2E, AcSessionWithChargingStatus) {
    testev::TestEv ev(station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kAc));
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoAcResponses));
    EXPECT_EQ(r.Find("ChargingStatusReq").size(), 4u);

    // ChargingStatus asks nothing of the board; the other requests go out as for DC.
    const std::vector<uint8_t> requests = RequestFrames(m_scripted.Commands());
    const std::vector<uint8_t> expectedRequests{
        kTulSessionSetupReq, kTulServiceDiscoveryReq, kTulServicePaymentSelectionReq,
        kTulContractAuthenticationReq, kTulChargeParameterDiscoveryReq, kTulPowerDeliveryReq,
        kTulPowerDeliveryReq, kTulSessionStopReq};
    EXPECT_EQ(ToHex(requests), ToHex(expectedRequests));
    const std::vector<Bytes> cdp = m_scripted.Payloads(kTulChargeParameterDiscoveryReq);
    ASSERT_EQ(cdp.size(), 1u);
    EXPECT_EQ(cdp[0][0], kEnergyTransferModeType_AC_three_phase_core);
    EXPECT_DOUBLE_EQ(ScriptedTulBoard::Physical(cdp[0], 12), 32.0);   // EV maximum current
    EXPECT_DOUBLE_EQ(ScriptedTulBoard::Physical(cdp[0], 20), 400.0);  // EV maximum voltage
}

TEST_F(TulE2E, BoardThatStopsAnsweringEndsTheSession) {
    m_scripted.Stop();
    ScriptedTulBoard board(m_board);
    board.FallSilentAt(kTulCurrentDemandReq, 3);
    board.Start();
    testev::TestEv ev(station_e2e::EvConfigFor(m_evse, testev::EvEnergy::kDc));
    const testev::EvSessionResult r = ev.RunSession();
    EXPECT_NE(r.rc, 0) << r.Summary();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().request, "CurrentDemandReq") << r.Summary();
    EXPECT_EQ(r.Find("CurrentDemandReq").size(), 3u);
    EXPECT_TRUE(r.Find("SessionStopReq").empty());
    EXPECT_TRUE(e2e::WaitGunFree(m_evse));
    board.Stop();
    // The board is told of the time-out (87), then of the stop it caused (80, converted).
    std::vector<Bytes> reports = board.Payloads(kTulMsgReportV2G);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(ToHex(reports[0]), "57 00 00 00");
    EXPECT_EQ(ToHex(reports[1]), "50 00 00 00");
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load()) << "SLAC waits for the board's next start";
}

}  // namespace
}  // namespace tul_test
