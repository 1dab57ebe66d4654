// Whole sessions against a gun whose control pilot is debounced by the adapter's own thread, as on
// the board: the test EV moves its S2 switch and sends the next request at once, while the
// adapter's turns are held back (a busy processor, a serial adapter's receive wait), so that the
// debounced CP state still shows the old level when the request comes. The request is answered
// OK once the adapter's turns catch up. ISO 15118-2 DC and AC and DIN SPEC 70121 DC.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "din_e2e_fixture.h"  // the station root of this program (dine2e::kRoot)
#include "e2e_checks.h"
#include "e2e_station.h"
#include "e2e_wait.h"
#include "turn_gate.h"

namespace {

constexpr float kVoltsB = 9.0f;
constexpr float kVoltsC = 6.0f;
// Far above any normal time: the adapter's turns and the session's own on a loaded machine.
constexpr int kLongMs = 20000;

// The simulated controller whose CP reading is the vehicle's pilot level, taken on the adapter's
// own thread each turn and debounced by the adapter as a hardware reading is. Its turns can be
// held back before they take their reading.
class LatePilotGun : public DummyInterface {
public:
    LatePilotGun() : DummyInterface(0) {}
    ~LatePilotGun() override {
        Release();
        TerminateObserveThread();
    }

    float CpHwVoltage() override {
        m_gate.Pass();
        return TakeCpReading(m_pilotVolts.load(), m_gunID);
    }
    // Holds the next turn back before its reading: true once the adapter thread stands there.
    bool Hold() { return m_gate.Hold(kLongMs); }
    void Release() { m_gate.Release(); }

    std::atomic<float> m_pilotVolts{kVoltsB};

private:
    e2e::TurnGate m_gate;
};

// The vehicle's S2 switch on the late gun. For a move whose next request checks the pilot the
// adapter's turns are held back first and let go by a helper once that request waits for the
// pilot; the other moves set the level and wait until the adapter has taken it.
class LateS2 {
public:
    LateS2(LatePilotGun& gun, bool holdOnClose, bool holdOnOpen)
        : m_gun(gun), m_holdOnClose(holdOnClose), m_holdOnOpen(holdOnOpen) {}
    ~LateS2() { Join(); }

    void Move(bool closed) {
        Join();
        const bool hold = closed ? m_holdOnClose : m_holdOnOpen;
        if (hold && !m_gun.Hold()) {
            ++m_holdsFailed;
            m_gun.Release();
        }
        m_gun.m_pilotVolts = closed ? kVoltsC : kVoltsB;
        if (!hold) {
            // No request checks the pilot next: the adapter takes the move in its own time, and
            // the vehicle goes on once it has (the next move starts from it).
            const CP_STATUS_T now = closed ? kCPVol_6V : kCPVol_9V;
            if (!e2e::WaitFor([&] { return m_gun.CPStatus() == now; }, kLongMs)) ++m_holdsFailed;
            return;
        }
        m_helper = std::thread([this] {
            if (e2e::WaitFor([this] { return m_gun.m_nPilotWaiters.load() > 0; }, kLongMs)) ++m_waitsSeen;
            m_gun.Release();
        });
    }
    void Join() {
        if (m_helper.joinable()) m_helper.join();
    }
    int WaitsSeen() const { return m_waitsSeen.load(); }
    int HoldsFailed() const { return m_holdsFailed.load(); }  // a hold or a move not taken in time

private:
    LatePilotGun& m_gun;
    const bool m_holdOnClose;
    const bool m_holdOnOpen;
    std::thread m_helper;
    std::atomic<int> m_waitsSeen{0};
    std::atomic<int> m_holdsFailed{0};
};

class LatePilotE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        e2e::InstallStationStates();
        s_server = e2e::StartServer();
        ASSERT_NE(s_server, nullptr);
        g_sessionManage.SetRecycleDelayMs(0);
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        char dir[] = "/tmp/pilot_e2e_XXXXXX";
        const std::string path = e2e::WriteConfig(
            dir, {{"TransferMode=DC_core,DC_extended", "TransferMode=DC_core,DC_extended,AC_three_phase_core"}});
        ASSERT_FALSE(path.empty());
        m_configDir = dir;
        m_config = std::make_unique<SeccConfigs>(path.c_str());
        ASSERT_TRUE(m_config->LoadConfig());
        g_sessionManage.SetConfigs(m_config.get());

        m_gun = std::make_unique<LatePilotGun>();
        m_gun->SetConfigs(*m_config);
        m_gun->SetSessionRegistry(&g_sessionManage);
        m_gun->SetEVSE_ID(m_config->m_EVSE_ID.c_str());
        // The adapter's clock stands still: a request waiting for the pilot ends only when the
        // pilot comes, so that the test does not race the wait's own limit.
        m_gun->SetClock(m_clock);
        ASSERT_TRUE(m_gun->CreateObserveThread(1000));
        ASSERT_TRUE(e2e::WaitFor([this] { return m_gun->CPStatus() == kCPVol_9V; }, kLongMs));
        e2e::InstallGun(m_gun.get());
        e2e::MatchLoopbackVehicle(*m_gun);
    }
    void TearDown() override {
        if (m_gun) {
            EXPECT_TRUE(e2e::RetireGun(*m_gun, kLongMs));
            m_gun.reset();
        }
        g_sessionManage.SetConfigs(nullptr);
        m_config.reset();
        if (!m_configDir.empty()) std::system(("rm -rf " + m_configDir).c_str());
    }

    testev::EvConfig Config() const {
        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = s_server->m_port;
        cfg.chargeLoops = 2;
        cfg.responseTimeoutMs = kLongMs;
        cfg.log = [](const std::string&) {};
        return cfg;
    }

    inline static TCP_Server* s_server = nullptr;
    station::ManualClock m_clock;
    std::unique_ptr<SeccConfigs> m_config;
    std::string m_configDir;
    std::unique_ptr<LatePilotGun> m_gun;
};

TEST_F(LatePilotE2E, RequestsRightAfterS2AreJudgedOnThePilotTheVehicleSet) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        testev::EvEnergy energy;
        // Which S2 move is followed by a request that checks the pilot.
        bool holdOnClose;  // DC: CableCheck (then PreCharge)
        bool holdOnOpen;   // DC: WeldingDetection (then SessionStop); AC: SessionStop
        int waits;
        const std::vector<std::string>* answers;
    };
    const Row rows[] = {
        {"ISO 15118-2 DC", testev::EvProtocol::kIso15118_2, testev::EvEnergy::kDc, true, true, 2,
         &e2e::kIsoDcResponses},
        {"ISO 15118-2 AC", testev::EvProtocol::kIso15118_2, testev::EvEnergy::kAc, false, true, 1,
         &e2e::kIsoAcResponses},
        {"DIN SPEC 70121 DC", testev::EvProtocol::kDin70121, testev::EvEnergy::kDc, true, true, 2,
         &e2e::kDinDcResponses},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            // The next session of the same gun, with the pilot back in B.
            ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
            g_sessionManage.RecycleResources();
            m_gun->m_pilotVolts = kVoltsB;
            ASSERT_TRUE(e2e::WaitFor([this] { return m_gun->CPStatus() == kCPVol_9V; }, kLongMs));
            e2e::MatchLoopbackVehicle(*m_gun);
        }
        testev::EvConfig cfg = Config();
        cfg.energy = row.energy;
        if (row.protocol == testev::EvProtocol::kDin70121) {
            cfg.offer = {testev::DinOffer(1, 1)};
        } else {
            cfg.offer = {testev::IsoOffer(1, 1)};
        }
        LateS2 s2(*m_gun, row.holdOnClose, row.holdOnOpen);
        cfg.pilot = [&s2](bool closed) { s2.Move(closed); };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        s2.Join();
        EXPECT_EQ(s2.HoldsFailed(), 0);
        ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, *row.answers));
        EXPECT_EQ(r.protocol, row.protocol);
        e2e::ExpectAnswersOk(r);
        EXPECT_EQ(s2.WaitsSeen(), row.waits) << "a request waited for the pilot after each held move";
    }
}

}  // namespace
