// Whole sessions whose vehicle moves S2 at the edges of the pilot rules: the station's TCP server,
// sessions, message states and the simulated controller, whose own thread reads the gun's CP ADC
// file below the station root and debounces it as on the board, against the test EV on ::1. The
// EV writes the pilot level into that file at the moment a row chooses and waits for the station's
// own log line of the new CP state; where a row needs the station to see the move at one point of
// a request, the adapter's turns are held back until that request waits for the pilot.
//   - S2 opened as SessionStop goes out (the vehicle skips WeldingDetection): the vehicle's normal
//     step, no CP error stop, and a pause is kept.
//   - S2 opened as soon as the vehicle has read the PowerDelivery Stop answer while the session's
//     thread runs late after each answer: the vehicle's step after the stop, however late the
//     session makes its next state current.
//   - A short B between CableCheck and PreCharge: the delayed stop that it arms is called off when
//     C is back; a B that lasts the delay, or a B while energy flows, still stops.
//   - A refused DIN WeldingDetection is answered within its processing budget and the session is
//     held only after the answer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "din_e2e_fixture.h"  // the station root of this program (dine2e::kRoot)
#include "e2e_checks.h"
#include "e2e_station.h"
#include "e2e_wait.h"
#include "turn_gate.h"

namespace {

// Far above any normal time: the adapter's turns and the session's own on a loaded machine.
constexpr int kLongMs = 20000;

// Raw counts of the station's ADC well inside each CP band (volts = raw * 12.8304 / 4095 + 0.425).
constexpr int kRawB = 2740;  // 9 V
constexpr int kRawC = 1780;  // 6 V
constexpr int kRawD = 820;   // 3 V

// The answers of a whole DC session (one charging loop) without WeldingDetection.
std::vector<std::string> WithoutWelding(std::vector<std::string> answers) {
    answers.erase(std::remove(answers.begin(), answers.end(), "WeldingDetectionRes"), answers.end());
    return answers;
}
const std::vector<std::string> kIsoDcNoWelding = WithoutWelding(e2e::kIsoDcResponses);
const std::vector<std::string> kDinDcNoWelding = WithoutWelding(e2e::kDinDcResponses);

// The session ran to its end with these answers, every one OK (SessionSetup's
// OK_NewSessionEstablished). Not fatal: the next row of a table still runs.
void ExpectAllAnswered(const testev::EvSessionResult& r, const std::vector<std::string>& answers) {
    EXPECT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
    EXPECT_EQ(e2e::ResponseNames(r), answers) << r.Summary();
    for (const auto& m : r.messages) {
        EXPECT_EQ(m.responseCode, m.request == "SessionSetupReq" ? 1 : 0) << m.request;
    }
}

// The station's log as it is written. The program's standard output (where the log goes without
// a log file) runs through a pipe; a reader keeps every line and passes it on to the real output.
class LogTap {
public:
    static LogTap& Instance() {
        static LogTap* tap = new LogTap;  // lives to the end of the process
        return *tap;
    }

    // The number of lines so far: a mark to look after.
    size_t Mark() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }
    // A line after `mark` holds `text`.
    bool Seen(size_t mark, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return FindLocked(mark, text);
    }
    // Waits until a line after `mark` holds `text`; false after `limitMs`.
    bool Await(size_t mark, const std::string& text, int limitMs = kLongMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_grew.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return FindLocked(mark, text); });
    }
    // Waits until a line after `mark` holds `first` and a later one holds `then`.
    bool AwaitInOrder(size_t mark, const std::string& first, const std::string& then, int limitMs = kLongMs) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_grew.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
            for (size_t i = mark; i < m_lines.size(); ++i) {
                if (m_lines[i].find(first) != std::string::npos) return FindLocked(i + 1, then);
            }
            return false;
        });
    }

private:
    LogTap() {
        std::fflush(stdout);
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        m_out = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        m_reader = std::thread([this, in = fds[0]] { Read(in); });
        // At exit the real output comes back; the pipe then has no writer and the reader ends
        // once it has passed every line on.
        std::atexit([] {
            LogTap& tap = Instance();
            std::fflush(stdout);
            dup2(tap.m_out, STDOUT_FILENO);
            if (tap.m_reader.joinable()) tap.m_reader.join();
        });
    }

    void Read(int in) {
        char buffer[4096];
        std::string pending;
        ssize_t n;
        while ((n = read(in, buffer, sizeof buffer)) != 0) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            ssize_t done = 0;
            while (done < n) {
                const ssize_t w = write(m_out, buffer + done, static_cast<size_t>(n - done));
                if (w <= 0) break;
                done += w;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t end;
            std::lock_guard<std::mutex> lock(m_mutex);
            while ((end = pending.find('\n')) != std::string::npos) {
                m_lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            m_grew.notify_all();
        }
        close(in);
    }

    bool FindLocked(size_t mark, const std::string& text) const {
        for (size_t i = mark; i < m_lines.size(); ++i) {
            if (m_lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }

    int m_out = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_grew;
    std::vector<std::string> m_lines;
};

// Before any test: every line of the station from the start goes through the tap.
LogTap& g_tap = LogTap::Instance();

std::string AdcPath() { return dine2e::kRoot.dir + "/sys/bus/platform/devices/2198000.adc/iio:device0/in_voltage8_raw"; }

// The pilot level as the ADC shows it, whole or not at all (a new file renamed over the old one).
void WriteAdc(int raw) {
    const std::string path = AdcPath();
    const std::string tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr) << tmp;
    std::fprintf(f, "%d\n", raw);
    ASSERT_EQ(std::fclose(f), 0);
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

// The end of the station's log line of a change of the debounced CP state to `state`.
std::string ToState(const char* state) { return std::string("=> ") + state; }

// The vehicle moves S2 (writes the level) and goes on once the station has taken the new state:
// its line, then the adapter's "CP status" line that ends its handling of the change (the plug
// event between them may come late on a busy machine, after a next session has begun).
bool MoveS2(int raw, const char* state) {
    const size_t mark = g_tap.Mark();
    WriteAdc(raw);
    return g_tap.AwaitInOrder(mark, ToState(state), "CP status ");
}

// The simulated controller reading the gun's ADC file on its own thread as the board's adapter
// does; its turns can be held back before they take their reading. It records each forced stop.
class AdcGun : public DummyInterface {
public:
    AdcGun() : DummyInterface(0) {}
    ~AdcGun() override {
        m_gate.Release();
        TerminateObserveThread();
    }

    float CpHwVoltage() override {
        m_gate.Pass();
        const float v = EvseInterface::CpHwVoltage();
        ++m_turns;
        return v;
    }
    // Recorded once the stop is done (the session already told).
    void StopChargProcess(int reason) override {
        DummyInterface::StopChargProcess(reason);
        std::lock_guard<std::mutex> lock(m_stopsMutex);
        m_stops.push_back(reason);
        m_stopsAtMs.push_back(station::MonoClock::MonoNowMs());
    }

    // Holds the next turn back: true once the adapter thread stands at the gate.
    bool Hold() { return m_gate.Hold(kLongMs); }
    void Release() { m_gate.Release(); }
    // Waits until the adapter has run `n` whole turns more.
    bool AwaitTurns(uint64_t n) {
        const uint64_t until = m_turns.load() + n + 1;
        return e2e::WaitFor([&] { return m_turns.load() >= until; }, kLongMs);
    }
    bool Stopped(int reason) {
        std::lock_guard<std::mutex> lock(m_stopsMutex);
        return std::find(m_stops.begin(), m_stops.end(), reason) != m_stops.end();
    }
    // When the first stop with `reason` came (monotonic ms), -1 for none.
    int64_t StoppedAtMs(int reason) {
        std::lock_guard<std::mutex> lock(m_stopsMutex);
        const auto at = std::find(m_stops.begin(), m_stops.end(), reason);
        return at == m_stops.end() ? -1 : m_stopsAtMs[static_cast<size_t>(at - m_stops.begin())];
    }
    void ClearStops() {
        std::lock_guard<std::mutex> lock(m_stopsMutex);
        m_stops.clear();
        m_stopsAtMs.clear();
    }

private:
    e2e::TurnGate m_gate;
    std::atomic<uint64_t> m_turns{0};
    std::mutex m_stopsMutex;
    std::vector<int> m_stops;
    std::vector<int64_t> m_stopsAtMs;
};

class PilotEdgesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        e2e::InstallStationStates();
        s_server = e2e::StartServer();
        ASSERT_NE(s_server, nullptr);
        g_sessionManage.SetRecycleDelayMs(0);
        // As at the station's start-up: the manager recycles the sessions that ended, also those
        // that a forced stop from the adapter's thread terminated.
        if (!g_sessionManage.HasThread()) g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(dine2e::kRoot.dir.empty());
        std::system(("mkdir -p '" + dine2e::kRoot.dir + "/sys/bus/platform/devices/2198000.adc/iio:device0'").c_str());
        ASSERT_NO_FATAL_FAILURE(WriteAdc(kRawB));
        char dir[] = "/tmp/pilot_edges_XXXXXX";
        const std::string path = e2e::WriteConfig(dir, {});
        ASSERT_FALSE(path.empty());
        m_configDir = dir;
        m_config = std::make_unique<SeccConfigs>(path.c_str());
        ASSERT_TRUE(m_config->LoadConfig());
        g_sessionManage.SetConfigs(m_config.get());
    }
    void TearDown() override {
        if (m_gun) {
            m_gun->Release();
            EXPECT_TRUE(e2e::RetireGun(*m_gun, kLongMs));
            g_sessionManage.ClearPausedSession();
            m_gun.reset();
        }
        g_sessionManage.SetConfigs(nullptr);
        m_config.reset();
        if (!m_configDir.empty()) std::system(("rm -rf " + m_configDir).c_str());
    }

    // The gun with its adapter thread on `clock`, the pilot in B, the loopback vehicle matched.
    void StartGun(const station::Clock& clock) {
        m_gun = std::make_unique<AdcGun>();
        m_gun->SetConfigs(*m_config);
        m_gun->SetSessionRegistry(&g_sessionManage);
        m_gun->SetEVSE_ID(m_config->m_EVSE_ID.c_str());
        m_gun->SetClock(clock);
        m_gun->EnableSLAC(true);
        m_gun->ChgPwmDuty(5);  // the duty that SLAC leaves for the session
        ASSERT_TRUE(m_gun->CreateObserveThread(1000));
        ASSERT_TRUE(e2e::WaitFor([this] { return m_gun->CPStatus() == kCPVol_9V; }, kLongMs));
        e2e::InstallGun(m_gun.get());
        e2e::MatchLoopbackVehicle(*m_gun);
    }

    // The next session of the same gun: the last one gone, the pilot in B, the vehicle matched.
    void NextSession() {
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        g_sessionManage.RecycleResources();
        if (m_gun->CPStatus() != kCPVol_9V) {
            ASSERT_TRUE(MoveS2(kRawB, "State B"));
        }
        m_gun->ClearStops();
        e2e::MatchLoopbackVehicle(*m_gun);
    }

    // The vehicle of a paused session wakes up: its next session joins it with the old ID.
    void WakeUpAndJoin(testev::EvProtocol protocol, const std::vector<uint8_t>& sessionId) {
        ASSERT_NO_FATAL_FAILURE(NextSession());
        testev::EvConfig again = Config(protocol);
        again.resumeSessionId = sessionId;
        testev::TestEv ev(again);
        const testev::EvSessionResult r = ev.RunSession();
        ASSERT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
        const auto setup = r.Find("SessionSetupReq");
        ASSERT_FALSE(setup.empty());
        EXPECT_EQ(setup.front()->responseCode, 2) << "OK_OldSessionJoined";
        EXPECT_EQ(r.sessionId, sessionId);
    }

    testev::EvConfig Config(testev::EvProtocol protocol) const {
        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = s_server->m_port;
        cfg.chargeLoops = 1;
        cfg.responseTimeoutMs = kLongMs;
        cfg.offer = {protocol == testev::EvProtocol::kDin70121 ? testev::DinOffer(1, 1) : testev::IsoOffer(1, 1)};
        // S2 as a vehicle moves it, each move seen by the station before the next request.
        cfg.pilot = [](bool closed) {
            EXPECT_TRUE(closed ? MoveS2(kRawC, "State C") : MoveS2(kRawB, "State B"));
        };
        cfg.log = [](const std::string&) {};
        return cfg;
    }

    inline static TCP_Server* s_server = nullptr;
    station::ManualClock m_clock;
    std::unique_ptr<SeccConfigs> m_config;
    std::string m_configDir;
    std::unique_ptr<AdcGun> m_gun;
};

// The vehicle skips WeldingDetection and opens S2 as it sends SessionStop: the station sees B while
// it answers SessionStop (its turns are held back until the request waits for the pilot). That is
// the vehicle's normal step after PowerDelivery Stop: no CP error stop, no CP error line, every
// answer OK, and a paused session is kept and joined by the vehicle's next session.
TEST_F(PilotEdgesE2E, SToBAsSessionStopGoesOutIsTheVehiclesNormalStep) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        bool pause;
        const std::vector<std::string>* answers;
    };
    const Row rows[] = {
        {"ISO 15118-2 DC, SessionStop Pause", testev::EvProtocol::kIso15118_2, true, &kIsoDcNoWelding},
        {"ISO 15118-2 DC, SessionStop Terminate", testev::EvProtocol::kIso15118_2, false, &kIsoDcNoWelding},
        {"DIN SPEC 70121 DC, SessionStop", testev::EvProtocol::kDin70121, false, &kDinDcNoWelding},
    };
    // The adapter's clock stands still: the SessionStop that waits for the pilot ends only when
    // the pilot comes, so that the test does not race the wait's own limit.
    ASSERT_NO_FATAL_FAILURE(StartGun(m_clock));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        const size_t mark = g_tap.Mark();
        testev::EvConfig cfg = Config(row.protocol);
        cfg.weldingLoops = 0;
        cfg.pause = row.pause;
        const auto closeOnly = cfg.pilot;
        cfg.pilot = [closeOnly](bool closed) {
            if (closed) closeOnly(closed);  // the opening comes with SessionStop
        };
        std::thread release;
        std::atomic<bool> waited{false};
        AdcGun* gun = m_gun.get();
        cfg.beforeRequest = [&](const std::string& request) {
            if (request != "SessionStopReq") return;
            ASSERT_TRUE(gun->Hold());
            WriteAdc(kRawB);
            release = std::thread([&waited, gun] {
                waited = e2e::WaitFor([gun] { return gun->m_nPilotWaiters.load() > 0; }, kLongMs);
                gun->Release();
            });
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        if (release.joinable()) release.join();
        EXPECT_TRUE(waited) << "SessionStop waited for the pilot";
        ExpectAllAnswered(r, *row.answers);
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        EXPECT_FALSE(m_gun->Stopped(ERR_CP_ERROR_CHARGING));
        EXPECT_FALSE(g_tap.Seen(mark, "CP ERROR"));
        EXPECT_TRUE(g_tap.Seen(mark, ToState("State B")));
        if (!row.pause) continue;

        // The vehicle wakes up and joins its paused session.
        ASSERT_NO_FATAL_FAILURE(WakeUpAndJoin(row.protocol, r.sessionId));
    }
}

// The session's thread late after each answer it writes, as on a busy board: held 20 ms after
// every answer, and after the PowerDelivery Stop answer until the station has judged the vehicle's
// B as well (the vehicle opens S2 as soon as it has read that answer), so that the B always comes
// before the session's thread has taken its next step. Installed for one test's scope.
class LateSessionThread {
public:
    static constexpr int kHoldMs = 20;

    LateSessionThread() {
        s_judgedWhileHeld = 0;
        SeccSession::SetSentSeam(&Seam);
    }
    ~LateSessionThread() { SeccSession::SetSentSeam(nullptr); }

    // Before the vehicle asks for PowerDelivery: the station's lines after it are its answer's.
    static void MarkPowerDelivery() { s_mark = g_tap.Mark(); }
    // How many PowerDelivery Stop answers were followed by the station's judgment of the B while
    // the session's thread was still held.
    static int JudgedWhileHeld() { return s_judgedWhileHeld.load(); }

private:
    static void Seam(const SeccSession& session) {
        const SessionState* state = session.CurrentState();
        if (state != nullptr && state->SelfState() == EM_SECC_STATE_POWER_DELIVERY &&
            (state->NextState() == EM_SECC_STATE_WELDING_DETECTION ||
             state->NextState() == EM_SECC_STATE_SESSION_STOP)) {
            const size_t mark = s_mark.load();
            const bool judged = e2e::WaitFor(
                [mark] { return g_tap.Seen(mark, "after the energy transfer") || g_tap.Seen(mark, "CP ERROR"); },
                kLongMs, 1);
            if (judged) ++s_judgedWhileHeld;
        }
        station::MonoDeadline hold;
        hold.Start(kHoldMs);
        while (!hold.Expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    inline static std::atomic<size_t> s_mark{0};
    inline static std::atomic<int> s_judgedWhileHeld{0};
};

// The vehicle opens S2 as soon as it has read the PowerDelivery Stop answer, while the session's
// thread is held after each answer it writes: the station sees the B before the session's thread
// runs again. That is the vehicle's step after the stop, in ISO 15118-2 and DIN SPEC 70121: no CP
// error stop, every request answered, and a paused session is kept and joined.
TEST_F(PilotEdgesE2E, SToBRightAfterThePowerDeliveryStopAnswerIsTheStepAfterTheStopHoweverLateTheSession) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        int weldingLoops;
        bool pause;
        const std::vector<std::string>* answers;
    };
    const Row rows[] = {
        {"ISO 15118-2 DC, SessionStop Terminate", testev::EvProtocol::kIso15118_2, 1, false, &e2e::kIsoDcResponses},
        {"ISO 15118-2 DC, SessionStop Pause", testev::EvProtocol::kIso15118_2, 1, true, &e2e::kIsoDcResponses},
        {"ISO 15118-2 DC without WeldingDetection, SessionStop Pause", testev::EvProtocol::kIso15118_2, 0, true,
         &kIsoDcNoWelding},
        {"DIN SPEC 70121 DC, SessionStop", testev::EvProtocol::kDin70121, 1, false, &e2e::kDinDcResponses},
    };
    ASSERT_NO_FATAL_FAILURE(StartGun(m_clock));
    LateSessionThread late;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        const int judgedBefore = LateSessionThread::JudgedWhileHeld();
        const size_t mark = g_tap.Mark();
        testev::EvConfig cfg = Config(row.protocol);
        cfg.weldingLoops = row.weldingLoops;
        cfg.pause = row.pause;
        cfg.beforeRequest = [](const std::string& request) {
            if (request == "PowerDeliveryReq") LateSessionThread::MarkPowerDelivery();
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        ExpectAllAnswered(r, *row.answers);
        EXPECT_EQ(LateSessionThread::JudgedWhileHeld(), judgedBefore + 1)
            << "the station judged the B while the session's thread was held after the answer";
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        EXPECT_FALSE(m_gun->Stopped(ERR_CP_ERROR_CHARGING));
        EXPECT_FALSE(g_tap.Seen(mark, "CP ERROR. State C/D=> State B when charging"));
        EXPECT_FALSE(g_tap.Seen(mark, "Force stop charging. Reason -16001"));
        EXPECT_TRUE(g_tap.Seen(mark, "State C/D => State B after the energy transfer."));
        if (!row.pause) continue;

        // The pause is kept: the vehicle wakes up and joins its paused session.
        ASSERT_NO_FATAL_FAILURE(WakeUpAndJoin(row.protocol, r.sessionId));
    }
}

// The vehicle opens S2 after CableCheck and closes it again before PreCharge: the B arms the
// delayed stop of PreCharge (and its CP error line), C back within the delay calls it off, and the
// charge runs to its end after the delay has passed on the adapter's clock.
TEST_F(PilotEdgesE2E, ShortBBeforePreChargeIsCalledOffByC) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        int bMs;  // how long the B lasts on the adapter's clock (0: until the station saw it)
        const std::vector<std::string>* answers;
    };
    const Row rows[] = {
        {"ISO 15118-2 DC, B until seen", testev::EvProtocol::kIso15118_2, 0, &e2e::kIsoDcResponses},
        {"ISO 15118-2 DC, B of 1400 ms", testev::EvProtocol::kIso15118_2, kCpErrorStopDelayMs - 100,
         &e2e::kIsoDcResponses},
        {"DIN SPEC 70121 DC, B until seen", testev::EvProtocol::kDin70121, 0, &e2e::kDinDcResponses},
    };
    // The delay runs on the adapter's clock, which only the test moves.
    ASSERT_NO_FATAL_FAILURE(StartGun(m_clock));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        testev::EvConfig cfg = Config(row.protocol);
        int preCharges = 0;
        int demands = 0;
        AdcGun* gun = m_gun.get();
        cfg.beforeRequest = [&](const std::string& request) {
            if (request == "PreChargeReq" && ++preCharges == 1) {
                const size_t mark = g_tap.Mark();
                ASSERT_TRUE(MoveS2(kRawB, "State B"));
                ASSERT_TRUE(g_tap.Await(mark, "CP ERROR")) << "the B during PreCharge arms the stop";
                m_clock.AdvanceMs(row.bMs);
                ASSERT_TRUE(MoveS2(kRawC, "State C"));
            }
            if (request == "CurrentDemandReq" && ++demands == 1) {
                // The delay is over: the adapter's next turns would fire a stop still armed.
                m_clock.AdvanceMs(kCpErrorStopDelayMs);
                ASSERT_TRUE(gun->AwaitTurns(2));
            }
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        ExpectAllAnswered(r, *row.answers);
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        EXPECT_FALSE(m_gun->Stopped(ERR_CP_ERROR_CHARGING));
    }
}

// The C to B rules that stay: a B during PreCharge that lasts the whole delay stops the charge once
// the delay has passed, and a B while energy flows (the charging loop) stops it at once.
TEST_F(PilotEdgesE2E, BThatLastsTheDelayOrComesWhileEnergyFlowsStillStops) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        const char* request;  // S2 opens before this request
        int occurrence;       // ... before its n-th one
        bool delayed;         // the stop waits for the delay
    };
    const Row rows[] = {
        {"ISO 15118-2 DC, B from PreCharge on", testev::EvProtocol::kIso15118_2, "PreChargeReq", 1, true},
        {"DIN SPEC 70121 DC, B from PreCharge on", testev::EvProtocol::kDin70121, "PreChargeReq", 1, true},
        {"ISO 15118-2 DC, B during CurrentDemand", testev::EvProtocol::kIso15118_2, "CurrentDemandReq", 1, false},
    };
    ASSERT_NO_FATAL_FAILURE(StartGun(m_clock));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        testev::EvConfig cfg = Config(row.protocol);
        int seen = 0;
        AdcGun* gun = m_gun.get();
        cfg.beforeRequest = [&](const std::string& request) {
            if (request != row.request || ++seen != row.occurrence) return;
            const size_t mark = g_tap.Mark();
            ASSERT_TRUE(MoveS2(kRawB, "State B"));
            ASSERT_TRUE(g_tap.Await(mark, "CP ERROR"));
            if (row.delayed) {
                ASSERT_TRUE(gun->AwaitTurns(2));
                EXPECT_FALSE(gun->Stopped(ERR_CP_ERROR_CHARGING)) << "not before the delay";
                m_clock.AdvanceMs(kCpErrorStopDelayMs);
            }
            ASSERT_TRUE(e2e::WaitFor([gun] { return gun->Stopped(ERR_CP_ERROR_CHARGING); }, kLongMs));
            // S2 closed again after the stop changes nothing.
            if (row.delayed) {
                ASSERT_TRUE(MoveS2(kRawC, "State C"));
            }
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        EXPECT_NE(r.rc, 0) << r.Summary();
        EXPECT_EQ(r.Find("PowerDeliveryReq").size(), row.delayed ? 0u : 1u) << r.Summary();
        EXPECT_TRUE(m_gun->Stopped(ERR_CP_ERROR_CHARGING));
    }
}

// The budget of WeldingDetection and SessionStop (the states' processing limit).
constexpr int kBudgetMs = 1500;

// DIN WeldingDetection while S2 is still closed (C) or the vehicle asks for ventilation (D): the
// refusal (FAILED, 100 % duty) is answered within the request's processing budget, without an
// overrun line, and the 3 s hold that keeps the connection open comes after the answer.
TEST_F(PilotEdgesE2E, RefusedDinWeldingDetectionIsAnsweredBeforeTheHold) {
    struct Row {
        const char* what;
        int raw;  // the pilot at WeldingDetection
        const char* state;
    };
    const Row rows[] = {
        {"S2 still closed (State C)", kRawC, nullptr},
        {"State D", kRawD, "State D"},
    };
    ASSERT_NO_FATAL_FAILURE(StartGun(station::MonoClock::Instance()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        const size_t mark = g_tap.Mark();
        testev::EvConfig cfg = Config(testev::EvProtocol::kDin70121);
        cfg.pilot = [&row](bool closed) {
            if (closed) {
                EXPECT_TRUE(MoveS2(kRawC, "State C"));
            } else if (row.state != nullptr) {
                EXPECT_TRUE(MoveS2(row.raw, row.state));
            }
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        const int64_t answeredAtMs = station::MonoClock::MonoNowMs();
        ASSERT_FALSE(r.messages.empty());
        const testev::EvMessageRecord& last = r.messages.back();
        EXPECT_EQ(last.request, "WeldingDetectionReq") << r.Summary();
        EXPECT_EQ(last.response, "WeldingDetectionRes") << r.Summary();
        EXPECT_EQ(last.responseCode, dinresponseCodeType_FAILED);
        EXPECT_LT(last.rttUs / 1000, kBudgetMs) << "answered within the processing budget";
        EXPECT_EQ(dine2e::kRoot.DutyNs(), dine2e::kDutyNsFull) << "100 % duty before the answer";
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        EXPECT_FALSE(g_tap.Seen(mark, "Processing timeout!"));
        // The session ends once the hold after the answer is over.
        const int64_t endedAtMs = m_gun->StoppedAtMs(ERR_V2G_EVSE_REFUSED);
        ASSERT_GE(endedAtMs, 0);
        EXPECT_GE(endedAtMs - answeredAtMs, DinSeccState::kWeldingRefusedDelayMs - 1000)
            << "the hold comes after the answer";
    }
}

// The other refusals that wait for the pilot are answered within their budget too, and a session
// that ends on them is held after the answer only (ISO WeldingDetection, DIN SessionStop with S2
// still closed).
TEST_F(PilotEdgesE2E, OtherPilotRefusalsAreAnsweredWithinTheirBudget) {
    struct Row {
        const char* what;
        testev::EvProtocol protocol;
        const char* request;
    };
    const Row rows[] = {
        {"ISO 15118-2 WeldingDetection", testev::EvProtocol::kIso15118_2, "WeldingDetectionReq"},
        {"ISO 15118-2 SessionStop", testev::EvProtocol::kIso15118_2, "SessionStopReq"},
        {"DIN SPEC 70121 SessionStop", testev::EvProtocol::kDin70121, "SessionStopReq"},
    };
    ASSERT_NO_FATAL_FAILURE(StartGun(station::MonoClock::Instance()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (&row != &rows[0]) {
            ASSERT_NO_FATAL_FAILURE(NextSession());
        }
        const size_t mark = g_tap.Mark();
        testev::EvConfig cfg = Config(row.protocol);
        cfg.weldingLoops = std::string(row.request) == "SessionStopReq" ? 0 : 1;
        const auto closeOnly = cfg.pilot;
        cfg.pilot = [closeOnly](bool closed) {
            if (closed) closeOnly(closed);  // S2 stays closed
        };
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();
        ASSERT_FALSE(r.messages.empty());
        const testev::EvMessageRecord& last = r.messages.back();
        EXPECT_EQ(last.request, row.request) << r.Summary();
        EXPECT_EQ(last.response.substr(0, last.response.size() - 3) + "Req", last.request) << r.Summary();
        EXPECT_NE(last.responseCode, 0) << r.Summary();
        EXPECT_LT(last.rttUs / 1000, kBudgetMs) << "answered within the processing budget";
        ASSERT_TRUE(e2e::WaitGunFree(*m_gun, kLongMs));
        EXPECT_FALSE(g_tap.Seen(mark, "Processing timeout!"));
    }
}

}  // namespace
