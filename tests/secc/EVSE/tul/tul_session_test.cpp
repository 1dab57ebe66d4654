// A whole DC charging session's adapter events against the scripted Tul board (tul_fixture.h),
// which answers every request with success: init and start from the board, then each V2G request in the order a
// vehicle sends them. The adapter runs its own thread; the test thread plays the message states.
#include <atomic>
#include <functional>
#include <mutex>

#include "tul_fixture.h"

namespace tul_test {

namespace {

template <class Pred>
bool Eventually(Pred pred) {
    station::MonoDeadline deadline;
    deadline.Start(3000);
    while (!pred()) {
        if (deadline.Expired()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(TulTest, WholeDcSessionAgainstTheBoard) {
    ScriptedTulBoard board(m_board);
    board.Start();
    // Each step waits until the board has seen the frames of the one before, so that the
    // adapter thread's reports and the session's requests keep one order.
    auto seen = [&](size_t n) { return Eventually([&] { return board.Commands().size() >= n; }); };
    BoardSend(kTulMsgInitReq, Bytes{});
    ASSERT_TRUE(seen(1));
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(Eventually([&] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
    ASSERT_TRUE(seen(3));
    BoardSend(kStartTul_REQ, Hex("00"));
    // The adapter enables SLAC, then launches it: the launch may come a moment after the flag.
    ASSERT_TRUE(Eventually([&] { return m_evse.m_bSLACEnabled.load(); }));
    EXPECT_TRUE(Eventually([&] { return m_slac->LaunchCount(kSlacRestart) >= 1; }));
    EXPECT_EQ(m_slac->LaunchCount(kSlacRestart), 1);
    ASSERT_TRUE(seen(4));

    m_session.m_fEVMaximumCurrentLimit = 80;
    m_session.m_fEVMaximumVoltageLimit = 450;
    m_session.m_fEVTargetVoltage = 400;
    m_session.m_fEVTargetCurrent = 1;
    m_evse.EventSLAC(kSLACStateMatched, 12, kEvMac);
    std::memcpy(m_session.m_usRemoteMAC, kEvMac, 6);
    ASSERT_EQ(m_evse.RegisterSession(&m_session), &m_evse);
    m_evse.EventSDPRequest(50001, 0x10, 0x00);
    EXPECT_EQ(m_evse.EventHandshake(), 0);
    EXPECT_EQ(m_evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    EXPECT_EQ(m_evse.EventServiceDiscovery("", kServiceCategoryType_EVCharging), 0);
    EXPECT_EQ(m_evse.EventStatePaymentServiceSelection(EM_PAYMENT_EXTERNAL), 0);
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    EXPECT_EQ(m_evse.EventChargeParameterDiscoveryReq(), 0);
    EXPECT_FLOAT_EQ(m_evse.m_fMaximumVoltageLimit.load(), 500);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    ASSERT_TRUE(Eventually([&] { return m_evse.m_emPlugStatus.load() == kPlugCharging; }));
    ASSERT_TRUE(seen(13));
    EXPECT_EQ(m_evse.EventCableCheckReq(), 0);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
    EXPECT_EQ(m_evse.EventPreChargeReq(), 0);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentVoltage.load(), 400);
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), 0);
    m_session.m_fEVTargetCurrent = 50;  // the board's output follows the vehicle's target
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_evse.EventCurrentDemandReq(), 0);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentCurrent.load(), 50);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentVoltage.load(), 400);
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Stop, 1), 0);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(Eventually([&] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
    ASSERT_TRUE(seen(22));
    EXPECT_EQ(m_evse.EventWeldingDetectionReq(), 0);
    EXPECT_EQ(m_evse.EventSessionStopReq(), 0);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE) << "no forced stop on the way";
    m_evse.UnRegisterSession(&m_session);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board.Stop();

    const std::vector<uint8_t> expected{
        kTulMsgInitRes, kTulMsgReportState, kTulMsgReportState,  // plug in, CP 9 V
        kTulMsgReportState,                                       // start: plug state again (EIM)
        kTulMsgReportSLAC, kTulMsgReportSDP, kTulSessionSetupReq, kTulServiceDiscoveryReq,
        kTulServicePaymentSelectionReq, kTulContractAuthenticationReq, kTulChargeParameterDiscoveryReq,
        kTulMsgReportState, kTulMsgReportState,                   // plug charging, CP 6 V
        kTulCableCheckReq, kTulPreChargeReq, kTulPowerDeliveryReq, kTulCurrentDemandReq,
        kTulCurrentDemandReq, kTulCurrentDemandReq, kTulPowerDeliveryReq,
        kTulMsgReportState, kTulMsgReportState,                   // plug in, CP 9 V
        kTulWeldingDetectionReq, kTulSessionStopReq};
    EXPECT_EQ(board_test::ToHex(board.Commands()), board_test::ToHex(expected));
}

}  // namespace
}  // namespace tul_test
