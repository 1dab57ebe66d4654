// The Nolt link: port set-up, heartbeat and credit, the Init exchange, CP events, heartbeat loss
// and the board's force stop.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nolt_fixture.h"

namespace nolt_test {
namespace {

using NoltLinkTest = NoltTest;

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

TEST(NoltInitialize, OpensTheRelocatedDeviceAt38400AndFailsWithoutIt) {
    StationTree::Reset();
    StationTree::WriteAdcRaw(kRawStateA);
    {
        TestNolt evse(0);
        evse.SetSlacFactory([](EvseInterface*, const char*, bool) { return new FakeSlac; });
        EXPECT_EQ(evse.Initialize(), -1) << "no /dev/ttymxc7 below the root";
        EXPECT_LT(evse.m_evseFD, 0);
    }
    ScriptedBoard board;
    board.Link();
    TestNolt evse(0);
    evse.SetSlacFactory([](EvseInterface*, const char*, bool) { return new FakeSlac; });
    ASSERT_EQ(evse.Initialize(), 0);
    ASSERT_GE(evse.m_evseFD, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(board.SlaveFd(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B38400);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_STREQ(evse.ThreadName(), "NoltEVSE");
}

// The heartbeat period and the credit, step by step: no board, the board's Init, its heartbeats,
// then silence until the credit is used up.
TEST_F(NoltLinkTest, HeartbeatCarriesTheLinkStateAndTheCreditRunsOut) {
    enum Board { kNothing, kBoardInit, kBoardHeartbeat };
    struct Step {
        const char* what;
        Board board;        // what the board sends before the clock moves
        int advanceMs;      // then the clock moves and the adapter takes one turn
        bool heartbeat;     // a heartbeat goes out on that turn
        uint16_t status;    // its status word
        int credit;         // the credit after the turn
        bool slacEnabled;
    };
    const Step steps[] = {
        {"period not yet over", kNothing, 1299, false, 0, 0, false},
        {"first heartbeat, no board yet", kNothing, 1, true, 0x000A, -1, false},
        {"board's Init gives credit and SLAC", kBoardInit, 0, false, 0, 4, true},
        {"board up", kNothing, 1300, true, 0x0000, 3, true},
        {"board heartbeat restores the credit", kBoardHeartbeat, 1300, true, 0x0000, 3, true},
        {"silent 1", kNothing, 1300, true, 0x0000, 2, true},
        {"silent 2", kNothing, 1300, true, 0x0000, 1, true},
        {"silent 3", kNothing, 1300, true, 0x0000, 0, true},
        {"silent 4: credit used up", kNothing, 1300, true, 0x000A, -1, false},
        {"silent 5", kNothing, 1300, true, 0x000A, -2, false},
        {"a heartbeat alone does not switch SLAC on", kBoardHeartbeat, 1300, true, 0x0002, 3, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.board == kBoardInit) {
            BoardInit();
        } else if (step.board == kBoardHeartbeat) {
            m_board.Send(kNoltMSgHeart, {});
            Turns(2);  // read and dispatched before the period ends
        }
        Advance(step.advanceMs);
        PeerFrame frame;
        const bool sent = m_board.NextOf(kNoltMSgHeart, &frame, step.heartbeat ? 1000 : 30);
        ASSERT_EQ(sent, step.heartbeat);
        if (sent) {
            NoltHeartbeat hb;
            ASSERT_EQ(hb.Decode(frame.data.data(), frame.data.size()), 0);
            EXPECT_EQ(frame.data.size(), 3u);
            EXPECT_EQ(hb.status, step.status);
            EXPECT_EQ(hb.state, 0);
        }
        EXPECT_EQ(m_evse.HeartCredit(), step.credit);
        EXPECT_EQ(m_evse.m_bSLACEnabled.load(), step.slacEnabled);
    }
}

TEST_F(NoltLinkTest, HeartbeatNamesTheRegisteredSessionAndThePlug) {
    BoardInit();
    StationTree::WriteAdcRaw(kRawStateB);
    Turns(5);
    Connect();
    m_session.SetCurrentState(EM_SECC_STATE_CURRENT_DEMAND);
    m_board.Drain();
    Advance(1300);
    PeerFrame frame;
    ASSERT_TRUE(m_board.NextOf(kNoltMSgHeart, &frame, 1000));
    EXPECT_EQ(frame.data, Bytes({0x05, 0x00, EM_SECC_STATE_CURRENT_DEMAND}));
}

TEST_F(NoltLinkTest, InitReplyAndAVehicleThatCameWhileTheBoardWasAway) {
    // The vehicle plugs in before the board is there: the plug-in starts no SLAC.
    StationTree::WriteAdcRaw(kRawStateB);
    Turns(5);
    EXPECT_EQ(m_evse.m_emPlugStatus.load(), kPlugIn);
    for (SLAC_TYPE_T launch : m_slac->Launches()) EXPECT_NE(launch, kSlacStart);
    Advance(1300);
    PeerFrame frame;
    ASSERT_TRUE(m_board.NextOf(kNoltMSgHeart, &frame, 1000));
    EXPECT_EQ(frame.data, Bytes({0x0E, 0x00, 0x00})) << "plugged, SLAC off, no board";
    m_board.Drain();
    const size_t launchesBefore = m_slac->Launches().size();

    const PeerFrame reply = BoardInit();
    NoltInitReply init;
    ASSERT_EQ(reply.data.size(), static_cast<size_t>(kNoltInitReplyLen));
    ASSERT_EQ(init.Decode(reply.data.data(), reply.data.size()), 0);
    EXPECT_EQ(init.time.size(), 14u);
    EXPECT_EQ(init.time.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(init.versionMajor, 1);
    EXPECT_EQ(init.versionMinor, 0);
    EXPECT_EQ(init.evseId, "DE*NLT*E0001");
    EXPECT_EQ(init.other, std::string("Nolt-SECC ") + __DATE__);

    // The CP is reported again and the plug-in is taken up anew, now with SLAC allowed.
    PeerFrame cp;
    ASSERT_TRUE(m_board.NextOf(kNoltMsgCPEvent, &cp, 1000));
    NoltCpEvent ev;
    ASSERT_EQ(ev.Decode(cp.data.data(), cp.data.size()), 0);
    EXPECT_EQ(ev.voltage, NoltCpVoltage(m_evse.CpVoltage()));
    EXPECT_EQ(ev.plug, kPlugIn);
    const auto launches = m_slac->Launches();
    ASSERT_EQ(launches.size(), launchesBefore + 1);
    EXPECT_EQ(launches.back(), kSlacStart);
    EXPECT_TRUE(m_evse.m_bSLACEnabled.load());
    EXPECT_FALSE(m_evse.m_bHLCEnabled.load());
}

TEST_F(NoltLinkTest, CpEventCarriesVoltageTimes100AndThePlugState) {
    m_evse.m_fCpVol = 9.0f;
    m_evse.m_emPlugStatus = kPlugIn;
    m_evse.EventCPVoltage(kCPVol_9V);
    PeerFrame frame;
    ASSERT_TRUE(m_board.NextOf(kNoltMsgCPEvent, &frame, 1000));
    EXPECT_EQ(frame.data, Bytes({0x84, 0x03, 0x01}));
}

// The board falls silent during a charge that is past the handshake (HLC already off): the
// session is stopped with -15101 once per loss, and again after the board came back and was lost
// a second time.
TEST_F(NoltLinkTest, HeartbeatLossStopsARegisteredSessionOncePerLoss) {
    BoardInit();
    Connect();
    m_evse.EnableHLC(false);  // as the handshake does
    m_board.Drain();
    const std::vector<uint8_t> reason15101 = Bytes({0xFD, 0x3A, 0x00, 0x00});

    auto silentPeriods = [&](int periods) {
        int reasons = 0;
        for (int i = 0; i < periods; ++i) {
            Advance(1300);
            m_board.Poll(30);
            PeerFrame frame;
            while (m_board.Next(&frame, 0)) {
                if (frame.cmd == kNoltMsgStopReason) {
                    EXPECT_EQ(frame.data, reason15101);
                    ++reasons;
                }
            }
        }
        return reasons;
    };
    EXPECT_EQ(silentPeriods(4), 0) << "four heartbeats go out normally";
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);
    EXPECT_EQ(silentPeriods(1), 1) << "the fifth period stops the charge";
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    EXPECT_EQ(silentPeriods(3), 0) << "the session is still registered, but stopped only once";
    EXPECT_EQ(m_evse.Stops(), std::vector<int>{ERR_NOLT_HEARTBEAT_LOST});

    // The board comes back, the session goes on, and the board is lost again.
    m_board.Send(kNoltMSgHeart, {});
    Turns(2);
    m_session.m_emSessionStatus = EM_SESSION_ACTIVE;
    EXPECT_EQ(silentPeriods(5), 1);
    EXPECT_EQ(m_evse.Stops(), (std::vector<int>{ERR_NOLT_HEARTBEAT_LOST, ERR_NOLT_HEARTBEAT_LOST}));
}

TEST_F(NoltLinkTest, HeartbeatLossWithoutSessionOrHlcStopsNothing) {
    BoardInit();
    for (int i = 0; i < 7; ++i) Advance(1300);
    EXPECT_TRUE(m_evse.Stops().empty());
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
}

TEST_F(NoltLinkTest, BoardForceStopEndsTheSessionWithoutAStopReason) {
    BoardInit();
    Connect();
    m_board.Drain();
    // Unknown and parameter-error commands are logged and change nothing.
    m_board.Send(kNoltMsgParameterError, {0x01});
    m_board.Send(0x42, {0x01, 0x02});
    Turns(3);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_ACTIVE);
    EXPECT_TRUE(m_evse.Stops().empty());

    m_board.Send(kNoltMsgForceStop, {});
    Turns(3);
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_EQ(m_evse.Stops(), std::vector<int>{0});
    PeerFrame frame;
    EXPECT_FALSE(m_board.NextOf(kNoltMsgStopReason, &frame, 50));
}

TEST_F(NoltLinkTest, StopReasonCarriesThePositiveCode) {
    Connect();
    m_evse.StopChargProcess(ERR_NOLT_CURRENT_DEMAND_TIMEOUT);
    PeerFrame frame;
    ASSERT_TRUE(m_board.NextOf(kNoltMsgStopReason, &frame, 1000));
    EXPECT_EQ(frame.data, Bytes({0x06, 0x3B, 0x00, 0x00}));
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
}

TEST_F(NoltLinkTest, FramesAreNumberedAcrossCommands) {
    m_board.Drain();
    // Read raw bytes: the frame numbers are not part of the decoded frame.
    m_evse.EventCPVoltage(kCPVol_12V);
    m_evse.StopChargProcess(ERR_PLUG_OUT);
    m_evse.Heartbeat();
    uint8_t buf[256];
    int got = 0;
    for (int tries = 0; tries < 50 && got < 3 * 11 + 3 + 4 + 3; ++tries) {
        pollfd p{m_board.MasterFd(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = read(m_board.MasterFd(), buf + got, sizeof buf - got);
        if (n > 0) got += static_cast<int>(n);
    }
    ASSERT_EQ(got, 3 * 11 + 3 + 4 + 3);
    // One counter for every command: the three frames carry consecutive numbers.
    const int starts[] = {0, 14, 29};
    const int first = buf[3] << 8 | buf[4];
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(buf[starts[i] + 3] << 8 | buf[starts[i] + 4], first + i);
    }
}

}  // namespace
}  // namespace nolt_test
