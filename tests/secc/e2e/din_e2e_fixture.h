// Whole DIN SPEC 70121 sessions of the end-to-end tests: the simulated controller with the pilot
// of the EV, a case's station set-up, and the fixture that runs one session of the test EV (DIN
// offered only) against the station's own TCP server on ::1 and records how the station ended it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../common/pilot_files.h"
#include "config/config.h"
#include "EVSE/driver.h"
#include "EVSE/dummy/dummyEVSE.h"
#include "e2e_station.h"
#include "mono_clock.h"
#include "session/session_manage.h"
#include "dinState/DinSeccState.h"
#include "test_ev.h"
#include "secc_main.h"

namespace dine2e {

// The station root of this program, in force before any path is resolved: the PWM duty file of
// gun 0 lives below it. Removed at exit.
struct StationRoot {
    std::string dir;
    StationRoot() {
        char templ[] = "/tmp/din_e2e_root_XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        dir = templ;
        station_test_paths::KeepPilotFilesInMemory(dir);
        std::system(("mkdir -p " + dir + "/sys/class/pwm/pwmchip0/pwm0 " + dir + "/sys/class/gpio/gpio0").c_str());
        setenv("STATION_ROOT", dir.c_str(), 1);
    }
    ~StationRoot() {
        if (!dir.empty()) std::system(("rm -rf " + dir).c_str());
    }
    long DutyNs() const {
        std::ifstream in(dir + "/sys/class/pwm/pwmchip0/pwm0/duty_cycle");
        long ns = -1;
        in >> ns;
        return ns;
    }
};
inline const StationRoot kRoot;

inline int64_t NowMs() { return station::MonoClock::MonoNowMs(); }

// The simulated controller with the pilot of a vehicle that closes S2 for CableCheck to the
// PowerDelivery Stop (State C) and opens it for WeldingDetection (State B). A case may give it a
// schedule of its own or have it refuse WeldingDetection, which the simulated controller never
// does; the rest is DummyInterface's. The ending of the session is recorded: its reason, its time
// and the PWM duty that the session left.
class DinGun : public DummyInterface {
public:
    DinGun() : DummyInterface(0) {}

    CP_STATUS_T CPStatus() override { return m_s2Closed.load() ? kCPVol_6V : kCPVol_9V; }

    int EventChargeParameterDiscoveryReq() override {
        const int r = DummyInterface::EventChargeParameterDiscoveryReq();
        if (r != 0 || m_schedulePowerW <= 0) return r;
        m_SaScheduleList.CleanUp();
        auto schedule = std::make_unique<SaSchedule>(m_scheduleId);
        const PMaxScheduleEntry_T entry{m_schedulePowerW, 86400};
        schedule->AddEntry(&entry);
        if (m_SaScheduleList.AddSchedule(schedule.get())) schedule.release();
        return r;
    }

    int EventWeldingDetectionReq() override {
        const int r = DummyInterface::EventWeldingDetectionReq();
        if (r != 0) return r;
        return m_refuseWelding ? kResponseCodeType_FAILED : 0;
    }

    void StopChargProcess(int reason) override {
        int64_t none = -1;
        if (m_endedAtMs.compare_exchange_strong(none, NowMs())) {
            m_endingReason = reason;
            m_dutyNsAtEnding = kRoot.DutyNs();
        }
        DummyInterface::StopChargProcess(reason);
    }

    std::atomic<bool> m_s2Closed{false};
    float m_schedulePowerW = 0;  // 0: the simulated controller's own schedule
    int m_scheduleId = 1;
    bool m_refuseWelding = false;
    std::atomic<int64_t> m_endedAtMs{-1};
    std::atomic<int> m_endingReason{0};
    std::atomic<long> m_dutyNsAtEnding{-1};
};

// What a case sets up.
struct StationSetup {
    std::string transferModes = "DC_core,DC_extended";  // TransferMode= of the station
    bool contractConfigured = false;
    testev::EvPayment payment = testev::EvPayment::kExternal;
    int dinTransferType = -1;  // -1: the EV's DC type
    std::string stopInsteadOf;  // the EV sends SessionStopReq in place of this request
    float schedulePowerW = 0;
    int scheduleId = 1;
    bool refuseWelding = false;
    int requestsCountedBefore = 0;  // Authorization/ChargeParameter/CableCheck count of the controller
};

// One whole session as the station ran it.
struct SessionRun {
    testev::EvSessionResult ev;
    int64_t evEndMs = 0;
    int64_t endedAtMs = -1;
    int endingReason = 0;
    long dutyNsAtEnding = -1;
    std::string configText;

    // The station's hold between the last request and the session's ending (the EV's last
    // request went out `rtt` before it returned).
    int64_t HoldMs() const {
        if (ev.messages.empty() || endedAtMs < 0) return -1;
        return endedAtMs - (evEndMs - ev.messages.back().rttUs / 1000);
    }
};

inline constexpr long kDutyNsSlac = static_cast<long>(kCpPwmNsPerPercent) * 5;
inline constexpr long kDutyNsFull = static_cast<long>(kCpPwmNsPerPercent) * 100;

class DinE2E : public ::testing::Test {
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

    void TearDown() override { Release(); }

    // Frees the gun (once its session has ended) and the configuration of the last session.
    void Release() {
        if (m_gun) {
            // Ended sessions are joined before their adapter goes.
            EXPECT_TRUE(e2e::RetireGun(*m_gun));
            m_gun.reset();
        }
        g_sessionManage.SetConfigs(nullptr);
        m_config.reset();
        if (!m_configDir.empty()) std::system(("rm -rf " + m_configDir).c_str());
        m_configDir.clear();
    }

    SessionRun RunSession(const StationSetup& setup) {
        SessionRun run;
        char dir[] = "/tmp/din_e2e_XXXXXX";
        const std::string path = e2e::WriteConfig(
            dir, {{"TransferMode=DC_core,DC_extended", "TransferMode=" + setup.transferModes},
                  {"Contract=false", setup.contractConfigured ? "Contract=true" : "Contract=false"}});
        EXPECT_FALSE(path.empty());
        if (path.empty()) return run;
        m_configDir = dir;
        run.configText = e2e::ReadFile(path);
        m_config = std::make_unique<SeccConfigs>(path.c_str());
        EXPECT_TRUE(m_config->LoadConfig());
        g_sessionManage.SetConfigs(m_config.get());

        m_gun = std::make_unique<DinGun>();
        m_gun->SetConfigs(*m_config);
        m_gun->SetSessionRegistry(&g_sessionManage);
        m_gun->SetEVSE_ID(m_config->m_EVSE_ID.c_str());
        m_gun->m_schedulePowerW = setup.schedulePowerW;
        m_gun->m_scheduleId = setup.scheduleId;
        m_gun->m_refuseWelding = setup.refuseWelding;
        m_gun->m_nRequestCount = setup.requestsCountedBefore;
        m_gun->ChgPwmDuty(5);  // the duty that SLAC leaves for the session
        e2e::InstallGun(m_gun.get());
        e2e::MatchLoopbackVehicle(*m_gun);

        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = s_server->m_port;
        cfg.offer = {testev::DinOffer(1, 1)};
        cfg.payment = setup.payment;
        cfg.dinTransferType = setup.dinTransferType;
        cfg.chargeLoops = 3;
        if (!setup.stopInsteadOf.empty()) {
            cfg.fault.kind = testev::EvFault::Kind::kSendInstead;
            cfg.fault.atRequest = setup.stopInsteadOf;
            cfg.fault.instead = "SessionStopReq";
        }
        DinGun* gun = m_gun.get();
        cfg.pilot = [gun](bool closed) { gun->m_s2Closed = closed; };
        cfg.log = [](const std::string&) {};
        testev::TestEv ev(cfg);
        run.ev = ev.RunSession();
        run.evEndMs = NowMs();
        EXPECT_TRUE(e2e::WaitGunFree(*m_gun));
        run.endedAtMs = m_gun->m_endedAtMs.load();
        run.endingReason = m_gun->m_endingReason.load();
        run.dutyNsAtEnding = m_gun->m_dutyNsAtEnding.load();
        return run;
    }

    inline static TCP_Server* s_server = nullptr;
    std::unique_ptr<DinGun> m_gun;
    std::unique_ptr<SeccConfigs> m_config;
    std::string m_configDir;
};

using e2e::Value;

// The decoded answers of one request name, in order.
inline std::vector<dinEXIDocument> Answers(const SessionRun& run, const std::string& request) {
    std::vector<dinEXIDocument> out;
    for (const testev::EvMessageRecord* m : run.ev.Find(request)) {
        bool ok = false;
        out.push_back(e2e::DecodeDin(m->responseExi, &ok));
        EXPECT_TRUE(ok) << request;
        if (!ok) out.pop_back();
    }
    return out;
}

inline std::vector<std::string> Names(const SessionRun& run) { return e2e::ResponseNames(run.ev); }

inline StationSetup With(StationSetup s, void (*edit)(StationSetup&)) {
    edit(s);
    return s;
}

}  // namespace dine2e
