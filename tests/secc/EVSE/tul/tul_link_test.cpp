/*
 * Plays the controller board by hand: a test sends command frames or changes the control pilot,
 * then collects what the adapter's thread writes back and checks both payload bytes and adapter
 * state. Frames() forgets what it returns, so helpers such as PlugIn() and Connect() must drain
 * their own reports before the frames under test are counted. Adapter calls that wait for a reply
 * run in std::async, leaving the test thread free to answer them. The error-code conversion needs
 * no link and runs on a bare adapter object.
 */
#include <ostream>
// Tul adapter link against a scripted board on a pty: init, start and all-stop commands, the
// reports secc sends on its own, the receive decoder and the error-code conversion.
#include <future>

#include "tul_fixture.h"

namespace tul_test {
namespace {

// PlugIn() has already consumed the first plug and CP reports, so the three frames counted here
// are the init reply and a second copy of both reports, in that order.
TEST_F(TulTest, InitWhilePluggedRepeatsPlugAndCpReports) {
    PlugIn();
    EXPECT_EQ(m_slac->LaunchCount(kSlacStart), 0) << "SLAC is off until the board starts the gun";
    BoardSend(kTulMsgInitReq, Bytes{});
    const std::vector<TulFrame> frames = Frames(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].cmd, kTulMsgInitRes);
    Bytes init = Hex("00 00 00 00 01 00 01 18");
    const char* release = "XJ-REL-20150302-01";
    init.insert(init.end(), release, release + std::strlen(release));
    // Eight leading bytes and the 18 characters of the release text make 26, so this adds six
    // zeros to reach the fixed 32-byte payload.
    init.resize(32, 0);
    EXPECT_EQ(ToHex(frames[0].payload), ToHex(init));
    EXPECT_EQ(frames[1].cmd, kTulMsgReportState);
    EXPECT_EQ(ToHex(frames[1].payload), "02 02 01 00");
    EXPECT_EQ(frames[2].cmd, kTulMsgReportState);
    EXPECT_EQ(ToHex(frames[2].payload), "01 09 00 00");
    // Init repeats the state but leaves SLAC off; enabling it belongs to the start command,
    // covered by TulStartTest.
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    EXPECT_EQ(m_slac->LaunchCount(kSlacStart), 0);
}

TEST_F(TulTest, InitWithoutVehicleOnlyReplies) {
    BoardSend(kTulMsgInitReq, Bytes{});
    // Asks for one frame more than expected: Frames() then waits out the full 300 ms, which is
    // what shows that no plug or CP report follows the reply.
    const std::vector<TulFrame> frames = Frames(2, 300);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, kTulMsgInitRes);
}

// One start command: body is the hex text of its payload, and an empty string sends a frame with
// no payload byte at all.
struct StartCase {
    const char* name;
    const char* body;
    bool plugged;
    bool accepted;  // SLAC enabled and restarted through the EIM path
};
// Test names show the case's name, not the bytes of the whole row.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class TulStartTest : public TulTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(TulStartTest, StartsOnlyAnEuGunWithAVehicle) {
    const StartCase& c = GetParam();
    if (c.plugged) PlugIn();
    BoardSend(kStartTul_REQ, Hex(c.body));
    // An accepted start returns as soon as its report arrives; a refused one has to sit through
    // the 300 ms to show silence.
    const std::vector<TulFrame> frames = Frames(1, c.accepted ? 2000 : 300);
    if (c.accepted) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].cmd, kTulMsgReportState);
        EXPECT_EQ(ToHex(frames[0].payload), "02 02 01 00");
    } else {
        EXPECT_TRUE(frames.empty());
    }
    EXPECT_EQ(m_evse.m_bSLACEnabled.load(), c.accepted);
    EXPECT_EQ(m_slac->LaunchCount(kSlacRestart), c.accepted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, TulStartTest,
    ::testing::Values(StartCase{"eu_plugged", "00", true, true},
                      StartCase{"non_eu_refused_while_plugged", "01", true, false},
                      StartCase{"no_vehicle", "00", false, false},
                      StartCase{"no_protocol_byte", "", true, false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// The registered session and the enabled SLAC give the stop something to undo; without them the
// last two checks could not tell a stop from an idle adapter. The V2G report must precede the
// answer to the command.
TEST_F(TulTest, AllStopReportsAndAnswers) {
    Connect();
    m_evse.EnableSLAC(true);
    BoardSend(kTulMsgAllStop, Bytes{});
    const std::vector<TulFrame> frames = Frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].cmd, kTulMsgReportV2G);
    EXPECT_EQ(ToHex(frames[0].payload), "00 00 00 00");
    EXPECT_EQ(frames[1].cmd, kTulMsgAllStopRes);
    EXPECT_EQ(ToHex(frames[1].payload), "00 00 00 00");
    EXPECT_FALSE(m_evse.m_bSLACEnabled.load());
    EXPECT_EQ(m_session.m_emSessionStatus.load(), EM_SESSION_TERMINATED);
}

TEST_F(TulTest, SlacAndSdpReports) {
    struct Row {
        const char* name;
        SLAC_RESULT_T result;
        int slacError;
        const char* payload;
        bool hlc;
    };
    // The first payload byte follows the SLAC error code. The 0x1234 passed below shows up as 34
    // 00, so just its low byte reaches the board, followed by the vehicle's MAC.
    const Row rows[] = {
        {"matched", kSLACStateMatched, 0, "00 00 00 00 34 00 02 11 22 33 44 55", true},
        {"match_timeout", kSLACStateUnmatched, ERR_SLAC_MATCH_TIMEOUT, "24 00 00 00 34 00 02 11 22 33 44 55", false},
        {"no_ev", kSLACStateUnoccupied, ERR_SLAC_NO_EV, "20 00 00 00 34 00 02 11 22 33 44 55", false},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so that a true flag can come from this row's event and not from
        // the matched row before it.
        m_evse.EnableHLC(false);
        m_slac->m_nSlacErrCode = r.slacError;
        m_evse.EventSLAC(r.result, 0x1234, kEvMac);
        const std::vector<TulFrame> frames = Frames(1);
        ASSERT_EQ(frames.size(), 1u) << r.name;
        EXPECT_EQ(frames[0].cmd, kTulMsgReportSLAC) << r.name;
        EXPECT_EQ(ToHex(frames[0].payload), r.payload) << r.name;
        EXPECT_EQ(m_evse.m_bHLCEnabled.load(), r.hlc) << r.name;
    }
    m_evse.EventSDPRequest(50001, 0x10, 0x00);
    const std::vector<TulFrame> frames = Frames(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].cmd, kTulMsgReportSDP);
    // Port 50001 is 0xC351 and travels low byte first as 51 C3; the other two arguments follow as
    // 10 00.
    EXPECT_EQ(ToHex(frames[0].payload), "00 00 00 00 51 C3 10 00");
}

TEST_F(TulTest, PlugOutReportsPlugAndCp) {
    PlugIn();
    board_test::StationTree::WriteCpRaw(board_test::kRawStateA);
    const std::vector<TulFrame> frames = Frames(3);
    // the forced stop of the plug-out reports its code first (80 for -16002)
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].cmd, kTulMsgReportV2G);
    EXPECT_EQ(ToHex(frames[0].payload), "50 00 00 00");
    // Against the reports drained in PlugIn(), the third byte falls from 01 to 00 for the plug,
    // and the CP value rises from 09 to 0C, that is from 9 V to 12 V.
    EXPECT_EQ(ToHex(frames[1].payload), "02 02 00 00");
    EXPECT_EQ(ToHex(frames[2].payload), "01 0C 00 00");
}

// Each reply carries a different code, so the result names the frame that was accepted: 7 would
// mean the decoder resynchronised on the second T, 9 that it ignored the checksum, and 5 that both
// were dropped and the split frame was joined.
TEST_F(TulTest, DecoderDropsBadFramesAndJoinsSplitOnes) {
    Connect();
    auto result = std::async(std::launch::async, [this] { return m_evse.EventSessionStopReq(); });
    // Waiting for the request first makes sure the replies are written after it. If an assertion
    // returns early, the future's destructor still blocks until the call ends.
    const std::vector<TulFrame> request = Frames(1);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].cmd, kTulSessionStopReq);
    EXPECT_TRUE(request[0].payload.empty());
    Bytes stream = Hex("00 54 54 4C");                  // noise; "T T L" starts no frame
    const Bytes lost = BoardFrame(kTulSessionStopRes, Hex("07"));
    // Skips the frame's own T and L, since the noise above already ends with that pair.
    stream.insert(stream.end(), lost.begin() + 2, lost.end());
    const Bytes bad = BoardFrame(kTulSessionStopRes, Hex("09"), 1);  // checksum off by one
    stream.insert(stream.end(), bad.begin(), bad.end());
    m_board.Write(stream);
    // The good reply with its checksum's last byte in a later read.
    const Bytes good = BoardFrame(kTulSessionStopRes, Hex("05"));
    m_board.Write(Bytes(good.begin(), good.end() - 1));
    // The pause lets the adapter read the first eight of the nine bytes before the last checksum
    // byte arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    m_board.Write(Bytes(good.end() - 1, good.end()));
    EXPECT_EQ(result.get(), 5);
}

TEST_F(TulTest, EmptyBodyReplyIsValid) {
    Connect();
    auto result = std::async(std::launch::async, [this] { return m_evse.EventSession(nullptr); });
    ASSERT_EQ(Frames(1).size(), 1u);
    // Written raw: type 0x82, length 0 and a zero sum. With no response code in the body, the call
    // still reports a newly established session.
    m_board.Write(Hex("54 4C 82 00 00 00 00 00"));
    EXPECT_EQ(result.get(), kResponseCodeType_OK_NewSessionEstablished);
}

TEST(TulConversion, ErrorCodesForTheBoard) {
    struct Row {
        int code;
        EM_TUL_ERRCODE_T tul;
    };
    // Several codes share one board value, so the conversion cannot be reversed. The rows 5 and
    // -16002 show a positive and a negative code ending in the general DIN error, as the cable
    // check timeout does.
    const Row rows[] = {
        {0, TUL_NO_ERROR},
        {ERR_EVSE_NO_REPLY, TUL_DIN_ERROR_TIMEOUT},
        {ERR_TUL_SESSION_SETUP_TIMEOUT, TUL_SDP_ERROR_TIMEOUT},
        {ERR_SLAC_NO_EV, TUL_SLAC_ERROR_GENERAL},
        {ERR_SLAC_MATCH_TIMEOUT, TUL_SLAC_ERROR_PARAM_TIMEOUT},
        {ERR_SLAC_LINK_TIMEOUT, TUL_SDP_ERROR_TIMEOUT},
        {ERR_SLAC_SDP_TIMEOUT, TUL_SDP_ERROR_TIMEOUT},
        {ERR_TUL_CABLE_CHECK_TIMEOUT, TUL_DIN_ERROR_GENERAL},
        {5, TUL_DIN_ERROR_GENERAL},
        {-16002, TUL_DIN_ERROR_GENERAL},
    };
    TulInterface evse(0);
    for (const Row& r : rows) EXPECT_EQ(evse.ConvertErrCodeToTul(r.code), r.tul) << r.code;
}

}  // namespace
}  // namespace tul_test
