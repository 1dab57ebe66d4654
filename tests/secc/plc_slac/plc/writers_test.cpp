// The SLAC message writers, read back off the wire at the far end of a veth pair.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "plc_test_util.h"
#include "slac_messages.h"

using plctest::RawPeer;
using plctest::ToHex;

namespace {

const uint8_t kPev[6] = {0x04, 0x65, 0x65, 0x00, 0x64, 0xC3};
const uint8_t kRun[8] = {0x54, 0x45, 0x53, 0x4C, 0x41, 0x20, 0x45, 0x56};

// The writers send through m_ch on kIfA and m_peer picks the raw frames up on kIfB, so the tests
// judge the bytes on the wire as well as the return codes.
class PlcWriters : public plctest::VethTest {
protected:
    void SetUp() override {
        VethTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_ch = channel;
        ASSERT_TRUE(SetChannelInterface(&m_ch, kIfA));
        ASSERT_EQ(openchannel(&m_ch), 0);
        HPAVKeyNMK(m_nmk, "1804289383");
        HPAVKeyNID(m_nid, m_nmk, 0);
        SlacSessionInit(&m_session, m_ch.host, m_nid, m_nmk);
        // The vehicle's fields are filled in after SlacSessionInit, so these values stand whatever
        // it writes there.
        std::memcpy(m_session.PEV_MAC, kPev, 6);
        std::memcpy(m_session.FORWARDING_STA, kPev, 6);
        std::memcpy(m_session.RunID, kRun, 8);
        m_peer.reset(new RawPeer(kIfB));
        ASSERT_TRUE(m_peer->ok());
    }
    void TearDown() override { closechannel(&m_ch); }

    // The 1 shows up in the log as the prefix "C 1:", and the name ends the log line of
    // CM_SLAC_MATCH.CNF; the expected lines below depend on both.
    plc::SlacIo Io() { return plc::SlacIo{&m_ch, &m_session, 1, "SlacChild"}; }

    Channel m_ch{};
    SlacSession m_session{};
    uint8_t m_nmk[16] = {};
    uint8_t m_nid[7] = {};
    uint8_t m_frame[kEtherMaxFrame] = {};
    std::unique_ptr<RawPeer> m_peer;
};

// A range that goes past the end gives "<short>" in place of an out-of-bounds read, so a truncated
// frame fails the comparison with a readable message.
std::string Hex(const std::vector<uint8_t>& f, size_t at, size_t n) {
    return at + n <= f.size() ? ToHex(f.data() + at, n) : std::string("<short>");
}

}  // namespace

TEST_F(PlcWriters, EveryMessageOnTheWire) {
    plctest::LogCapture log(7);
    // Chosen to differ from NUM_SOUNDS, which is 10 on the wire, so that the check of byte 69 can
    // tell the two apart.
    m_session.sounds = 3;  // profiles averaged
    m_session.NumGroups = 58;
    // Every group gets its own value, 20 for the first and 77 for group 57, so a shifted or
    // repeated group shows.
    for (size_t i = 0; i < kSlacGroups; ++i) m_session.AAG[i] = static_cast<uint8_t>(20 + i);

    struct Row {
        const char* name;
        // The writer is wrapped in a function so that it runs in the loop, after Mark(), and not
        // while the table is being built.
        std::function<int()> write;
        size_t onWire;
        uint8_t mmv;
        uint16_t mmtype;
        const uint8_t* destination;
        std::function<void(const std::vector<uint8_t>&)> check;
        const char* logLine;  // nullptr: the writer logs nothing
    };
    const std::string pev = ToHex(kPev, 6);
    const std::string run = ToHex(kRun, 8);
    const Row rows[] = {
        {"CM_ATTEN_CHAR.IND", [&] { return plc::AttenCharInd(Io(), m_frame); }, 326, 1, 0x606E,
         kPev,
         [&](const std::vector<uint8_t>& f) {
             EXPECT_EQ(Hex(f, 19, 2), "0000");
             EXPECT_EQ(Hex(f, 21, 6), pev);  // SOURCE_ADDRESS
             EXPECT_EQ(Hex(f, 27, 8), run);
             // Two IDs of 17 bytes each make 34 bytes, or 68 hex digits.
             EXPECT_EQ(Hex(f, 35, 34), std::string(68, '0'));  // SOURCE_ID, RESP_ID
             EXPECT_EQ(f[69], 3) << "NumSounds is the number of profiles, not NUM_SOUNDS";
             EXPECT_EQ(f[70], 58);
             EXPECT_EQ(f[71], 20);
             EXPECT_EQ(f[71 + 57], 20 + 57);
             // The 58 groups fill bytes 71 to 128, so this is the first byte behind them.
             EXPECT_EQ(f[129], 0);
         },
         "C 1:--> CM_ATTEN_CHAR.IND\n"},
        {"CM_VALIDATE.CNF 2", [&] { return plc::ValidateCnf2(Io(), m_frame, 259); }, 60, 1,
         0x6079, kPev,
         [](const std::vector<uint8_t>& f) { EXPECT_EQ(Hex(f, 19, 3), "000302"); },
         "C 1:--> CM_VALIDATE.CNF 2\n"},
        {"CM_SLAC_MATCH.CNF", [&] { return plc::SlacMatchCnf(Io(), m_frame); }, 109, 1, 0x607D,
         kPev,
         [&](const std::vector<uint8_t>& f) {
             // The length counts what follows the field itself and goes out low byte first: the
             // frame has 109 bytes, the field ends before byte 23, and 109 - 23 = 86 = 0x0056.
             EXPECT_EQ(Hex(f, 21, 2), "5600");  // MVFLength 86
             EXPECT_EQ(Hex(f, 23, 17), std::string(34, '0'));
             EXPECT_EQ(Hex(f, 40, 6), pev);
             EXPECT_EQ(Hex(f, 46, 17), std::string(34, '0'));
             EXPECT_EQ(Hex(f, 63, 6), ToHex(kMacA, 6));
             EXPECT_EQ(Hex(f, 69, 8), run);
             EXPECT_EQ(Hex(f, 85, 7), ToHex(m_nid, 7));
             EXPECT_EQ(f[92], 0);
             EXPECT_EQ(Hex(f, 93, 16), ToHex(m_nmk, 16));
         },
         "C 1:--> CM_SLAC_MATCH.CNF SlacChild\n"},
        {"CC_LEAVE.IND", [&] { return plc::CcLeaveInd(Io(), m_frame); }, 60, 1, 0x0036,
         broadcast,
         [&](const std::vector<uint8_t>& f) {
             EXPECT_EQ(f[19], 0);
             // A network ID has 54 bits in its 7 bytes, so the top two bits of this first byte are
             // masked off.
             EXPECT_EQ(f[20], m_nid[0] & 0x3F);
             EXPECT_EQ(Hex(f, 21, 6), ToHex(m_nid + 1, 6));
             // All rows build in the same m_frame, and the match confirmation before this one put
             // the vehicle's address at byte 40. Leftovers of it would turn up in this padding.
             EXPECT_EQ(Hex(f, 27, 33), std::string(66, '0'));
         },
         "C 1:--> CC_LEAVE.IND\n"},
        {"VS_PL_LNK_STATUS.REQ", [&] { return plc::VS_PL_LINK_STATUS_REQ(Io(), m_frame); }, 60,
         0, 0xA0B8, local_mac,
         [](const std::vector<uint8_t>& f) { EXPECT_EQ(Hex(f, 17, 3), "00B052"); }, nullptr},
        {"CM_AMP_MAP.CNF", [&] { return plc::CMAMPCnf(Io(), m_frame); }, 60, 1, 0x601D, kPev,
         [](const std::vector<uint8_t>& f) { EXPECT_EQ(f[19], 0); },
         "C 1:--> CM_AMP_MAP.CNF \n"},
        {"CM_AMP_MAP.REQ", [&] { return plc::CMAMPReq(Io(), m_frame); }, 480, 1, 0x601C, kPev,
         [](const std::vector<uint8_t>& f) {
             // 95 03 is 917, low byte first. At half a byte per entry that takes 459 bytes, and 21
             // + 459 gives the 480 bytes on the wire.
             EXPECT_EQ(Hex(f, 19, 2), "9503");
             EXPECT_EQ(Hex(f, 21, 459), std::string(918, '0'));
         },
         "C 1:--> CM_AMP_MAP.REQ \n"},
        {"CM_STA_IDENTIFY.RSP", [&] { return plc::StaIndentifyRsp(Io(), m_frame); }, 60, 1,
         0x6063, kPev, [](const std::vector<uint8_t>& f) { EXPECT_EQ(f[19], 0); },
         "C 1:--> CM_STA_IDENTIFY.RSP \n"},
        {"VS_HOST_ACTION.IND", [&] { return plc::vs_host_action_ind(Io(), m_frame, 0x05); }, 1514,
         0, 0xA062, local_mac,
         [](const std::vector<uint8_t>& f) {
             // The fourth of these bytes is the 0x05 handed to the writer.
             EXPECT_EQ(Hex(f, 17, 7), "00B05205002F01");
         },
         nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The log checks below must see this row's lines only; a "C 1:" line from an earlier row
        // would fail the rows that expect no log line.
        log.Mark();
        ASSERT_EQ(r.write(), 0);
        // One frame is read for each write, which keeps frames and rows in step.
        const std::vector<uint8_t> f = m_peer->Receive(1000);
        ASSERT_EQ(f.size(), r.onWire);
        EXPECT_EQ(Hex(f, 0, 6), ToHex(r.destination, 6));
        EXPECT_EQ(Hex(f, 6, 6), ToHex(kMacA, 6));
        EXPECT_EQ(Hex(f, 12, 2), "88E1");
        EXPECT_EQ(f[14], r.mmv);
        // The message type travels low byte first: 6E 60 in bytes 15 and 16 is 0x606E.
        EXPECT_EQ(f[15] | f[16] << 8, r.mmtype);
        // Version 1 messages carry two fragmentation bytes here. The version 0 rows have none, and
        // their vendor bytes begin at 17 instead.
        if (r.mmv == 1) {
            EXPECT_EQ(Hex(f, 17, 2), "0000");
        }
        r.check(f);
        if (r.logLine != nullptr) {
            EXPECT_TRUE(log.Contains(r.logLine)) << log.Text();
        } else {
            EXPECT_FALSE(log.Contains("C 1:")) << log.Text();
        }
    }
}

TEST_F(PlcWriters, SlacParamCnfAnswersTheRequestItTakesOver) {
    // A CM_SLAC_PARAM.REQ as a car sends it, lying in the frame buffer the answer is built in.
    std::memset(m_frame, 0, sizeof m_frame);
    EthernetHeader(m_frame, broadcast, kPev, kEthertypeHomePlug);
    HomePlugHeader1(m_frame + 14, 1, CM_SLAC_PARAM | MMTYPE_REQ);
    std::memcpy(m_frame + 21, kRun, 8);
    // SetUp has already stored these values, so they are cleared; the comparisons at the end then
    // prove that the writer took them from the request.
    std::memset(m_session.PEV_MAC, 0, 6);
    std::memset(m_session.RunID, 0, 8);
    // One bit above the 16-bit field: 0x10002 is cut to 0x0002 and goes out as 02 00.
    m_session.counter = 0x10002;

    // Request and answer share one buffer. The run ID lies at bytes 21 to 28 of the request, where
    // the answer puts the sound target and the counts, so the writer has to save it before it
    // builds the frame.
    ASSERT_EQ(plc::SlacParamCnf(Io(), m_frame, m_frame, 60), 0);
    const std::vector<uint8_t> f = m_peer->Receive(1000);
    ASSERT_EQ(f.size(), 60u);
    EXPECT_EQ(Hex(f, 0, 6), ToHex(kPev, 6));
    EXPECT_EQ(f[15] | f[16] << 8, 0x6065);
    EXPECT_EQ(Hex(f, 19, 6), "FFFFFFFFFFFF");  // M-SOUND_TARGET
    EXPECT_EQ(Hex(f, 25, 3), "0A0601");        // NUM_SOUNDS, TIME_OUT, RESP_TYPE
    EXPECT_EQ(Hex(f, 28, 6), ToHex(kPev, 6));  // FORWARDING_STA
    EXPECT_EQ(Hex(f, 34, 2), "0000");
    EXPECT_EQ(Hex(f, 36, 8), ToHex(kRun, 8));
    EXPECT_EQ(Hex(f, 44, 2), "0200");  // low 16 bits of counter
    EXPECT_EQ(std::memcmp(m_session.PEV_MAC, kPev, 6), 0);
    EXPECT_EQ(std::memcmp(m_session.RunID, kRun, 8), 0);
    EXPECT_EQ(m_session.state, kSlacSessionUnmatched);
}

TEST_F(PlcWriters, ValidateCnf1ReportsReadinessInResultAndReturnCode) {
    EXPECT_EQ(plc::ValidateCnf1(Io(), m_frame, true), 0);
    std::vector<uint8_t> f = m_peer->Receive(1000);
    ASSERT_EQ(f.size(), 60u);
    EXPECT_EQ(Hex(f, 19, 3), "000001");
    // The frame still goes out, with result 0. The -1 therefore does not mean that sending failed,
    // and a failed send gives the same code, so a caller cannot tell the two apart by it.
    EXPECT_EQ(plc::ValidateCnf1(Io(), m_frame, false), -1) << "not ready is not a success";
    f = m_peer->Receive(1000);
    ASSERT_EQ(f.size(), 60u);
    EXPECT_EQ(Hex(f, 19, 3), "000000");
}

TEST_F(PlcWriters, FailedSendIsLoggedAndChangesNothing) {
    // Level 3 leaves out level-7 lines, which the last check of this test relies on.
    plctest::LogCapture log(3);
    Channel closed = m_ch;
    closed.fd = -1;
    const plc::SlacIo io{&closed, &m_session, 1, "SlacChild"};
    std::memset(m_frame, 0, sizeof m_frame);
    // The request header is valid, so the closed descriptor is what makes the call fail.
    EthernetHeader(m_frame, broadcast, kPev, kEthertypeHomePlug);
    // A successful SlacParamCnf sets the state to unmatched, so a different start value shows
    // whether a failed one leaves it alone.
    m_session.state = kSlacSessionUnoccupied;
    EXPECT_EQ(plc::SlacParamCnf(io, m_frame, m_frame, 60), -1);
    EXPECT_EQ(m_session.state, kSlacSessionUnoccupied);
    EXPECT_EQ(plc::SlacMatchCnf(io, m_frame), -1);
    EXPECT_EQ(plc::ValidateCnf1(io, m_frame, true), -1);
    EXPECT_TRUE(log.Contains("C 1:SlacParamCnf: Send timeout or network error\n")) << log.Text();
    EXPECT_TRUE(log.Contains("C 1:SlacMatchCnf: Send timeout or network error\n"));
    EXPECT_FALSE(log.Contains("ValidateCnf1")) << "its failure line is a level-7 line";
}

TEST_F(PlcWriters, TheNetworkKeyNeverReachesTheLog) {
    plctest::LogCapture log(7);
    ASSERT_EQ(plc::SlacMatchCnf(Io(), m_frame), 0);
    char colon[64];
    hexstring(colon, sizeof colon, m_nmk, 16);
    std::string spaced;
    std::string lower;
    // Four bytes are enough to recognise the key, and a log line that holds only the start of it
    // is caught too.
    for (int i = 0; i < 4; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X ", m_nmk[i]);
        spaced += b;
        std::snprintf(b, sizeof b, "%02x ", m_nmk[i]);
        lower += b;
    }
    const std::string text = log.Text();
    // An empty log would pass every search below without proving anything.
    EXPECT_NE(text, "");
    // Four bytes with separators take 4 * 2 + 3 = 11 characters.
    EXPECT_EQ(text.find(std::string(colon).substr(0, 11)), std::string::npos);
    EXPECT_EQ(text.find(spaced), std::string::npos);
    EXPECT_EQ(text.find(lower), std::string::npos);
    EXPECT_EQ(text.find(ToHex(m_nmk, 4)), std::string::npos);
}
