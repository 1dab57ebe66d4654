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

#include "ev_script.h"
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
// Among hosts that answer, the vehicle may lose a round to them first.
constexpr int kAmongAnsweringMs = 30000;
// The longest a vehicle may take from its confirmation to its CM_START_ATTEN_CHAR.IND.
constexpr int64_t kIndWaitMs = SlacChild::kStartAttenCharMs;

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A CM_SLAC_PARAM.REQ as a vehicle sends it, from `mac`.
Frame ParamReq(const uint8_t mac[6], uint8_t run) {
    Frame f(60, 0);
    EthernetHeader(f.data(), kBroadcast, mac, kEthertypeHomePlug);
    HomePlugHeader1(f.data() + 14, kMMVHomePlugAV, CM_SLAC_PARAM | MMTYPE_REQ);
    for (int i = 0; i < 8; ++i) f[21 + i] = static_cast<uint8_t>(run + i);
    return f;
}

// The CM_START_ATTEN_CHAR.IND that goes on with ParamReq(mac, run), as a vehicle sends it.
Frame StartAttenCharInd(const uint8_t mac[6], uint8_t run) {
    Frame f(60, 0);
    EthernetHeader(f.data(), kBroadcast, mac, kEthertypeHomePlug);
    HomePlugHeader1(f.data() + 14, kMMVHomePlugAV, CM_START_ATTEN_CHAR | MMTYPE_IND);
    f[21] = 10;  // NUM_SOUNDS
    f[22] = 6;   // TIME_OUT
    f[23] = 1;   // RESP_TYPE
    std::memcpy(f.data() + 24, mac, 6);  // FORWARDING_STA
    for (int i = 0; i < 8; ++i) f[30 + i] = static_cast<uint8_t>(run + i);
    return f;
}

// The forged stream's hosts are 02:BA:D1:xx:xx:xx.
bool Forged(const uint8_t* mac) { return mac[0] == 0x02 && mac[1] == 0xBA && mac[2] == 0xD1; }

std::string MacText(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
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
    bool answering = false;  // the stream's hosts go on with two CM_START_ATTEN_CHAR.IND each
    int indAfterCnfMs = -1;  // the vehicle: pev (-1), or our EV script going on this long after
                             // its confirmation
    int limitMs = kPevUsualMs;

    std::unique_ptr<plctest::LogCapture> log;

protected:
    int MatchedEvents() {
        int n = 0;
        for (const slactest::SlacEvent& e : m_evse->Events()) n += e.result == kSLACStateMatched;
        return n;
    }
    void ForgedRequests(bool keepAsking);
    // The vehicle of NewHostStream, among the stream's confirmations.
    void PevGetsThrough(slactest::Sniffer& ev);
    void SlowVehicleGetsThrough();
};

// Five invented hosts ask for SLAC while the station waits for the vehicle and are confirmed;
// then pev. With `keepAsking` they go on asking (each repeat restarts their wait); without, they
// fall silent. Either way none of them goes on, so none of them may hold a responder.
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

    EXPECT_EQ(log->Text().find("New Slac Thread"), std::string::npos)
        << "a host that never went on holds a responder";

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
    EXPECT_EQ(log->Text().find("gives way"), std::string::npos)
        << "a host that never went on held a responder";
}

// From before the plug-in on, a steady stream of forged requests, each from a host never seen
// before, `perSecond` a second, each confirmed. With `answering` each host goes on with two
// CM_START_ATTEN_CHAR.IND and never sounds: every slot is taken again and again, so responders
// give way all the time. The vehicle (pev, or our EV script as slow as `indAfterCnfMs`) must
// still get its responder, which must last until it has matched, within `limitMs`.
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
            // Hosts that answer go on one and two requests later, as a vehicle would (at 50 a
            // second: 20 and 40 ms after their confirmations).
            for (uint32_t back = 1; answering && back <= 2 && back < n; ++back) {
                const uint32_t m = n - back;
                const uint8_t earlier[6] = {0x02, 0xBA, 0xD1, static_cast<uint8_t>(m >> 16),
                                            static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
                forger.Send(StartAttenCharInd(earlier, static_cast<uint8_t>(m)));
            }
            next += gap;
            std::this_thread::sleep_until(next);  // the stream's pace
        }
    });
    SetCpVolts(9.0);
    ASSERT_TRUE(SkipHold());
    ASSERT_TRUE(WaitStep(kSlacWaitParam, 5000));
    // Answered requests from more hosts than there are slots.
    ASSERT_TRUE(WaitFor([&] { return ev.Frames(CM_SLAC_PARAM | MMTYPE_CNF).size() > 10; }, 10000));

    if (indAfterCnfMs < 0) {
        PevGetsThrough(ev);
    } else {
        SlowVehicleGetsThrough();
    }
    if (HasFatalFailure()) return;
    const slactest::SlacEvent event = m_evse->Events().back();
    ASSERT_EQ(event.mac.size(), 6u);
    EXPECT_FALSE(Forged(event.mac.data())) << "a forged host matched";
    EXPECT_TRUE(m_sim->Linked());
    EXPECT_EQ(log->Text().find(MacText(event.mac.data()) + " gives way"), std::string::npos)
        << "the vehicle's responder was given away";
}

// pev among the stream. Every confirmation that reaches pev's side must carry the RunID of a
// request pev sent, and pev goes on with its CM_START_ATTEN_CHAR.IND (normally within 2 ms): a
// pev that has had its confirmation for 3 s without going on never got it.
constexpr int kPevGoesOnMs = 3000;

void HostilePeers::PevGetsThrough(slactest::Sniffer& ev) {
    StartPev();
    station::MonoDeadline limit;
    limit.Start(limitMs);
    station::MonoDeadline stuck;
    size_t cnfsChecked = 0;
    size_t cnfsWhenGoneOn = 0;
    size_t indsSeen = 0;
    std::vector<Frame> reqs;
    std::vector<Frame> cnfs;
    std::vector<Frame> inds;
    bool matched = false;
    while (!(matched = MatchedEvents() == 1) && !limit.Expired()) {
        reqs.clear();
        for (Frame& f : ev.Frames(CM_SLAC_PARAM | MMTYPE_REQ)) {
            if (!Forged(f.data() + kOffSource)) reqs.push_back(std::move(f));
        }
        cnfs.clear();
        for (Frame& f : ev.Frames(CM_SLAC_PARAM | MMTYPE_CNF)) {
            if (!Forged(f.data() + kOffDestination)) cnfs.push_back(std::move(f));
        }
        inds.clear();
        for (Frame& f : ev.Frames(CM_START_ATTEN_CHAR | MMTYPE_IND)) {
            if (!Forged(f.data() + kOffSource)) inds.push_back(std::move(f));
        }
        for (; cnfsChecked < cnfs.size(); ++cnfsChecked) {
            const Frame& cnf = cnfs[cnfsChecked];
            bool asked = false;
            for (const Frame& req : reqs) asked = asked || std::equal(req.begin() + 21, req.begin() + 29, cnf.begin() + 36);
            ASSERT_TRUE(asked) << "a confirmation to the vehicle (" << MacText(cnf.data())
                               << ") with a RunID it never sent: " << MacText(cnf.data() + 36)
                               << "..., its requests: " << reqs.size();
        }
        if (inds.size() > indsSeen) {
            indsSeen = inds.size();
            cnfsWhenGoneOn = cnfs.size();
            stuck.Stop();
        } else if (cnfs.size() > cnfsWhenGoneOn && !stuck.Armed()) {
            stuck.Start(kPevGoesOnMs);
        } else {
            ASSERT_FALSE(stuck.Expired())
                << "pev had its confirmation for " << kPevGoesOnMs << " ms and did not go on";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // pev's own frames tell a pev that never asked from a station that never answered.
    ASSERT_TRUE(matched) << "state " << Slac()->State() << "; on the vehicle's side: its requests "
                         << reqs.size() << ", confirmations to it " << cnfs.size()
                         << ", its CM_START_ATTEN_CHAR.IND " << inds.size();
}

// Our EV script among the stream, going on `indAfterCnfMs` after its confirmation (the wait
// allows 400 ms), then sounding and matching as a vehicle does. Only an attempt whose indication
// the script itself sent too late (a busy machine) is made again.
void HostilePeers::SlowVehicleGetsThrough() {
    slactest::EvScript car(kEvIf);
    ASSERT_TRUE(car.ok());
    station::MonoDeadline limit;
    limit.Start(limitMs);
    int late = 0;
    for (uint8_t attempt = 0;; ++attempt) {
        for (int i = 0; i < 8; ++i) car.runId[i] = static_cast<uint8_t>(0xC0 + 0x10 * attempt + i);
        ASSERT_TRUE(car.Param()) << car.Error();
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::milliseconds(car.paramCnfAtMs + indAfterCnfMs)));
        const int64_t after = station::MonoClock::MonoNowMs() - car.paramCnfAtMs;
        if (car.Sound()) break;
        ASSERT_GT(after, kIndWaitMs) << car.Error() << " (its CM_START_ATTEN_CHAR.IND went "
                                     << after << " ms after its confirmation)";
        ASSERT_LT(++late, 3) << "the script was too slow for its own indication three times";
        ASSERT_FALSE(limit.Expired());
    }
    if (late > 0) std::cerr << "the script sent its indication too late and went again " << late << "x\n";
    ASSERT_TRUE(car.AttenCharRsp());
    ASSERT_TRUE(car.Match()) << car.Error();
    ASSERT_TRUE(car.Join()) << car.Error();
    ASSERT_TRUE(WaitFor([&] { return MatchedEvents() == 1; }, static_cast<int>(limitMs - limit.ElapsedMs())))
        << "state " << Slac()->State();
    EXPECT_TRUE(std::equal(car.Mac(), car.Mac() + 6, m_evse->Events().back().mac.begin()));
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
    int perSecond;           // pace of a forged stream, where the attack has one
    bool answering = false;  // the stream's hosts go on after their requests
    int indAfterCnfMs = -1;  // the vehicle: pev (-1) or our EV script this slow
    int limitMs = kPevUsualMs;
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
    // A vehicle slower than pev: its CM_START_ATTEN_CHAR.IND well inside the 400 ms it may take.
    {"NewForgedHost40PerSecondThenVehicle150msAfterItsConfirmation", &HostilePeers::NewHostStream, 40, false, 150},
    {"NewForgedHost40PerSecondThenVehicle300msAfterItsConfirmation", &HostilePeers::NewHostStream, 40, false, 300},
    {"NewForgedHost100PerSecondThenVehicle300msAfterItsConfirmation", &HostilePeers::NewHostStream, 100, false, 300},
    {"NewForgedHost300PerSecondThenVehicle150msAfterItsConfirmation", &HostilePeers::NewHostStream, 300, false, 150},
    {"NewForgedHost300PerSecondThenVehicle300msAfterItsConfirmation", &HostilePeers::NewHostStream, 300, false, 300},
    // Hosts that go on with their indications (and never sound) take responders all the time.
    {"NewAnsweringHost50PerSecondThenPev", &HostilePeers::NewHostStream, 50, true, -1, kAmongAnsweringMs},
    {"NewAnsweringHost50PerSecondThenPevAgain", &HostilePeers::NewHostStream, 50, true, -1, kAmongAnsweringMs},
    {"NewAnsweringHost50PerSecondThenVehicle300msAfterItsConfirmation", &HostilePeers::NewHostStream, 50, true, 300, kAmongAnsweringMs},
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
    answering = GetParam().answering;
    indAfterCnfMs = GetParam().indAfterCnfMs;
    limitMs = GetParam().limitMs;
    (this->*GetParam().run)();
}

INSTANTIATE_TEST_SUITE_P(Attacks, HostilePeerTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                             return std::string(info.param.name);
                         });
