// secc against hostile peers on the cable, end to end in a namespace of the test's own: each case
// is an attack that once cost a real vehicle its session, followed by that vehicle (pev or
// openssl s_client), which must still get through.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipv6/ipv6.h"
#include "session/session_manage.h"
#include "slac_fixture.h"
#include "station_states.h"
#include "transport_test_util.h"
#include "secc_main.h"

namespace {

using Frame = std::vector<uint8_t>;

// What pev takes to match on a quiet cable (about 2 s) with room for a loaded machine; before the
// forged streams were survived it did not match in 26 s.
constexpr int kPevUsualMs = 15000;

// A CM_SLAC_PARAM.REQ as a vehicle sends it, from `mac`.
Frame ParamReq(const uint8_t mac[6], uint8_t run) {
    Frame f(60, 0);
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EthernetHeader(f.data(), broadcast, mac, kEthertypeHomePlug);
    HomePlugHeader1(f.data() + 14, kMMVHomePlugAV, CM_SLAC_PARAM | MMTYPE_REQ);
    for (int i = 0; i < 8; ++i) f[21 + i] = static_cast<uint8_t>(run + i);
    return f;
}

// True when the peer closed the connection (end of stream or reset) without waiting.
bool ClosedNow(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class HostilePeers : public slactest::SlacNetns {
public:
    void ParamStorm() { ForgedRequests(true); }
    void SilentForgers() { ForgedRequests(false); }
    void NewHostStream();
    void StalledHandshakes();

    int perSecond = 0;  // pace of a stream of forged requests

    std::unique_ptr<plctest::LogCapture> log;

protected:
    int MatchedEvents() {
        int n = 0;
        for (const slactest::SlacEvent& e : m_evse->Events()) n += e.result == kSLACStateMatched;
        return n;
    }
    void ForgedRequests(bool keepAsking);
};

// Five invented hosts ask for SLAC while the station waits for the vehicle and take every
// responder slot; then pev. With `keepAsking` they go on asking (each repeat restarts their
// exchange, so none of them ever fails) and a slot must be taken from one of them; without, they
// fall silent, their responders time out and each slot is freed as its responder ends.
void HostilePeers::ForgedRequests(bool keepAsking) {
    if (!plctest::HaveProgram("pev")) GTEST_SKIP() << "pev (plc-utils-extra) missing";
    StartStation();
    slactest::Sniffer ev(kEvIf);
    plctest::RawPeer forger(kEvIf);
    ASSERT_TRUE(forger.ok());
    SetCpVolts(9.0);
    ASSERT_TRUE(SkipHold());
    ASSERT_TRUE(WaitStep(kSlacWaitParam, 5000));

    std::vector<std::vector<uint8_t>> macs;
    for (uint8_t i = 1; i <= 5; ++i) macs.push_back({0x02, 0xBA, 0xD0, 0x00, 0x00, i});
    for (size_t i = 0; i < macs.size(); ++i) {
        forger.Send(ParamReq(macs[i].data(), static_cast<uint8_t>(0x10 * i)));
    }
    // Every slot is taken: each forged host got its confirmation.
    ASSERT_TRUE(WaitFor([&] {
        int answered = 0;
        for (const std::vector<uint8_t>& mac : macs) {
            for (const Frame& cnf : ev.Frames(CM_SLAC_PARAM | MMTYPE_CNF)) {
                if (std::equal(mac.begin(), mac.end(), cnf.begin())) {
                    ++answered;
                    break;
                }
            }
        }
        return answered == static_cast<int>(macs.size());
    }, 10000));

    if (!keepAsking) {
        ASSERT_TRUE(WaitFor([&] {
            const std::string text = log->Text();
            size_t freed = 0;
            for (size_t at = text.find("ended, slot freed."); at != std::string::npos;
                 at = text.find("ended, slot freed.", at + 1)) {
                ++freed;
            }
            return freed == macs.size();
        }, 10000)) << "the failed responders keep their slots";
    }

    std::atomic<bool> stop{false};
    std::thread storm([&] {
        while (keepAsking && !stop.load()) {
            for (size_t i = 0; i < macs.size(); ++i) {
                forger.Send(ParamReq(macs[i].data(), static_cast<uint8_t>(0x10 * i)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the storm's pace
        }
    });
    StartPev();
    const bool matched = WaitFor([&] { return MatchedEvents() == 1; }, 30000);
    stop = true;
    storm.join();
    ASSERT_TRUE(matched) << "state " << Slac()->State();
    const slactest::SlacEvent event = m_evse->Events().back();
    for (const std::vector<uint8_t>& mac : macs) EXPECT_NE(event.mac, mac);
    EXPECT_TRUE(m_sim->Linked());
    }

// From before the plug-in on, a steady stream of forged requests, each from a host never seen
// before, `perSecond` a second: every slot is taken again and again, so responders give way all
// the time. The vehicle's request must still get its responder, which must last until pev has
// matched, within pev's usual time.
void HostilePeers::NewHostStream() {
    if (!plctest::HaveProgram("pev")) GTEST_SKIP() << "pev (plc-utils-extra) missing";
    StartStation();
    slactest::Sniffer ev(kEvIf);
    plctest::RawPeer forger(kEvIf);
    ASSERT_TRUE(forger.ok());
    struct Stream {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Stream() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stream;
    stream.thread = std::thread([&] {
        const auto gap = std::chrono::microseconds(1000000 / perSecond);
        auto next = std::chrono::steady_clock::now();
        for (uint32_t n = 1; !stream.stop.load(); ++n) {
            const uint8_t mac[6] = {0x02, 0xBA, 0xD1, static_cast<uint8_t>(n >> 16),
                                    static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            forger.Send(ParamReq(mac, static_cast<uint8_t>(n)));
            next += gap;
            std::this_thread::sleep_until(next);  // the stream's pace
        }
    });
    SetCpVolts(9.0);
    ASSERT_TRUE(SkipHold());
    ASSERT_TRUE(WaitStep(kSlacWaitParam, 5000));
    // Answered requests from more hosts than there are slots: responders are giving way.
    ASSERT_TRUE(WaitFor([&] { return ev.Frames(CM_SLAC_PARAM | MMTYPE_CNF).size() > 10; }, 10000));

    // The station's confirmations of the vehicle's requests seen on the vehicle's side, and the
    // vehicle's CM_START_ATTEN_CHAR.IND after them.
    auto toVehicle = [&](uint16_t mmtype, size_t at) {
        int n = 0;
        for (const Frame& f : ev.Frames(mmtype)) n += !(f[at] == 0x02 && f[at + 1] == 0xBA && f[at + 2] == 0xD1);
        return n;
    };
    // pev takes any confirmation as a sign of life: one that misses its own (a busy machine)
    // waits for ever among the forged hosts' ones. That is pev's fault, not the station's, so
    // a pev that has had its confirmation for a second without going on is started again, as a
    // car would retry, within the same time.
    StartPev();
    station::MonoDeadline limit;
    limit.Start(kPevUsualMs);
    int restarts = 0;
    int cnfs = 0;
    int goneOn = 0;
    station::MonoDeadline stuck;
    bool waiting = false;
    bool matched = false;
    while (!(matched = MatchedEvents() == 1) && !limit.Expired()) {
        const int c = toVehicle(CM_SLAC_PARAM | MMTYPE_CNF, 0);
        const int g = toVehicle(CM_START_ATTEN_CHAR | MMTYPE_IND, 6);
        if (g > goneOn) {
            waiting = false;
            cnfs = c;  // it went on after these
        } else if (c == cnfs) {
            waiting = false;
        } else if (!waiting) {
            waiting = true;
            stuck.Start(1000);
        } else if (stuck.Expired()) {
            StopPev();
            StartPev();
            ++restarts;
            waiting = false;
            cnfs = c;
        }
        goneOn = g;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (restarts > 0) std::cerr << "pev missed its confirmation and was started again " << restarts << "x\n";
    ASSERT_TRUE(matched) << "state " << Slac()->State() << "; confirmations to the vehicle seen on its side: "
                         << toVehicle(CM_SLAC_PARAM | MMTYPE_CNF, 0) << ", its CM_START_ATTEN_CHAR.IND: "
                         << toVehicle(CM_START_ATTEN_CHAR | MMTYPE_IND, 6);
    const slactest::SlacEvent event = m_evse->Events().back();
    ASSERT_EQ(event.mac.size(), 6u);
    EXPECT_FALSE(event.mac[0] == 0x02 && event.mac[1] == 0xBA && event.mac[2] == 0xD1)
        << "a forged host matched";
    EXPECT_TRUE(m_sim->Linked());
}

// Three hosts at the matched vehicle's address open the TLS port and stall the handshake; the
// vehicle's own handshake is done while they still hang, and each of them is dropped at its own
// limit.
void HostilePeers::StalledHandshakes() {
    if (Shell("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    ASSERT_EQ(Shell("ip link set lo up"), 0);
    const std::string dir = TempDir();
    ASSERT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj /CN=secc-test "
                    "-nodes -keyout " + dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1"),
              0);
    g_sessionManage.SetRecycleDelayMs(10);
    if (!g_sessionManage.HasThread()) {
        g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
    }
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    SeccSession::SetDefaultStateFactory(&StationStates());  // the vehicle's session runs the station's states
    std::unique_ptr<TLS_Server> server(new TLS_Server());
    server->SetLinks(StationLinks());
    server->SetPort(0);
    TlsServerFiles files;
    files.caChainFile = dir + "/cert.pem";
    files.certificateFile = dir + "/cert.pem";
    files.privateKeyFile = dir + "/key.pem";
    server->SetFiles(files);
    ASSERT_TRUE(server->Initialize());  // the station's 5 s limit per handshake
    const std::string port = std::to_string(server->m_port);

    // Silent, silent, and a record header that promises a ClientHello that never comes.
    std::vector<int> stalled;
    for (int i = 0; i < 3; ++i) {
        const int fd = Connect6("::1", server->m_port);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }
    const uint8_t header[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    ASSERT_TRUE(WriteAll(stalled[2], header, sizeof header));

    int status = -1;
    const std::string out = ShellOutput("timeout 20 openssl s_client -tls1_2 -connect [::1]:" +
                                        port + " </dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Cipher is ECDHE-RSA-"), std::string::npos) << out;
    for (int fd : stalled) EXPECT_FALSE(ClosedNow(fd)) << "the vehicle waited behind a stall";
    for (int fd : stalled) {
        EXPECT_TRUE(PeerClosed(fd, 20000)) << "a stalled handshake outlived its limit";
        close(fd);
    }
    server.reset();
    for (int i = 0; i < 300 && TestGun()->RegisteredSession() != nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    g_sessionManage.TerminateObserveThread();
    g_sessionManage.RecycleResources();
    Shell("rm -rf '" + dir + "'");
}

struct Attack {
    const char* name;
    void (HostilePeers::*run)();
    int perSecond;  // pace of a forged stream, where the attack has one
};

const Attack kAttacks[] = {
    {"ForgedSlacParamStormThenPev", &HostilePeers::ParamStorm, 0},
    {"SilentForgedSlacRequestsThenPev", &HostilePeers::SilentForgers, 0},
    // Two runs of each pace: a vehicle locked out in some runs only shows up in the second.
    {"NewForgedHost40PerSecondDuringPlugInThenPev", &HostilePeers::NewHostStream, 40},
    {"NewForgedHost40PerSecondDuringPlugInThenPevAgain", &HostilePeers::NewHostStream, 40},
    {"NewForgedHost100PerSecondDuringPlugInThenPev", &HostilePeers::NewHostStream, 100},
    {"NewForgedHost100PerSecondDuringPlugInThenPevAgain", &HostilePeers::NewHostStream, 100},
    {"NewForgedHost200PerSecondDuringPlugInThenPev", &HostilePeers::NewHostStream, 200},
    {"NewForgedHost300PerSecondDuringPlugInThenPev", &HostilePeers::NewHostStream, 300},
    {"NewForgedHost300PerSecondDuringPlugInThenPevAgain", &HostilePeers::NewHostStream, 300},
    {"ThreeStalledTlsHandshakesThenAVehicle", &HostilePeers::StalledHandshakes, 0},
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

class HostilePeerTest : public HostilePeers, public ::testing::WithParamInterface<Attack> {};

}  // namespace

TEST_P(HostilePeerTest, VehicleStillGetsThrough) {
    log.reset(new plctest::LogCapture(7));
    struct ShowOnFailure {
        plctest::LogCapture& log;
        ~ShowOnFailure() {
            if (::testing::Test::HasFailure()) std::cerr << log.Text();
        }
    } show{*log};
    perSecond = GetParam().perSecond;
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeerTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                             return std::string(info.param.name);
                         });
