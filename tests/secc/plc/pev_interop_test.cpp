// Interoperability of the SLAC message layer with pev, the EV emulator of plc-utils, across a
// veth pair. The test plays a minimal station (one responder built from the writers and checkers)
// and, for pev, the EV's own modem (its CM_SET_KEY) and the station modem's attenuation profiles.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "mono_clock.h"
#include "plc_test_util.h"
#include "slac_messages.h"

// Runs the pev program on one end of a veth pair and plays all its counterparts from the other.
// The fixture opens a raw channel, prepares a session holding the station's NMK and NID, and
// starts pev as a child process. The test reads packets in a single loop and moves a step machine
// on only when the awaited message passes its checker. Checkers and reply functions share the one
// session, so what pev announced early shapes the later answers. Key requests are answered at
// every step, outside the step machine, and the key that follows the match decides the result.
extern char** environ;

namespace {

const uint8_t kEvModem[6] = {0x02, 0x00, 0x00, 0x00, 0xEE, 0x01};
const uint8_t kStationModem[6] = {0x02, 0x00, 0x00, 0x00, 0x5A, 0x01};
constexpr uint8_t kAttenuationDb = 20;  // below pev's threshold of 40

class PlcPevInterop : public plctest::VethTest {
protected:
    void SetUp() override {
        if (!plctest::HaveProgram("pev")) GTEST_SKIP() << "pev (plc-utils-extra) missing";
        VethTest::SetUp();
        // A skip or fatal failure inside the base SetUp only returns from that function, so it
        // must be tested here before the channel is opened.
        if (IsSkipped() || HasFatalFailure()) return;
        m_ch = channel;
        ASSERT_TRUE(SetChannelInterface(&m_ch, kIfA));
        ASSERT_EQ(openchannel(&m_ch), 0);
        // A short read timeout keeps the test's loop turning on a silent link, so its deadlines
        // are still looked at.
        m_ch.timeout = 20;
        // The NID is derived from the NMK, so these two calls must keep their order.
        HPAVKeyNMK(m_nmk, "1804289383");
        HPAVKeyNID(m_nid, m_nmk, 0);
        SlacSessionInit(&m_session, m_ch.host, m_nid, m_nmk);
    }
    void TearDown() override {
        // m_pev stays -1 until pev was spawned. Without this test, kill(-1) would signal every
        // process the user may signal.
        if (m_pev > 0) {
            kill(m_pev, SIGTERM);
            waitpid(m_pev, nullptr, 0);
        }
        closechannel(&m_ch);
    }

    void StartPev() {
        // The profile lies beside this test (the working folder of the test).
        const char* argv[] = {"pev", "-i", kIfB, "-p", "pev.ini", "-t", "1000", "-q",
                              nullptr};
        // posix_spawnp returns an error number instead of setting errno, so 0 means started. The
        // const_cast only satisfies its signature.
        ASSERT_EQ(posix_spawnp(&m_pev, "pev", nullptr, nullptr, const_cast<char**>(argv),
                               environ),
                  0);
    }

    // pev loads keys into its own modem; the test answers as that modem, accepting.
    void AnswerEvModem(const uint8_t* req) {
        // 60 bytes is the shortest Ethernet frame without its checksum; fields not set below stay
        // zero.
        std::vector<uint8_t> cnf(60, 0);
        EthernetHeader(cnf.data(), req + kOffSource, kEvModem, kEthertypeHomePlug);
        HomePlugHeader1(cnf.data() + 14, kMMVHomePlugAV, CM_SET_KEY | MMTYPE_CNF);
        cnf[19] = 1;
        std::memcpy(&cnf[24], req + 20, 4);  // echo the nonce
        cnf[28] = 4;
        // Bytes 41 to 56 of the request are the 16-byte key. Keys are kept in order of arrival, so
        // back() is the latest.
        m_evKeys.emplace_back(req + 41, req + 57);
        ASSERT_EQ(sendmessage(&m_ch, cnf.data(), cnf.size()), 60);
    }

    // The station modem's profile of one sound.
    std::vector<uint8_t> Profile() {
        // The vehicle's MAC fills bytes 19 to 24, the group count is byte 25, and one attenuation
        // byte per group starts at 27.
        std::vector<uint8_t> p(27 + kSlacGroups, 0);
        EthernetHeader(p.data(), m_ch.host, kStationModem, kEthertypeHomePlug);
        HomePlugHeader1(p.data() + 14, kMMVHomePlugAV, CM_ATTEN_PROFILE | MMTYPE_IND);
        std::memcpy(&p[19], m_session.PEV_MAC, 6);
        p[25] = kSlacGroups;
        for (size_t i = 0; i < kSlacGroups; ++i) p[27 + i] = kAttenuationDb;
        return p;
    }

    Channel m_ch{};
    SlacSession m_session{};
    uint8_t m_nmk[16] = {};
    uint8_t m_nid[7] = {};
    // Holds the received frame and also serves as the reply functions' buffer, so read nothing of
    // a request from it after a reply was built.
    uint8_t m_frame[kEtherMaxFrame] = {};
    pid_t m_pev = -1;
    std::vector<std::vector<uint8_t>> m_evKeys;
};

}  // namespace

TEST_F(PlcPevInterop, PevMatchesAndJoinsWithTheStationKey) {
    StartPev();
    const plc::SlacIo io{&m_ch, &m_session, 0, "SlacChild"};
    enum Step { kWaitParam, kWaitStart, kSounding, kWaitRsp, kWaitMatch, kMatched } step = kWaitParam;
    uint32_t sums[kSlacGroups] = {};
    int sounds = 0;
    station::MonoDeadline sounding;
    station::MonoDeadline overall;
    overall.Start(30000);
    std::vector<std::string> seen;

    while (!overall.Expired()) {
        int type = 0;
        const ssize_t n = plc::ReadPacket(&m_ch, m_frame, &type);
        // A failed or empty read becomes length 0 rather than a huge unsigned value. The switch
        // still runs then, because sounding ends by time and not by a frame.
        const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
        if (type != 0) seen.push_back(MMEName(static_cast<uint16_t>(type)));
        if (type == (CM_SET_KEY | MMTYPE_REQ)) {
            AnswerEvModem(m_frame);
            // A key loaded before the match does not end the loop, as it cannot be the one handed
            // over.
            if (step == kMatched) break;  // pev joined the station's network
            continue;
        }
        switch (step) {
            case kWaitParam:
                if (type == (CM_SLAC_PARAM | MMTYPE_REQ) && plc::CheckSlacParam(io, m_frame, len) == 0) {
                    ASSERT_EQ(plc::SlacParamCnf(io, m_frame, m_frame, len), 0);
                    step = kWaitStart;
                }
                break;
            case kWaitStart:
                if (type == (CM_START_ATTEN_CHAR | MMTYPE_IND) &&
                    plc::CheckStartAttenChar(io, m_frame, len) == 0) {
                    step = kSounding;
                    // TIME_OUT counts steps of 100 ms: a value of 6 gives 600 ms.
                    sounding.Start(m_session.TIME_OUT * 100);
                }
                break;
            case kSounding:
                if (type == (CM_MNBC_SOUND | MMTYPE_IND) &&
                    std::memcmp(m_frame + kOffSource, m_session.PEV_MAC, 6) == 0 &&
                    plc::CheckMnbcSound(io, m_frame, len, &sounds) == 0) {
                    // The profile never crosses the link; it goes straight to the checker, one for
                    // each accepted sound.
                    const std::vector<uint8_t> p = Profile();
                    ASSERT_EQ(plc::CheckAttenProfile(io, p.data(), p.size(), sums), 0);
                }
                if (sounding.Expired()) {
                    // Also guards the division below against zero sounds.
                    ASSERT_GT(m_session.sounds, 0) << "no sound from pev";
                    for (size_t i = 0; i < kSlacGroups; ++i) {
                        // sums holds the total per group: ten sounds at 20 dB make 200, and 200 /
                        // 10 gives an average of 20.
                        m_session.AAG[i] = static_cast<uint8_t>(sums[i] / m_session.sounds);
                    }
                    m_session.NumGroups = kSlacGroups;
                    ASSERT_EQ(plc::AttenCharInd(io, m_frame), 0);
                    step = kWaitRsp;
                }
                break;
            case kWaitRsp:
                if (type == (CM_ATTEN_CHAR | MMTYPE_RSP) && plc::CheckAttenCharRsp(io, m_frame, len) == 0) {
                    step = kWaitMatch;
                }
                break;
            case kWaitMatch:
                if (type == (CM_SLAC_MATCH | MMTYPE_REQ) && plc::CheckSlacMatchReq(io, m_frame, len) == 0) {
                    ASSERT_EQ(plc::SlacMatchCnf(io, m_frame), 0);
                    step = kMatched;
                }
                break;
            case kMatched:
                break;
        }
    }
    std::string trace;
    for (const std::string& s : seen) trace += s + " ";
    ASSERT_EQ(step, kMatched) << "messages seen: " << trace;
    EXPECT_EQ(sounds, m_session.sounds);
    EXPECT_GT(sounds, 0);
    // The loop can also end in kMatched by running out of time, so the step alone does not prove
    // that pev joined.
    ASSERT_GE(m_evKeys.size(), 2u) << "pev did not load a key after the match: " << trace;
    EXPECT_EQ(plctest::ToHex(m_evKeys.back().data(), 16), plctest::ToHex(m_nmk, 16))
        << "pev must join with the NMK that CM_SLAC_MATCH.CNF carried";
}
