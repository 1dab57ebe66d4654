// Whole DIN DC sessions over TCP on loopback: the test EV against a real SeccSession (handshake,
// session turn, state factory, DIN states) on a scripted adapter, every answer decoded and
// checked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../../common/pilot_files.h"
#include "EVSE/driver.h"

#include "din_fixture.h"
#include "dinState/DinStateFactory.h"
#include "state/StateFactory.h"
#include "test_ev.h"

namespace dintest {
namespace {

// The station root of this program (PWM files of gun 0), in force before any path is resolved.
std::string MakeRoot() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array.
    // The result points into it and is copied into a string before the array goes out of scope.
    char templ[] = "/tmp/din_session_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (dir == nullptr) return "";
    const std::string root = dir;
    station_test_paths::KeepPilotFilesInMemory(root);
    std::system(("mkdir -p " + root + "/sys/class/pwm/pwmchip0/pwm0").c_str());
    // The last argument 1 overwrites a STATION_ROOT inherited from the caller's environment.
    setenv("STATION_ROOT", root.c_str(), 1);
    return root;
}
// A namespace-scope constant is built before main runs the first test. It stays empty when the
// folder could not be made, which the PWM test asserts on.
const std::string kRoot = MakeRoot();

using Clock = std::chrono::steady_clock;
// duration_cast truncates to whole milliseconds, so a lower bound checked against this value is
// never met by rounding up.
long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The test thread plays the vehicle and a second thread plays the station, joined by a real
// socket. The listener, configuration and fake EVSE are new for each test.
class DinTcpSession : public ::testing::Test {
protected:
    void SetUp() override {
        m_config = std::make_unique<SeccConfigs>("");
        m_config->m_bEIM_Support = true;
        m_config->m_serviceList[0].m_serviceID = 1;
        m_config->m_nServiceCount = 1;
        m_config->m_EnergyTransferModeArray[0] = kEnergyTransferModeType_DC_extended;
        m_config->m_nTransferModeCount = 1;
        m_evse.m_fMaximumCurrentLimit = 125;
        m_evse.m_fMaximumVoltageLimit = 500;
        m_evse.m_fMaximumPowerLimit = 50000;
        m_evse.m_emStatusCode = kDC_EVSEStatusCodeType_EVSE_Ready;
        m_evse.m_fPresentVoltage = 400;

        m_listen = socket(AF_INET6, SOCK_STREAM, 0);
        // The zeroed address leaves port 0, so the kernel picks a free one. getsockname reads it
        // back below for the EV to connect to.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        ASSERT_EQ(0, bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        socklen_t n = sizeof(a);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin6_port);
        // Listening starts before either side runs, so an EV that connects before Serve reaches
        // accept waits in the backlog instead of being refused.
        ASSERT_EQ(0, listen(m_listen, 1));
    }
    void TearDown() override {
        close(m_listen);
    }

    // Serves one connection with a SeccSession until its turn ends it; the ending code.
    int Serve() {
        // The -99 here and the -98 below tell a failed accept from a failed Initialize when a test
        // prints its ending code.
        const int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) return -99;
        SeccSession session(new TCP_Client(fd));
        session.SetConfigs(*m_config);
        session.SetStateFactory(&m_states);
        session.BindEVSEEntity(&m_evse);
        if (!session.Initialize()) return -98;
        int r = 0;
        while (r >= 0) {
            r = session.TskProc();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The session's own error code wins over the turn's return value, because the tests
        // compare with ERR_V2G codes. The return value is the fallback when no code was set.
        return session.m_nErrCode != 0 ? session.m_nErrCode : r;
    }

    // The configuration is taken by value, so host, port, offer and log are filled in without
    // changing the caller's copy. The ending code is valid once this returns.
    testev::EvSessionResult RunEv(testev::EvConfig cfg, int* ending) {
        cfg.host = "::1";
        cfg.port = m_port;
        cfg.offer = {testev::DinOffer(1, 1)};
        cfg.log = [](const std::string&) {};
        std::thread station([&] {
            *ending = Serve();
            m_stationEnd = Clock::now();
        });
        testev::TestEv ev(cfg);
        testev::EvSessionResult r = ev.RunSession();
        // Stamped before the join, so a station that holds its session longer than the vehicle
        // shows up as a gap between the two end times.
        m_evEnd = Clock::now();
        // The join also orders the station thread's writes to the ending code and m_stationEnd
        // before the test reads them, so no lock is needed.
        station.join();
        return r;
    }

    // The station's states with the DIN classes, wired as the program's start-up does.
    const StationStateFactory m_states{CreateDinSeccState};
    FakeEvse m_evse;
    std::unique_ptr<SeccConfigs> m_config;
    int m_listen = -1;
    int m_port = 0;
    Clock::time_point m_evEnd, m_stationEnd;
};

TEST_F(DinTcpSession, WholeDcSessionFromHandshakeToSessionStop) {
    auto* s = new SaSchedule(1);
    const PMaxScheduleEntry_T e{50000.0f, 86400};
    s->AddEntry(&e);
    m_evse.m_SaScheduleList.AddSchedule(s);
    testev::EvConfig cfg;
    cfg.sendChargingProfile = false;
    int ending = 0;
    const testev::EvSessionResult r = RunEv(cfg, &ending);
    EXPECT_EQ(testev::kEvOk, r.rc) << r.error;
    EXPECT_EQ(testev::EvProtocol::kDin70121, r.protocol);
    // A session that runs to its regular stop also ends with a code, not with 0.
    EXPECT_EQ(ERR_V2G_SESSION_TERMINATE, ending);
    std::vector<std::string> names;
    for (const auto& m : r.messages) {
        names.push_back(m.response);
        // The handshake answer has its own set of codes. In the DIN messages 0 is OK and 1 is
        // OK_NewSessionEstablished, so a joined old session would fail here too.
        if (m.response != "supportedAppProtocolRes") {
            EXPECT_LE(m.responseCode, 1) << m.response;
        }
        if (m.response != "ChargeParameterDiscoveryRes") continue;
        dinEXIDocument d;
        init_dinEXIDocument(&d);
        exi_bitstream_t stream;
        exi_bitstream_init(&stream, const_cast<uint8_t*>(m.responseExi.data()), m.responseExi.size(), 0);
        ASSERT_EQ(0, decode_dinExiDocument(&stream, &d));
        const auto& t = d.V2G_Message.Body.ChargeParameterDiscoveryRes.SAScheduleList.SAScheduleTuple;
        ASSERT_EQ(1, t.arrayLen);
        // The schedule holds 50000 W, but PMax is a signed 16-bit field whose largest value is
        // 32767.
        EXPECT_EQ(32767, t.array[0].PMaxSchedule.PMaxScheduleEntry.array[0].PMax);
    }
    const std::vector<std::string> first = {"supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes"};
    // Checked first because names.begin() + 3 below needs at least three elements. Ten is a floor,
    // as the polling loops may repeat.
    ASSERT_GE(names.size(), 10u);
    EXPECT_EQ(first, std::vector<std::string>(names.begin(), names.begin() + 3));
    EXPECT_EQ("SessionStopRes", names.back());
}

TEST_F(DinTcpSession, AcTransferTypeIsRefused) {
    testev::EvConfig cfg;
    cfg.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core;
    int ending = 0;
    const testev::EvSessionResult r = RunEv(cfg, &ending);
    EXPECT_NE(testev::kEvOk, r.rc);
    EXPECT_EQ(ERR_V2G_TRANSFER_MODE_UNSUPPORTED, ending);
    // back() on an empty vector is undefined, so the test stops here if nothing was answered.
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ("ChargeParameterDiscoveryRes", r.messages.back().response);
    EXPECT_EQ(dinresponseCodeType_FAILED_WrongEnergyTransferType, r.messages.back().responseCode);
}

TEST_F(DinTcpSession, CableCheckOngoingThenFinished) {
    // Two Ongoing answers and then the Finished one make the three entries expected below.
    m_evse.cableCheckOngoing = 2;
    testev::EvConfig cfg;
    int ending = 0;
    const testev::EvSessionResult r = RunEv(cfg, &ending);
    EXPECT_EQ(testev::kEvOk, r.rc) << r.error;
    std::vector<int> processing;
    for (const auto& m : r.messages) {
        if (m.response == "CableCheckRes") processing.push_back(m.evseProcessing);
    }
    EXPECT_EQ((std::vector<int>{dinEVSEProcessingType_Ongoing, dinEVSEProcessingType_Ongoing,
                                dinEVSEProcessingType_Finished}),
              processing);
}

TEST_F(DinTcpSession, SessionStopDuringCableCheckIsAnsweredOkAndEndsOneAndAHalfSecondsLater) {
    testev::EvConfig cfg;
    cfg.fault.kind = testev::EvFault::Kind::kSendInstead;
    cfg.fault.atRequest = "CableCheckReq";
    cfg.fault.instead = "SessionStopReq";
    int ending = 0;
    const testev::EvSessionResult r = RunEv(cfg, &ending);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ("SessionStopRes", r.messages.back().response);
    EXPECT_EQ(dinresponseCodeType_OK, r.messages.back().responseCode);
    // The vehicle sees OK, while the station still records the stop as out of sequence.
    EXPECT_EQ(ERR_V2G_SEQUENCE_ERROR, ending);
    // The answer leaves before the hold; the session ends after it.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(m_stationEnd - m_evEnd).count(), 1400);
}

TEST_F(DinTcpSession, RefusedWeldingDetectionSetsFullDutyAndHoldsThreeSeconds) {
    ASSERT_FALSE(kRoot.empty());
    m_evse.welding = kResponseCodeType_FAILED;
    testev::EvConfig cfg;
    int ending = 0;
    const auto start = Clock::now();
    const testev::EvSessionResult r = RunEv(cfg, &ending);
    EXPECT_GE(MsSince(start), 3000);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ("WeldingDetectionRes", r.messages.back().response);
    EXPECT_EQ(dinresponseCodeType_FAILED, r.messages.back().responseCode);
    EXPECT_EQ(ERR_V2G_EVSE_REFUSED, ending);
    std::ifstream duty(kRoot + "/sys/class/pwm/pwmchip0/pwm0/duty_cycle");
    // If the file is missing the extraction does not run and ns keeps -1, which cannot equal the
    // expected duty.
    long ns = -1;
    duty >> ns;
    // The file holds the high time in nanoseconds, so one percent's worth times 100 is the whole
    // period.
    EXPECT_EQ(static_cast<long>(kCpPwmNsPerPercent) * 100, ns);
}

}  // namespace
}  // namespace dintest
