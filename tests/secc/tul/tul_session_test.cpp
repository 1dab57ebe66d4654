// A whole DC charging session's adapter events against a scripted Tul board that answers every
// request with success: init and start from the board, then each V2G request in the order a
// vehicle sends them. The adapter runs its own thread; the test thread plays the message states.
#include <atomic>
#include <functional>
#include <mutex>

#include "tul_fixture.h"

namespace tul_test {

// Gives the scripted board the fixture's pty ends (the board thread is their only user).
class TulSessionTest : public TulTest {
public:
    std::vector<TulFrame> BoardFrames(size_t n, int ms) { return Frames(n, ms); }
    void BoardReply(uint8_t type, const Bytes& body) { BoardSend(type, body); }
};

namespace {

// Reply bodies of a board that accepts everything: status blocks say Valid and EVSE_Ready.
Bytes ReplyBody(uint8_t cmd) {
    const std::string status = " 01 01 00 00 00 00 00 00";
    switch (cmd) {
        case kTulContractAuthenticationReq: return Hex("00 00");
        case kTulChargeParameterDiscoveryReq:
            // max 100 A, 50 kW, 500 V; min 1 A, 150 V; tolerance 5 A, ripple 2 A, energy 0 Wh
            return Hex("00 00 00 00 00 00 00 00" + status +
                       " 00 03 64 00 03 07 32 00 00 05 F4 01 00 03 01 00 00 05 96 00 00 03 05 00 00 03 02 00 00 09 00 00");
        case kTulCableCheckReq: return Hex("00 00 00 00 00 00 00 00" + status);
        case kTulPreChargeReq: return Hex("00 00 00 00" + status + " 00 05 90 01");      // 400 V
        case kTulPowerDeliveryReq: return Hex("00 00 00 00" + status);
        case kTulCurrentDemandReq:
            return Hex("00 00 00 00" + status +
                       " 00 05 90 01 00 03 32 00 00 00 00 00 00 05 F4 01 00 03 64 00 03 07 32 00");
        case kTulWeldingDetectionReq: return Hex("00 00 00 00" + status + " 00 05 00 00");
        default: return Hex("00");
    }
}

class ScriptedTulBoard {
public:
    explicit ScriptedTulBoard(TulSessionTest& t) : m_test(t) {}
    ~ScriptedTulBoard() { Stop(); }
    void Start() { m_thread = std::thread([this] { Run(); }); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<uint8_t> Commands() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_commands;
    }

private:
    void Run() {
        while (!m_stop) {
            for (const TulFrame& f : m_test.BoardFrames(1, 20)) {
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_commands.push_back(f.cmd);
                }
                if (f.cmd < 0x70) m_test.BoardReply(static_cast<uint8_t>(f.cmd + 0x80), ReplyBody(f.cmd));
            }
        }
    }
    TulSessionTest& m_test;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<uint8_t> m_commands;
};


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

TEST_F(TulSessionTest, WholeDcSessionAgainstTheBoard) {
    ScriptedTulBoard board(*this);
    board.Start();
    // Each step waits until the board has seen the frames of the one before, so that the
    // adapter thread's reports and the session's requests keep one order.
    auto seen = [&](size_t n) { return Eventually([&] { return board.Commands().size() >= n; }); };
    BoardReply(kTulMsgInitReq, Bytes{});
    ASSERT_TRUE(seen(1));
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    ASSERT_TRUE(Eventually([&] { return m_evse.m_emPlugStatus.load() == kPlugIn; }));
    ASSERT_TRUE(seen(3));
    BoardReply(kStartTul_REQ, Hex("00"));
    ASSERT_TRUE(Eventually([&] { return m_evse.m_bSLACEnabled.load(); }));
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
    for (int i = 0; i < 3; ++i) EXPECT_EQ(m_evse.EventCurrentDemandReq(), 0);
    EXPECT_FLOAT_EQ(m_evse.m_fPresentCurrent.load(), 50);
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
