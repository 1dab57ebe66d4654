// Whole DIN SPEC 70121 DC sessions from the handshake to SessionStop: the test EV offers only DIN
// and speaks to the station's own TCP server on ::1, whose sessions run the DIN states against the
// simulated controller. The controller's pilot follows the EV's S2 switch, so the CP checks of
// CableCheck, PreCharge and WeldingDetection run. Each answer is decoded with the DIN codec and
// checked field by field; the answers' element structure is compared with the golden DIN vectors.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "driver.h"
#include "dummyEVSE.h"
#include "e2e_station.h"
#include "exi_grammar.hpp"
#include "mono_clock.h"
#include "session_manage.h"
#include "state/DinSeccState.h"
#include "test_ev.h"

namespace {

// The station root of this program, in force before any path is resolved: the PWM duty file of
// gun 0 lives below it. Removed at exit.
struct StationRoot {
    std::string dir;
    StationRoot() {
        char templ[] = "/tmp/din_e2e_root_XXXXXX";
        if (mkdtemp(templ) == nullptr) return;
        dir = templ;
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
const StationRoot kRoot;

int64_t NowMs() { return station::MonoClock::MonoNowMs(); }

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

constexpr long kDutyNsSlac = static_cast<long>(kCpPwmNsPerPercent) * 5;
constexpr long kDutyNsFull = static_cast<long>(kCpPwmNsPerPercent) * 100;

class DinE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_server = new TCP_Server;
        s_server->SetPort(0);
        ASSERT_TRUE(s_server->Initialize());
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
            EXPECT_TRUE(e2e::WaitGunFree(*m_gun));
            // Ended sessions are joined before their adapter goes.
            g_sessionManage.RecycleResources();
            e2e::InstallGun(nullptr);
            m_gun.reset();
        }
        g_pSeccConfigs = nullptr;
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
        g_pSeccConfigs = m_config.get();

        m_gun = std::make_unique<DinGun>();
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

    static TCP_Server* s_server;
    std::unique_ptr<DinGun> m_gun;
    std::unique_ptr<SeccConfigs> m_config;
    std::string m_configDir;
};
TCP_Server* DinE2E::s_server = nullptr;

double Number(const dinPhysicalValueType& v) { return v.Value * std::pow(10.0, v.Multiplier); }

// The decoded answers of one request name, in order.
std::vector<dinEXIDocument> Answers(const SessionRun& run, const std::string& request) {
    std::vector<dinEXIDocument> out;
    for (const testev::EvMessageRecord* m : run.ev.Find(request)) {
        bool ok = false;
        out.push_back(e2e::DecodeDin(m->responseExi, &ok));
        EXPECT_TRUE(ok) << request;
        if (!ok) out.pop_back();
    }
    return out;
}

std::vector<std::string> Names(const SessionRun& run) {
    std::vector<std::string> names;
    for (const auto& m : run.ev.messages) {
        if (names.empty() || names.back() != m.response) names.push_back(m.response);
    }
    return names;
}

// ---- cases that differ only in configuration and expectations ---------------------------------

struct DinCase {
    const char* name;
    StationSetup setup;
    // expectations
    int evRc;
    const char* lastResponse;
    int lastCode;        // DIN numbering
    int endingReason;    // the session's ending code
    int holdMs;          // at least this long between the last request and the ending
    long dutyNsAtEnding; // what the session left on the PWM before its forced stop
    int ongoingCableChecks;  // -1: no CableCheck answered
    int pmax;            // -1: no schedule reached; else the PMax of the only schedule entry
    int scheduleId;
};

StationSetup With(StationSetup s, void (*edit)(StationSetup&)) {
    edit(s);
    return s;
}

const DinCase kCases[] = {
    {"WholeSession", StationSetup{}, testev::kEvOk, "SessionStopRes", dinresponseCodeType_OK,
     ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs, kDutyNsSlac, 7, 25000, 1},
    // Authorization and ChargeParameterDiscovery bring the count to 7: 8 and 9 are Ongoing.
    {"CableCheckOngoingTwice", With({}, [](StationSetup& s) { s.requestsCountedBefore = 5; }), testev::kEvOk,
     "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs,
     kDutyNsSlac, 2, 25000, 1},
    // 50 kW does not fit DIN's 16-bit PMax: clamped; the PMaxSchedule is named by the tuple's ID.
    {"Schedule50kW", With({}, [](StationSetup& s) { s.schedulePowerW = 50000; s.scheduleId = 7; }), testev::kEvOk,
     "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SESSION_TERMINATE, SeccSession::kTerminateDelayMs,
     kDutyNsSlac, 7, 32767, 7},
    {"ContractRefused", With({}, [](StationSetup& s) { s.payment = testev::EvPayment::kContract; }),
     testev::kEvErrFailedResponse, "ServicePaymentSelectionRes", dinresponseCodeType_FAILED_PaymentSelectionInvalid,
     ERR_V2G_PAYMENT_REJECTED, 0, kDutyNsSlac, -1, -1, 0},
    {"ContractRefusedThoughConfigured",
     With({}, [](StationSetup& s) { s.payment = testev::EvPayment::kContract; s.contractConfigured = true; }),
     testev::kEvErrFailedResponse, "ServicePaymentSelectionRes", dinresponseCodeType_FAILED_PaymentSelectionInvalid,
     ERR_V2G_PAYMENT_REJECTED, 0, kDutyNsSlac, -1, -1, 0},
    {"AcTypeRefused",
     With({}, [](StationSetup& s) { s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core; }),
     testev::kEvErrFailedResponse, "ChargeParameterDiscoveryRes", dinresponseCodeType_FAILED_WrongEnergyTransferType,
     ERR_V2G_TRANSFER_MODE_UNSUPPORTED, 0, kDutyNsSlac, -1, -1, 0},
    {"AcTypeRefusedThoughConfigured",
     With({}, [](StationSetup& s) {
         s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core;
         s.transferModes = "DC_extended,AC_three_phase_core";
     }),
     testev::kEvErrFailedResponse, "ChargeParameterDiscoveryRes", dinresponseCodeType_FAILED_WrongEnergyTransferType,
     ERR_V2G_TRANSFER_MODE_UNSUPPORTED, 0, kDutyNsSlac, -1, -1, 0},
    // Answered OK, but out of order: the session ends 1.5 s later as a sequence error.
    {"SessionStopDuringCableCheck", With({}, [](StationSetup& s) { s.stopInsteadOf = "CableCheckReq"; }),
     testev::kEvErrFaultAnswered, "SessionStopRes", dinresponseCodeType_OK, ERR_V2G_SEQUENCE_ERROR,
     DinSeccState::kDisorderStopDelayMs, kDutyNsSlac, -1, 25000, 1},
    // The state itself sets 100 % duty before the session's forced stop, and holds 3 s.
    {"WeldingDetectionRefused", With({}, [](StationSetup& s) { s.refuseWelding = true; }),
     testev::kEvErrFailedResponse, "WeldingDetectionRes", dinresponseCodeType_FAILED, ERR_V2G_EVSE_REFUSED,
     DinSeccState::kWeldingRefusedDelayMs, kDutyNsFull, 7, 25000, 1},
};

class DinCases : public DinE2E, public ::testing::WithParamInterface<DinCase> {};

TEST_P(DinCases, SessionEndsAsConfigured) {
    const DinCase& c = GetParam();
    const SessionRun run = RunSession(c.setup);
    const testev::EvSessionResult& r = run.ev;
    ASSERT_EQ(r.rc, c.evRc) << r.error << "\n" << r.Summary();
    EXPECT_EQ(r.protocol, testev::EvProtocol::kDin70121);
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().response, c.lastResponse) << r.Summary();
    EXPECT_EQ(r.messages.back().responseCode, c.lastCode) << r.Summary();
    EXPECT_EQ(run.endingReason, c.endingReason);
    EXPECT_GE(run.HoldMs(), c.holdMs - 50) << "ended " << run.endedAtMs << ", EV done " << run.evEndMs;
    EXPECT_EQ(run.dutyNsAtEnding, c.dutyNsAtEnding);
    // Whatever the forced stop did, the pilot ends at 100 %.
    EXPECT_EQ(kRoot.DutyNs(), kDutyNsFull);

    // Every answer after the handshake carries the session's ID.
    ASSERT_EQ(r.sessionId.size(), 8u);
    for (const auto& m : r.messages) {
        if (m.request == "supportedAppProtocolReq") continue;
        bool ok = false;
        const dinEXIDocument d = e2e::DecodeDin(m.responseExi, &ok);
        ASSERT_TRUE(ok) << m.request;
        const auto& id = d.V2G_Message.Header.SessionID;
        EXPECT_EQ(std::vector<uint8_t>(id.bytes, id.bytes + id.bytesLen), r.sessionId) << m.request;
    }

    // Contract is never offered in DIN, whatever the configuration says.
    const std::vector<dinEXIDocument> discovery = Answers(run, "ServiceDiscoveryReq");
    ASSERT_EQ(discovery.size(), 1u);
    const auto& options = discovery[0].V2G_Message.Body.ServiceDiscoveryRes.PaymentOptions.PaymentOption;
    ASSERT_EQ(options.arrayLen, 1);
    EXPECT_EQ(options.array[0], dinpaymentOptionType_ExternalPayment);

    const std::vector<dinEXIDocument> cable = Answers(run, "CableCheckReq");
    if (c.ongoingCableChecks < 0) {
        EXPECT_TRUE(cable.empty());
    } else {
        ASSERT_EQ(cable.size(), static_cast<size_t>(c.ongoingCableChecks) + 1);
        for (size_t i = 0; i < cable.size(); ++i) {
            const auto& res = cable[i].V2G_Message.Body.CableCheckRes;
            const bool last = i + 1 == cable.size();
            EXPECT_EQ(res.ResponseCode, dinresponseCodeType_OK);
            EXPECT_EQ(res.EVSEProcessing, last ? dinEVSEProcessingType_Finished : dinEVSEProcessingType_Ongoing) << i;
            EXPECT_EQ(res.DC_EVSEStatus.EVSEStatusCode,
                      last ? dinDC_EVSEStatusCodeType_EVSE_Ready : dinDC_EVSEStatusCodeType_EVSE_IsolationMonitoringActive)
                << i;
            EXPECT_FALSE(res.DC_EVSEStatus.EVSEIsolationStatus_isUsed);
        }
    }

    const std::vector<dinEXIDocument> cpd = Answers(run, "ChargeParameterDiscoveryReq");
    if (c.pmax >= 0) {
        ASSERT_EQ(cpd.size(), 1u);
        const auto& res = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_EQ(res.EVSEProcessing, dinEVSEProcessingType_Finished);
        ASSERT_TRUE(res.SAScheduleList_isUsed);
        EXPECT_FALSE(res.SASchedules_isUsed);
        ASSERT_EQ(res.SAScheduleList.SAScheduleTuple.arrayLen, 1);
        const auto& tuple = res.SAScheduleList.SAScheduleTuple.array[0];
        EXPECT_EQ(tuple.SAScheduleTupleID, c.scheduleId);
        EXPECT_EQ(tuple.PMaxSchedule.PMaxScheduleID, c.scheduleId);
        EXPECT_FALSE(tuple.SalesTariff_isUsed);
        ASSERT_EQ(tuple.PMaxSchedule.PMaxScheduleEntry.arrayLen, 1);
        const auto& entry = tuple.PMaxSchedule.PMaxScheduleEntry.array[0];
        EXPECT_EQ(entry.PMax, c.pmax);
        ASSERT_TRUE(entry.RelativeTimeInterval_isUsed);
        EXPECT_FALSE(entry.TimeInterval_isUsed);
        EXPECT_EQ(entry.RelativeTimeInterval.start, 0u);
        ASSERT_TRUE(entry.RelativeTimeInterval.duration_isUsed);
        EXPECT_EQ(entry.RelativeTimeInterval.duration, 86400u);
    }
    if (std::string(c.lastResponse) == "ChargeParameterDiscoveryRes") {
        // A refused transfer type still gets a DC charge parameter that encodes: all zeros.
        ASSERT_EQ(cpd.size(), 1u);
        const auto& res = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
        EXPECT_FALSE(res.SAScheduleList_isUsed);
        EXPECT_TRUE(res.SASchedules_isUsed);
        EXPECT_FALSE(res.AC_EVSEChargeParameter_isUsed);
        ASSERT_TRUE(res.DC_EVSEChargeParameter_isUsed);
        const auto& dc = res.DC_EVSEChargeParameter;
        EXPECT_EQ(Number(dc.EVSEMaximumCurrentLimit), 0);
        EXPECT_EQ(Number(dc.EVSEMaximumVoltageLimit), 0);
        ASSERT_TRUE(dc.EVSEMaximumPowerLimit_isUsed);
        EXPECT_EQ(Number(dc.EVSEMaximumPowerLimit), 0);
        EXPECT_EQ(Number(dc.EVSEMinimumCurrentLimit), 0);
        EXPECT_EQ(Number(dc.EVSEMinimumVoltageLimit), 0);
        EXPECT_EQ(Number(dc.EVSEPeakCurrentRipple), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Din, DinCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DinCase>& info) { return std::string(info.param.name); });

// ---- one whole session, answer by answer ----------------------------------------------------

TEST_F(DinE2E, WholeSessionAnswersFieldByField) {
    const int64_t wallBefore = static_cast<int64_t>(std::time(nullptr));
    const SessionRun run = RunSession(StationSetup{});
    const testev::EvSessionResult& r = run.ev;
    ASSERT_EQ(r.rc, testev::kEvOk) << r.error << "\n" << r.Summary();
    const std::vector<std::string> expected = {
        "supportedAppProtocolRes", "SessionSetupRes", "ServiceDiscoveryRes", "ServicePaymentSelectionRes",
        "ContractAuthenticationRes", "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes",
        "PowerDeliveryRes", "CurrentDemandRes", "PowerDeliveryRes", "WeldingDetectionRes", "SessionStopRes"};
    EXPECT_EQ(Names(run), expected) << r.Summary();

    auto setup = Answers(run, "SessionSetupReq");
    ASSERT_EQ(setup.size(), 1u);
    const auto& ss = setup[0].V2G_Message.Body.SessionSetupRes;
    EXPECT_EQ(ss.ResponseCode, dinresponseCodeType_OK_NewSessionEstablished);
    // The DIN default EVSEID, not the configured text.
    EXPECT_EQ(std::vector<uint8_t>(ss.EVSEID.bytes, ss.EVSEID.bytes + ss.EVSEID.bytesLen),
              (std::vector<uint8_t>{0x49, 0xA8, 0x99, 0xA3, 0x60}));
    ASSERT_TRUE(ss.DateTimeNow_isUsed);
    EXPECT_GE(ss.DateTimeNow, wallBefore - 1);
    EXPECT_LE(ss.DateTimeNow, static_cast<int64_t>(std::time(nullptr)) + 1);

    auto discovery = Answers(run, "ServiceDiscoveryReq");
    ASSERT_EQ(discovery.size(), 1u);
    const auto& sd = discovery[0].V2G_Message.Body.ServiceDiscoveryRes;
    EXPECT_EQ(sd.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(sd.ChargeService.ServiceTag.ServiceID, 1);  // [Charging] ID=1, the first service
    EXPECT_EQ(sd.ChargeService.ServiceTag.ServiceCategory, dinserviceCategoryType_EVCharging);
    EXPECT_FALSE(sd.ChargeService.ServiceTag.ServiceName_isUsed);
    EXPECT_FALSE(sd.ChargeService.ServiceTag.ServiceScope_isUsed);
    EXPECT_FALSE(sd.ChargeService.FreeService);
    EXPECT_EQ(sd.ChargeService.EnergyTransferType, dinEVSESupportedEnergyTransferType_DC_core);  // the first mode
    ASSERT_TRUE(sd.ServiceList_isUsed);  // [Internet] ID=3
    ASSERT_EQ(sd.ServiceList.Service.arrayLen, 1);
    EXPECT_EQ(sd.ServiceList.Service.array[0].ServiceTag.ServiceID, 3);
    EXPECT_EQ(sd.ServiceList.Service.array[0].ServiceTag.ServiceCategory, dinserviceCategoryType_Internet);

    auto payment = Answers(run, "ServicePaymentSelectionReq");
    ASSERT_EQ(payment.size(), 1u);
    EXPECT_EQ(payment[0].V2G_Message.Body.ServicePaymentSelectionRes.ResponseCode, dinresponseCodeType_OK);

    auto auth = Answers(run, "ContractAuthenticationReq");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].V2G_Message.Body.ContractAuthenticationRes.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(auth[0].V2G_Message.Body.ContractAuthenticationRes.EVSEProcessing, dinEVSEProcessingType_Finished);

    // The simulated EVSE offers what the EV asks (125 A, 450 V, 50 kW), up to its own ratings.
    auto cpd = Answers(run, "ChargeParameterDiscoveryReq");
    ASSERT_EQ(cpd.size(), 1u);
    const auto& cp = cpd[0].V2G_Message.Body.ChargeParameterDiscoveryRes;
    EXPECT_EQ(cp.ResponseCode, dinresponseCodeType_OK);
    EXPECT_FALSE(cp.AC_EVSEChargeParameter_isUsed);
    ASSERT_TRUE(cp.DC_EVSEChargeParameter_isUsed);
    const auto& dc = cp.DC_EVSEChargeParameter;
    EXPECT_EQ(dc.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_EQ(dc.DC_EVSEStatus.EVSENotification, dinEVSENotificationType_None);
    EXPECT_EQ(dc.EVSEMaximumCurrentLimit.Unit, dinunitSymbolType_A);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEMaximumCurrentLimit), DummyInterface::kMaxCurrentA);
    EXPECT_EQ(dc.EVSEMaximumVoltageLimit.Unit, dinunitSymbolType_V);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEMaximumVoltageLimit), 450.0);
    ASSERT_TRUE(dc.EVSEMaximumPowerLimit_isUsed);
    EXPECT_EQ(dc.EVSEMaximumPowerLimit.Unit, dinunitSymbolType_W);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEMaximumPowerLimit), 50000.0);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEMinimumCurrentLimit), DummyInterface::kMinCurrentA);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEMinimumVoltageLimit), DummyInterface::kMinVoltageV);
    EXPECT_DOUBLE_EQ(Number(dc.EVSEPeakCurrentRipple), DummyInterface::kPeakCurrentRippleA);

    auto pre = Answers(run, "PreChargeReq");
    ASSERT_EQ(pre.size(), 1u);  // the simulated output follows at once
    const auto& pc = pre[0].V2G_Message.Body.PreChargeRes;
    EXPECT_EQ(pc.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(pc.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_DOUBLE_EQ(Number(pc.EVSEPresentVoltage), 400.0);

    auto delivery = Answers(run, "PowerDeliveryReq");
    ASSERT_EQ(delivery.size(), 2u);  // Start, Stop
    for (const auto& d : delivery) {
        const auto& pd = d.V2G_Message.Body.PowerDeliveryRes;
        EXPECT_EQ(pd.ResponseCode, dinresponseCodeType_OK);
        EXPECT_TRUE(pd.DC_EVSEStatus_isUsed);
        EXPECT_FALSE(pd.EVSEStatus_isUsed);
        EXPECT_FALSE(pd.AC_EVSEStatus_isUsed);
        EXPECT_EQ(pd.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    }

    auto demand = Answers(run, "CurrentDemandReq");
    ASSERT_EQ(demand.size(), 3u);
    for (const auto& d : demand) {
        const auto& cd = d.V2G_Message.Body.CurrentDemandRes;
        EXPECT_EQ(cd.ResponseCode, dinresponseCodeType_OK);
        EXPECT_DOUBLE_EQ(Number(cd.EVSEPresentVoltage), 400.0);
        EXPECT_DOUBLE_EQ(Number(cd.EVSEPresentCurrent), 50.0);
        EXPECT_FALSE(cd.EVSECurrentLimitAchieved);
        EXPECT_FALSE(cd.EVSEVoltageLimitAchieved);
        EXPECT_FALSE(cd.EVSEPowerLimitAchieved);
        ASSERT_TRUE(cd.EVSEMaximumCurrentLimit_isUsed);
        EXPECT_DOUBLE_EQ(Number(cd.EVSEMaximumCurrentLimit), DummyInterface::kMaxCurrentA);
        ASSERT_TRUE(cd.EVSEMaximumVoltageLimit_isUsed);
        EXPECT_DOUBLE_EQ(Number(cd.EVSEMaximumVoltageLimit), 450.0);
        ASSERT_TRUE(cd.EVSEMaximumPowerLimit_isUsed);
        EXPECT_DOUBLE_EQ(Number(cd.EVSEMaximumPowerLimit), 50000.0);
    }

    auto welding = Answers(run, "WeldingDetectionReq");
    ASSERT_EQ(welding.size(), 1u);
    const auto& wd = welding[0].V2G_Message.Body.WeldingDetectionRes;
    EXPECT_EQ(wd.ResponseCode, dinresponseCodeType_OK);
    EXPECT_EQ(wd.DC_EVSEStatus.EVSEStatusCode, dinDC_EVSEStatusCodeType_EVSE_Ready);
    EXPECT_DOUBLE_EQ(Number(wd.EVSEPresentVoltage), 400.0);

    auto stop = Answers(run, "SessionStopReq");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].V2G_Message.Body.SessionStopRes.ResponseCode, dinresponseCodeType_OK);
}

// ---- the answers against the golden DIN vectors -------------------------------------------

// The golden DIN vectors: the copy in the source tree, else the shared folder.
std::string GoldenDinFile() {
    const char* source = std::getenv("STATION_SOURCE_DIR");
    const std::string candidates[] = {
        std::string(source != nullptr ? source : "../../..") + "/tests/secc/exi/vectors/din.jsonl",
        "/work/shared/exi-vectors/din.jsonl",
    };
    for (const std::string& c : candidates) {
        if (std::ifstream(c).good()) return c;
    }
    return "";
}

std::string JsonField(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\": \"";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    return line.substr(from, line.find('"', from) - from);
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The element paths of the text form of a document ("V2G_Message/Body/X/Y"); empty when the
// document has no text form (an enumeration value outside the schema's, for one).
std::set<std::string> ElementPaths(const dinEXIDocument& doc) {
    std::string xml;
    std::set<std::string> paths;
    if (exi::to_xml(dinSchema, &doc, false, &xml) != 0) return paths;
    std::vector<std::string> open;
    for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
        const size_t end = xml.find('>', i);
        if (end == std::string::npos) break;
        if (xml[i + 1] == '/') {
            if (!open.empty()) open.pop_back();
            continue;
        }
        const bool empty = xml[end - 1] == '/';
        std::string name = xml.substr(i + 1, end - i - 1 - (empty ? 1 : 0));
        name = name.substr(0, name.find(' '));
        std::string path;
        for (const std::string& o : open) path += o + "/";
        paths.insert(path + name);
        if (!empty) open.push_back(name);
    }
    return paths;
}

struct GoldenRecord {
    std::string kind;
    std::set<std::string> paths;
};

// The decoded golden records of one response, by kind.
std::vector<GoldenRecord> GoldenRecords(const std::string& file, const std::string& message) {
    std::vector<GoldenRecord> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (JsonField(line, "message") != message) continue;
        bool ok = false;
        const dinEXIDocument d = e2e::DecodeDin(FromHex(JsonField(line, "hex")), &ok);
        EXPECT_TRUE(ok) << message;
        if (ok) out.push_back({JsonField(line, "kind"), ElementPaths(d)});
    }
    return out;
}

bool Includes(const std::set<std::string>& all, const std::set<std::string>& part) {
    for (const std::string& p : part) {
        if (all.count(p) == 0) return false;
    }
    return true;
}

// Each answer of a whole session and of a refused transfer type has the structure the schema
// wants: every mandatory element of one of the golden minimal forms of its message is there (the
// minimal forms differ only in a mandatory choice, such as the AC or DC status), it names no
// element that no golden form of that message carries, its enumerations are names of the schema
// (the text form exists), and it is the codec's one encoding of its content.
TEST_F(DinE2E, AnswersHaveTheStructureOfTheGoldenVectors) {
    const std::string file = GoldenDinFile();
    if (file.empty()) GTEST_SKIP() << "no golden DIN vectors";
    std::vector<SessionRun> runs;
    runs.push_back(RunSession(StationSetup{}));
    ASSERT_EQ(runs.back().ev.rc, testev::kEvOk) << runs.back().ev.Summary();
    Release();
    runs.push_back(RunSession(With({}, [](StationSetup& s) { s.dinTransferType = dinEVRequestedEnergyTransferType_AC_three_phase_core; })));
    std::set<std::string> checked;
    for (const SessionRun& run : runs) {
        for (const auto& m : run.ev.messages) {
            if (m.request == "supportedAppProtocolReq" || m.response.empty()) continue;
            SCOPED_TRACE(m.response);
            bool ok = false;
            const dinEXIDocument ours = e2e::DecodeDin(m.responseExi, &ok);
            ASSERT_TRUE(ok);
            std::vector<uint8_t> again(m.responseExi.size() + 64);
            exi_bitstream_t s;
            exi_bitstream_init(&s, again.data(), again.size(), 0);
            ASSERT_EQ(encode_dinExiDocument(&s, &ours), 0);
            again.resize(s.pos);
            EXPECT_EQ(again, m.responseExi);

            const std::set<std::string> paths = ElementPaths(ours);
            ASSERT_FALSE(paths.empty()) << "no text form";
            const std::vector<GoldenRecord> golden = GoldenRecords(file, m.response);
            ASSERT_FALSE(golden.empty());
            bool mandatory = false;
            std::set<std::string> known;
            for (GoldenRecord g : golden) {
                // The golden forms always choose SAScheduleList; its head element, the empty
                // SASchedules, is DIN's answer while the schedules are not final.
                const std::string list = "V2G_Message/Body/ChargeParameterDiscoveryRes/SAScheduleList";
                const std::string head = "V2G_Message/Body/ChargeParameterDiscoveryRes/SASchedules";
                if (paths.count(head) != 0 && g.paths.count(list) != 0) {
                    for (auto it = g.paths.begin(); it != g.paths.end();) {
                        it = it->compare(0, list.size(), list) == 0 ? g.paths.erase(it) : std::next(it);
                    }
                    g.paths.insert(head);
                }
                if (g.kind == "minimal" && Includes(paths, g.paths)) mandatory = true;
                known.insert(g.paths.begin(), g.paths.end());
            }
            EXPECT_TRUE(mandatory) << "a mandatory element is missing";
            for (const std::string& p : paths) EXPECT_EQ(known.count(p), 1u) << p;
            checked.insert(m.response);
        }
    }
    const std::set<std::string> all = {
        "SessionSetupRes", "ServiceDiscoveryRes", "ServicePaymentSelectionRes", "ContractAuthenticationRes",
        "ChargeParameterDiscoveryRes", "CableCheckRes", "PreChargeRes", "PowerDeliveryRes", "CurrentDemandRes",
        "WeldingDetectionRes", "SessionStopRes"};
    EXPECT_EQ(checked, all);
}

}  // namespace
