// Register-table adapter against a scripted board on a pty: heartbeat, board liveness, the board's
// EVSE requests, the requests secc writes into register 81 and the reports of the V2G hooks.
#include <cstring>
#include <functional>

#include "table_fixture.h"

namespace table_test {
namespace {

// A status flag byte of kReady alone means the board has finished the request it echoes; kReady
// with kOnGoing (0xA0) means it is still working on it. The payment and cable check tests step
// from the second to the first.
constexpr uint8_t kReady = 0x80;
constexpr uint8_t kOnGoing = 0x20;

// The 11 bytes are a count of 2 followed by two 5-byte entries, a register number and four value
// bytes: register 8 sits at data[1] with its value in data[2..5], register 9 at data[6] with its
// value in data[7..10].
bool IsHeartbeat(const Frame& f) {
    return f.cmd == TableEvse::kCmdReport && f.data.size() == 11 && f.data[0] == 2 &&
           f.data[1] == 0x08 && f.data[6] == 0x09;
}

class TableLinkTest : public TableTest {
protected:
    // Plays `ms` of adapter time (both ends included) in 100 ms turns; the board writes its status
    // register every `statusEveryMs` (0: never). Returns every frame secc wrote.
    std::vector<Frame> Idle(int ms, int statusEveryMs) {
        // The status is written before the turn, so that the adapter can read it at the current
        // clock value, and the clock moves after the turn. Idle(5000, 0) plays 51 turns at 0, 100,
        // ... 5000 ms and leaves the clock 5100 ms further on.
        std::vector<Frame> all;
        for (int elapsed = 0; elapsed <= ms; elapsed += 100) {
            if (statusEveryMs > 0 && elapsed % statusEveryMs == 0) BoardStatus(kReady, 0);
            m_evse.TskProc();
            Collect(2);
            for (Frame& f : Take()) all.push_back(f);
            m_clock.AdvanceMs(100);
        }
        return all;
    }
};

TEST_F(TableLinkTest, IdleBoardSeesOnlyHeartbeats) {
    // SetUp starts the heartbeat time at the current clock, so the first heartbeat is due on the
    // turn at 1000 ms and the tenth on the turn at 10000 ms. That last one is counted because Idle
    // includes both ends.
    const std::vector<Frame> frames = Idle(10000, 1000);
    // 950 ms periods on 100 ms turns: one heartbeat per second.
    ASSERT_EQ(frames.size(), 10u);
    uint16_t lastFlags = 0;
    for (const Frame& f : frames) {
        EXPECT_EQ(f.tag, kEvseLinkTagNolt);
        EXPECT_TRUE(IsHeartbeat(f)) << ToHex(f.data);
        // Register 9 travels low byte first, so the expected 0x4000 is bit 6 of data[8]. The
        // silent-board test looks at this same bit as 0x40.
        lastFlags = static_cast<uint16_t>(f.data[7] | f.data[8] << 8);
    }
    // register 9: no session, no vehicle (State A), requests not enabled, board alive
    EXPECT_EQ(lastFlags, 0x4000);
    // register 8: no session state, CP duty, CP voltage x 100 (about 12 V)
    const Frame& last = frames.back();
    EXPECT_EQ(last.data[2], 0);
    EXPECT_EQ(last.data[3], m_evse.CpPwmDuty());
    // The voltage is the upper half of register 8, low byte first. The tolerance of 20 accepts
    // 11.80 to 12.20 V, because the value comes from a raw CP reading.
    const int centivolts = last.data[4] | last.data[5] << 8;
    EXPECT_NEAR(centivolts, 1200, 20);
    EXPECT_TRUE(m_evse.m_stops.empty());
}

TEST_F(TableLinkTest, SilentBoardStopsTheSessionAndSlac) {
    Connect();
    // SLAC is switched on first, so that finding it off at the end proves that the stop did it.
    m_evse.EnableSLAC(true);
    BoardStatus(kReady, 0);
    Settle();
    // Settle plays turns without moving the manual clock, so this is also the time at which the
    // adapter took the last status. The silence is measured from here.
    const int64_t lastWrite = m_clock.NowMs();
    const std::vector<Frame> frames = Idle(5000, 0);
    // This has to be an ASSERT, since front() on an empty vector is undefined. Only the first stop
    // is checked; later ones may follow while the board stays silent.
    ASSERT_FALSE(m_evse.m_stops.empty());
    EXPECT_EQ(m_evse.m_stops.front(), ERR_TABLE_BOARD_LOST);
    // The first heartbeat period after 3000 ms of silence.
    const int64_t after = m_evse.m_stopTimes.front() - lastWrite;
    EXPECT_GE(after, TableEvse::kBoardStatusTimeoutMs);
    EXPECT_LT(after, TableEvse::kBoardStatusTimeoutMs + 1000);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    // The heartbeats go on, now saying that the board is not there.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().data[8] & 0x40, 0);
}

// An entry for register 0x50 holds the request number, para1 and two more bytes. "01 50 02 01 00
// 00" is therefore one entry with request 2 and para1 1.
TEST_F(TableLinkTest, BoardSwitchesSlacOnAndAuthorises) {
    // EVSE request 2 before requests are enabled is ignored.
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 50 02 01 00 00"));
    Settle();
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    // Two entries in one frame: request 1 with para1 1 enables requests, then request 2 with para1
    // 1 switches SLAC on and authorises. The order matters, because request 2 is ignored while
    // requests are disabled.
    BoardSend(TableEvse::kCmdMultiWrite, Hex("02 50 01 01 00 00 50 02 01 00 00"));
    Settle();
    EXPECT_TRUE(m_evse.m_bRequestEnabled.load());
    EXPECT_TRUE(m_evse.m_bSLACEnabled.load());
    EXPECT_TRUE(m_evse.m_bAuthorized.load());
    // An authorised external payment needs no request to the board.
    m_session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    Connect();
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    // These turns give the adapter the chance to send anything the hook queued, so that the empty
    // result means that no request was made. Connect has already drained the SLAC report.
    Turns(3);
    Collect(10);
    EXPECT_TRUE(Take().empty());
    // Every stop clears the authorisation.
    m_evse.StopChargProcess(0);
    EXPECT_FALSE(m_evse.m_bAuthorized.load());
}

// The same two requests as in the previous test, but with the vehicle already plugged in (State B)
// and para1 0 in request 2. The adapter then restarts SLAC once instead of leaving it enabled.
TEST_F(TableLinkTest, BoardRequestWhilePluggedRestartsSlac) {
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    Turns(6);
    ASSERT_EQ(m_evse.m_emPlugStatus.load(), kPlugIn);
    BoardSend(TableEvse::kCmdMultiWrite, Hex("02 50 01 01 00 00 50 02 00 00 00"));
    Settle();
    EXPECT_EQ(m_slac->LaunchCount(kSlacRestart), 1);
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load()) << "SLAC stays off after the EIM restart";
    EXPECT_FALSE(m_evse.m_bAuthorized.load()) << "para1 0 does not authorise";
}

TEST_F(TableLinkTest, BoardStopRequestSetsShutdown) {
    // Request 2 with para1 2 asks for a stop. The byte after it is the notification delay: 0x1E is
    // 30.
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 50 02 02 1E 00"));
    Settle();
    EXPECT_EQ(m_evse.Notification(), kEVSENotificationType_StopCharging);
    EXPECT_EQ(m_evse.m_nNotificationDelay.load(), 30);
    EXPECT_EQ(m_evse.m_emStatusCode.load(), kDC_EVSEStatusCodeType_EVSE_Shutdown);
}

TEST_F(TableLinkTest, ExternalPaymentWaitsForTheBoard) {
    // A status left over from an earlier authorization (request 2, done) must not count.
    BoardStatus(kReady, 2);
    Settle();
    // The clock moves on so that the leftover status is strictly older than the authorization
    // request. With equal times the two could not be told apart.
    m_clock.AdvanceMs(10);
    m_session.m_emPaymentOption = EM_PAYMENT_EXTERNAL;
    Connect();
    // The session setup queues a report of its own. It is drained before the authorization,
    // otherwise it would be taken for the request that is checked below.
    EXPECT_EQ(m_evse.EventSession(nullptr), kResponseCodeType_OK_NewSessionEstablished);
    TurnsUntilFrames(1);  // the session-setup report

    // The hook is polled, as the vehicle repeats its request: the first call asks the board
    // through register 0x51 (request 2) and answers Ongoing. Later calls look at the board's
    // status and stay Ongoing until it echoes request 2 without kOnGoing.
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Ongoing);
    std::vector<Frame> frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, TableEvse::kCmdReport);
    EXPECT_EQ(ToHex(frames[0].data), "01 51 02 00 00 00");

    // The answer has to be newer than the request, so the clock moves before the board writes it.
    m_clock.AdvanceMs(10);
    BoardStatus(kReady | kOnGoing, 2);
    Settle();
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Ongoing);

    BoardStatus(kReady, 2);
    Settle();
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    Collect(10);
    EXPECT_TRUE(Take().empty()) << "no further request once the board is done";
}

TEST_F(TableLinkTest, ContractPaymentIsFinishedAtOnce) {
    m_session.m_emPaymentOption = EM_PAYMENT_CONTRACT;
    Connect();
    // Ongoing is set beforehand, so that Finished can only come from the hook and not from a value
    // that was there already.
    m_evse.m_emProcess = kEVSEProcessingType_Ongoing;
    EXPECT_EQ(m_evse.EventAuthorizationReq(nullptr, nullptr), 0);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
}

TEST_F(TableLinkTest, CableCheckWithoutIsolationSupport) {
    Connect();
    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    Turns(6);
    // Register 0x10 with 0x80 in byte 1 has bit 7 set and bit 6 clear, which tells the adapter
    // that the board offers no isolation test. The next test sends 0x40 and gets the request.
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 10 00 80 00 00"));  // byte 1 bit 6 clear
    Settle();
    // What was sent up to here is thrown away, so that the empty result at the end speaks for the
    // cable check alone.
    Collect(10);
    Take();
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_OK);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_No_IMD);
    Turns(3);
    Collect(10);
    EXPECT_TRUE(Take().empty());
}

// The full exchange: request 1 goes out through register 0x51, the board echoes 1 in its status,
// and the low bits of the flags carry the isolation level. 0xA1 is still Ongoing although the
// level is already there; 0x81 finishes with level 1, Valid.
TEST_F(TableLinkTest, CableCheckRequestsTheIsolationTest) {
    Connect();
    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    Turns(6);
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 10 00 40 00 00"));
    Settle();
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_OK);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Ongoing);
    std::vector<Frame> frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0].data), "01 51 01 00 00 00");

    m_clock.AdvanceMs(10);
    BoardStatus(kReady | kOnGoing | 0x01, 1);
    Settle();
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_OK);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Ongoing);
    BoardStatus(kReady | 0x01, 1);
    Settle();
    EXPECT_EQ(m_evse.EventCableCheckReq(), kResponseCodeType_OK);
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Valid);
}

// Finished says only that the board is done, while the result is in the isolation level. A level
// that the adapter does not know ends the check but leaves Invalid.
TEST_F(TableLinkTest, CableCheckWithAnUnknownIsolationLevelStaysInvalid) {
    Connect();
    BoardSend(TableEvse::kCmdMultiWrite, Hex("01 10 00 40 00 00"));
    Settle();
    m_evse.EventCableCheckReq();
    ASSERT_EQ(TurnsUntilFrames(1).size(), 1u);
    m_clock.AdvanceMs(10);
    BoardStatus(kReady | 0x07, 1);  // done, isolation bits 7: no level of the standard
    Settle();
    m_evse.EventCableCheckReq();
    EXPECT_EQ(m_evse.m_emProcess.load(), kEVSEProcessingType_Finished);
    EXPECT_EQ(m_evse.m_emIsolationLevel.load(), kIsolationLevelType_Invalid);
}

TEST_F(TableLinkTest, WeldingDetectionIsAcceptedInStateB) {
    Connect();
    board_test::StationTree::WriteCpRaw(board_test::kRawStateB);
    // The adapter needs several turns to accept a new CP state, so the hook is called only after
    // them. Otherwise it would still judge by the previous state.
    Turns(6);
    EXPECT_EQ(m_evse.EventWeldingDetectionReq(), kResponseCodeType_OK);
    board_test::StationTree::WriteCpRaw(board_test::kRawStateC);
    Turns(6);
    EXPECT_EQ(m_evse.EventWeldingDetectionReq(), kResponseCodeType_FAILED);
}

TEST_F(TableLinkTest, HooksReportTheirRegistersInOrder) {
    struct Row {
        const char* name;
        EnergyTransferModeType mode;
        std::function<void(TableEvse&)> hook;
        std::vector<uint8_t> registers;  // entry numbers of the report, in order
    };
    // The rows run in order on one session, and each takes its frame before the next hook runs.
    // The first two call the same hook and differ only in the transfer mode, which selects the DC
    // or the AC set of registers.
    const Row rows[] = {
        {"charge_parameter_dc", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventChargeParameterDiscoveryReq(); }, {0x45, 0x46, 0x47, 0x48, 0x49, 0x44}},
        {"charge_parameter_ac", kEnergyTransferModeType_AC_three_phase_core,
         [](TableEvse& e) { e.EventChargeParameterDiscoveryReq(); }, {0x45, 0x44, 0x4C, 0x46}},
        {"current_demand", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventCurrentDemandReq(); }, {0x52, 0x49}},
        {"pre_charge", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventPreChargeReq(); }, {0x52}},
        {"handshake", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventHandshake(); }, {0x41}},
        {"session_setup", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventSession(nullptr); }, {0xC2, 0xC3}},
        // queued twice before the next turn: reported once
        {"queued_once", kEnergyTransferModeType_DC_extended,
         [](TableEvse& e) { e.EventCurrentDemandReq(); e.EventCurrentDemandReq(); }, {0x52, 0x49}},
    };
    Connect();
    for (const Row& r : rows) {
        m_session.m_eEnergyTransferMode = r.mode;
        r.hook(m_evse);
        const std::vector<Frame> frames = TurnsUntilFrames(1);
        ASSERT_EQ(frames.size(), 1u) << r.name;
        const Bytes& d = frames[0].data;
        EXPECT_EQ(frames[0].cmd, TableEvse::kCmdReport) << r.name;
        ASSERT_EQ(d[0], r.registers.size()) << r.name;
        std::vector<uint8_t> numbers;
        for (size_t pos = 1; pos < d.size();) {
            numbers.push_back(d[pos]);
            // An entry number with bit 7 set is followed by a length byte and that many bytes, so
            // a length of 8 moves on by 10. Other entries take 5 bytes.
            pos += (d[pos] & 0x80) ? 2 + d[pos + 1] : 5;
        }
        EXPECT_EQ(numbers, r.registers) << r.name;
    }
}

TEST_F(TableLinkTest, PowerDeliveryRequestsPowerOnAndOff) {
    Connect();
    // Start sends request 3 with para1 0 at once and leaves the queued report to a later turn,
    // hence two frames in this order. Renegotiate is refused with FAILED, yet still sends request
    // 3 with para1 1 to switch the power off.
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Start, 1), kResponseCodeType_OK);
    std::vector<Frame> frames = TurnsUntilFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(ToHex(frames[0].data), "01 51 03 00 00 00");  // sent by the hook itself
    EXPECT_EQ(frames[1].data[1], 0x45);                      // then the queued report
    EXPECT_EQ(m_evse.EventPowerDeliveryReq(kChargeProgressType_Renegotiate, 1), kResponseCodeType_FAILED);
    frames = TurnsUntilFrames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0].data), "01 51 03 01 00 00");
}

TEST_F(TableLinkTest, BadFramesAreDroppedAndTheNextOneIsRead) {
    uint8_t good[64];
    const Bytes read0 = Hex("01 00");
    const int n = EvseFrameEncode(kEvseLinkTagTable, TableEvse::kCmdMultiRead, 1, read0.data(), 2, good,
                                  sizeof(good));
    Bytes badCrc(good, good + n);
    // The CRC is left as it was computed for register 0, so it no longer fits the changed data.
    badCrc[9] ^= 0x01;  // the register number
    Bytes wrongTag(good, good + n);
    wrongTag[7] = kEvseLinkTagNolt;
    Bytes stream;
    for (const Bytes* b : {&badCrc, &wrongTag}) stream.insert(stream.end(), b->begin(), b->end());
    stream.insert(stream.end(), good, good + n);
    m_board.Write(stream);
    BoardSend(0x07, Hex("AA"));                  // unknown command: logged, not answered
    BoardSend(2, Bytes{});                       // commands 2 and 4: ignored
    // Two frames are asked for although one is expected, so that all 30 turns are played and a
    // surplus answer would show up. No heartbeat interferes, because the clock stands still.
    const std::vector<Frame> frames = TurnsUntilFrames(2, 30);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ToHex(frames[0].data), "01 00 01 00 00 00");
}

TEST_F(TableLinkTest, InitializeOpensTheBoardPort) {
    // A second adapter opens the port by itself, while the fixture's m_evse takes no turns here. A
    // heartbeat read below therefore comes from this one.
    TestTable evse(0);
    // The station's own SLAC controller would wait for a PLC modem: a double takes its place.
    evse.SetSlacFactory([](EvseInterface*, const char*, bool) -> SlacController* {
        return new board_test::FakeSlac;
    });
    evse.SetTableClock(m_clock);
    evse.m_heartbeatTime = m_clock.NowMs();
    EXPECT_EQ(evse.Initialize(), 0);
    ASSERT_GE(evse.m_evseFD, 0);
    // One whole period passes on the manual clock, so the heartbeat is due on the first turn. The
    // loop's 20 tries only allow for the delay of the pty.
    m_clock.AdvanceMs(TableEvse::kHeartbeatPeriodMs);
    for (int i = 0; i < 20 && m_frames.empty(); ++i) {
        evse.TskProc();
        Collect(5);
    }
    const std::vector<Frame> frames = Take();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(IsHeartbeat(frames[0]));
}

}  // namespace
}  // namespace table_test
