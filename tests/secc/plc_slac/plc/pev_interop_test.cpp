// Interoperability of the HomePlug layer with pev, the EV emulator of plc-utils:
//   station (plcA) -- plcB [modem simulator] plcC -- plcD (pev)
// The test plays a minimal station built from the layer's pieces: it loads its key into its
// modem, answers pev's SLAC exchange with one responder made of the writers and checkers, and
// asks its modem for the link once pev has joined.
#include "../../../common/test_paths.h"
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cm_set_key.h"
#include "mono_clock.h"
#include "network_key.h"
#include "plc_modem_sim.h"
#include "plc_test_util.h"
#include "slac_messages.h"

extern char** environ;

namespace {

// Extends the base fixture's pair with a second one and lets the simulator join the inner ends,
// plcB and plcC. The station's channel is opened on plcA during set-up, whereas pev is started by
// the test itself, because the station's modem must hold its key first.
class PlcPevInterop : public plctest::VethTest {
protected:
    void SetUp() override {
        if (!plctest::HaveProgram("pev")) GTEST_SKIP() << "pev (plc-utils-extra) missing";
        VethTest::SetUp();
        // A skip or a failed assertion in the base SetUp returns only from that function, so it
        // has to be checked here before going on. The same holds after AddPair.
        if (IsSkipped() || HasFatalFailure()) return;
        AddPair("plcC", "plcD");
        if (HasFatalFailure()) return;
        plcsim::ModemSimConfig config;
        config.stationIf = kIfB;
        config.evIf = "plcC";
        m_sim.reset(new plcsim::PlcModemSim(config));
        ASSERT_TRUE(m_sim->Start());

        // Works on a copy, so the global channel keeps its defaults for other tests.
        m_ch = channel;
        ASSERT_TRUE(SetChannelInterface(&m_ch, kIfA));
        ASSERT_EQ(openchannel(&m_ch), 0);
        m_ch.timeout = 20;
        ASSERT_TRUE(NewNetworkKey(m_nmk, m_nid));
        // Comes last because it takes the host address from the prepared channel and the freshly
        // made NID and NMK.
        SlacSessionInit(&m_session, m_ch.host, m_nid, m_nmk);
    }
    void TearDown() override {
        // TearDown also runs when SetUp skipped or failed, so pev may never have started. The
        // guard matters: kill with pid -1 would signal every process that this one may signal.
        // Waiting afterwards reaps the child, so no zombie stays behind.
        if (m_pev > 0) {
            kill(m_pev, SIGTERM);
            waitpid(m_pev, nullptr, 0);
        }
        if (m_sim) m_sim->Stop();
        closechannel(&m_ch);
    }

    void StartPev() {
        // The profile lies beside this test.
        const std::string profile = std::string(STATION_TEST_DATA_DIR) + "/pev.ini";
        const char* argv[] = {"pev", "-i", "plcD", "-p", profile.c_str(), "-t", "1000", "-q", nullptr};
        // posix_spawnp returns the error number itself, so 0 is success. The argument list must
        // end in a null pointer, and `profile` must live until the call returns.
        ASSERT_EQ(posix_spawnp(&m_pev, "pev", nullptr, nullptr, const_cast<char**>(argv),
                               environ),
                  0);
    }

    Channel m_ch{};
    SlacSession m_session{};
    uint8_t m_nmk[16] = {};
    uint8_t m_nid[7] = {};
    // One buffer serves for both receiving and sending, so a received frame has to be used up
    // before the next writer runs.
    uint8_t m_frame[kEtherMaxFrame] = {};
    pid_t m_pev = -1;
    std::unique_ptr<plcsim::PlcModemSim> m_sim;
};

}  // namespace

// Walks through the SLAC exchange as a state machine that handles at most one received frame per
// pass. A message that does not belong to the current step is passed over, and only a message that
// its checker accepts moves the exchange on, apart from the sounding step, which ends by time.
TEST_F(PlcPevInterop, PevMatchesAndJoinsTheStationsNetwork) {
    // The station's modem takes the key first, as at start-up.
    uint8_t modemMac[6] = {};
    ASSERT_EQ(evse_cm_set_key(&m_session, &m_ch, m_frame, modemMac), kSetKeyOk);
    EXPECT_EQ(std::memcmp(modemMac, plcsim::PlcModemSim::kStationModemMac, 6), 0);
    StartPev();

    // `io` only points to the channel and the session, so what is stored in the session between
    // calls is seen by the later writers and checkers.
    const plc::SlacIo io{&m_ch, &m_session, 0, "SlacChild"};
    enum Step { kWaitParam, kWaitStart, kSounding, kWaitRsp, kWaitMatch, kMatched } step = kWaitParam;
    uint32_t sums[kSlacGroups] = {};
    int sounds = 0;
    station::MonoDeadline sounding;
    station::MonoDeadline overall;
    // This one deadline covers both the exchange and the wait for the link below.
    overall.Start(30000);
    std::string trace;
    while (step != kMatched && !overall.Expired()) {
        int type = 0;
        const ssize_t n = plc::ReadPacket(&m_ch, m_frame, &type);
        // A failed read gives a negative count, which would turn into a huge length if cast to
        // size_t; it counts as 0 instead.
        const size_t len = n > 0 ? static_cast<size_t>(n) : 0;
        if (type != 0) trace += std::string(MMEName(static_cast<uint16_t>(type))) + " ";
        // Computed even when nothing arrived, from whatever the buffer still holds. That does no
        // harm, as each use is joined with a test of `type`.
        const bool fromPev = std::memcmp(m_frame + kOffSource, m_session.PEV_MAC, 6) == 0;
        switch (step) {
            case kWaitParam:
                // The sender is not compared here, since the session knows no vehicle address
                // before the first request is taken.
                if (type == (CM_SLAC_PARAM | MMTYPE_REQ) && plc::CheckSlacParam(io, m_frame, len) == 0) {
                    // The request is passed as input and its buffer as output, so the answer is
                    // written over the request.
                    ASSERT_EQ(plc::SlacParamCnf(io, m_frame, m_frame, len), 0);
                    step = kWaitStart;
                }
                break;
            case kWaitStart:
                if (type == (CM_START_ATTEN_CHAR | MMTYPE_IND) && fromPev &&
                    plc::CheckStartAttenChar(io, m_frame, len) == 0) {
                    step = kSounding;
                    sounding.Start(m_session.TIME_OUT * 100);
                }
                break;
            // Two sources feed this step: pev's own sound messages, and the attenuation profiles,
            // which come from the modem and so are not tested against pev's address.
            case kSounding:
                if (type == (CM_MNBC_SOUND | MMTYPE_IND) && fromPev) {
                    plc::CheckMnbcSound(io, m_frame, len, &sounds);
                } else if (type == (CM_ATTEN_PROFILE | MMTYPE_IND)) {
                    plc::CheckAttenProfile(io, m_frame, len, sums);
                }
                // Tested on every pass, with or without a frame, so the step ends even if the line
                // falls silent.
                if (sounding.Expired()) {
                    // Also keeps the division below from dividing by zero.
                    ASSERT_GT(m_session.sounds, 0) << "no profile from the modem: " << trace;
                    for (size_t i = 0; i < kSlacGroups; ++i) {
                        // The average is rounded down: a sum of 205 over 10 sounds gives 20.
                        m_session.AAG[i] = static_cast<uint8_t>(sums[i] / m_session.sounds);
                    }
                    m_session.NumGroups = kSlacGroups;
                    // Receives nothing but `io` and the buffer, so the averages and the group
                    // count must be in the session by now.
                    ASSERT_EQ(plc::AttenCharInd(io, m_frame), 0);
                    step = kWaitRsp;
                }
                break;
            case kWaitRsp:
                if (type == (CM_ATTEN_CHAR | MMTYPE_RSP) && fromPev &&
                    plc::CheckAttenCharRsp(io, m_frame, len) == 0) {
                    step = kWaitMatch;
                }
                break;
            case kWaitMatch:
                if (type == (CM_SLAC_MATCH | MMTYPE_REQ) && fromPev &&
                    plc::CheckSlacMatchReq(io, m_frame, len) == 0) {
                    ASSERT_EQ(plc::SlacMatchCnf(io, m_frame), 0);
                    step = kMatched;
                }
                break;
            case kMatched:
                break;
        }
    }
    ASSERT_EQ(step, kMatched) << "messages seen: " << trace;
    EXPECT_GT(sounds, 0);
    EXPECT_EQ(SlacAverageAttenuation(m_session), 20) << "the simulator's attenuation";

    // pev loads the key it was handed into its modem; the station's modem then reports the link.
    bool linked = false;
    // The request is repeated on each pass because pev needs time to load the key, and an early
    // answer may still report no link. Other frames may arrive in between, so only a
    // vendor-version confirmation is read.
    while (!linked && !overall.Expired()) {
        ASSERT_EQ(plc::VS_PL_LINK_STATUS_REQ(io, m_frame), 0);
        int type = 0;
        const ssize_t n = plc::ReadPacket(&m_ch, m_frame, &type);
        if (n > 0 && plc::CheckMessage(m_frame, static_cast<size_t>(n), 0) ==
                         (VS_PL_LNK_STATUS | MMTYPE_CNF)) {
            plc::ReadPlLinkStatusCnf(io, m_frame, static_cast<size_t>(n), &linked, modemMac);
        }
    }
    EXPECT_TRUE(linked);
    const std::vector<plcsim::LoadedKey> keys = m_sim->Keys();
    ASSERT_FALSE(keys.empty());
    // The station's key was loaded before pev started, so the newest entry must come from the
    // vehicle's side.
    EXPECT_FALSE(keys.back().station);
    EXPECT_EQ(plctest::ToHex(keys.back().nmk.data(), 16), plctest::ToHex(m_nmk, 16))
        << "pev must join with the NMK that CM_SLAC_MATCH.CNF carried";
}

namespace {

// Adds nothing to the base; it gives the simulator's own test a suite name and spares it the pev
// set-up.
class PlcModemSimulator : public plctest::VethTest {};

}  // namespace

// The link that the simulator reports is what the SLAC tests rely on: only two modems that hold
// the same station key are linked, and a factory reset of either ends the link.
TEST_F(PlcModemSimulator, LinkFollowsTheKeysOfBothModems) {
    AddPair("plcC", "plcD");
    ASSERT_FALSE(HasFatalFailure());
    plcsim::ModemSimConfig config;
    config.stationIf = kIfB;
    config.evIf = "plcC";
    plcsim::PlcModemSim sim(config);
    ASSERT_TRUE(sim.Start());

    Channel station = channel;
    Channel ev = channel;
    ASSERT_TRUE(SetChannelInterface(&station, kIfA));
    ASSERT_TRUE(SetChannelInterface(&ev, "plcD"));
    ASSERT_EQ(openchannel(&station), 0);
    ASSERT_EQ(openchannel(&ev), 0);
    uint8_t frame[kEtherMaxFrame];
    SlacSession key;
    uint8_t nmk[16];
    uint8_t nid[7];
    ASSERT_TRUE(NewNetworkKey(nmk, nid));
    SlacSessionInit(&key, station.host, nid, nmk);

    EXPECT_FALSE(sim.Linked()) << "factory keys on both sides";
    ASSERT_EQ(evse_cm_set_key(&key, &station, frame), kSetKeyOk);
    // One modem now holds the station key and the other still its factory key, which is not yet a
    // link.
    EXPECT_FALSE(sim.Linked());
    ASSERT_EQ(evse_cm_set_key(&key, &ev, frame), kSetKeyOk);
    EXPECT_TRUE(sim.Linked());

    // A factory reset of the station's modem (what plctool -T asks for) ends the link.
    std::memset(frame, 0, sizeof frame);
    // Only 20 bytes are built, 14 of Ethernet header and 6 of vendor header. sendmessage pads them
    // to the Ethernet minimum, hence the expected 60.
    size_t at = EthernetHeader(frame, local_mac, station.host, kEthertypeHomePlug);
    QualcommHeader(frame + at, kMMVVendor, 0xA07C);
    ASSERT_EQ(sendmessage(&station, frame, 20), 60);
    // The simulator handles the frame on its own time, so the test polls for up to 100 times 10
    // ms, about one second.
    for (int i = 0; i < 100 && sim.FactoryResets() == 0; ++i) usleep(10000);
    EXPECT_EQ(sim.FactoryResets(), 1);
    EXPECT_FALSE(sim.Linked());
    closechannel(&station);
    closechannel(&ev);
}
