// Whole Plug-and-Charge sessions: the test EV pays by contract over TLS against the station's
// TLS server, sessions and message states on the simulated controller. The contract chain is
// made with the openssl command under a V2G root that the station holds below its own
// STATION_ROOT; the EV signs AuthorizationReq and, when the station asks for one in the charging
// loop, MeteringReceiptReq, and the station checks both signatures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "../../common/pilot_files.h"
#include "config/config.h"
#include "e2e_checks.h"
#include "e2e_piloted_gun.h"
#include "e2e_station.h"
#include "session/session_manage.h"
#include "station_path.h"
#include "test_ev.h"
#include "secc_main.h"

namespace {

// The controller of a station that asks for a metering receipt once the contract is authorized.
class ReceiptGun : public e2e::PilotedGun {
public:
    int EventAuthorizationReq(const char* id, const unsigned char* challenge) override {
        const int code = PilotedGun::EventAuthorizationReq(id, challenge);
        auto* s = static_cast<SeccSession*>(RegisteredSession());
        if (s != nullptr) s->SetMeterReceiptReqFlag(true);
        return code;
    }
};

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class PncSessionE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The station's own root, set before anything reads it.
        char dir[] = "/tmp/secc_pnc_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        s_dir = new std::string(dir);
        station_test_paths::KeepPilotFilesInMemory(dir);
        setenv("STATION_ROOT", dir, 1);
        ASSERT_EQ(StationRoot(), *s_dir);

        // Contract chain and V2G root (root, sub-CA, leaf "leaf" with leaf.key, other.key).
        const std::string chain = *s_dir + "/chain";
        ASSERT_EQ(Shell("mkdir -p " + chain + " " + *s_dir + "/ubi/conf/secc"), 0);
        ASSERT_EQ(Shell("sh " + e2e::SourceDir() + "/tests/secc/config/make_test_chain.sh " + chain), 0);
        ASSERT_EQ(Shell("cp " + chain + "/root.pem " + *s_dir + "/ubi/conf/secc/PKI-1_CRT_V2G_ROOT_VALID.pem"), 0);

        const std::string config = *s_dir + "/secc.ini";
        ASSERT_TRUE(e2e::WriteConfigFile(config, {{"Contract=false", "Contract=true"},
                                                  {"TransferMode=DC_core,DC_extended",
                                                   "TransferMode=DC_extended,AC_three_phase_core"}}));
        s_config = new SeccConfigs(config.c_str());
        ASSERT_TRUE(s_config->LoadConfig());
        g_sessionManage.SetConfigs(s_config);
        s_gun = new ReceiptGun;
        s_gun->SetConfigs(*s_config);
        s_gun->SetSessionRegistry(&g_sessionManage);
        s_gun->SetEVSE_ID(s_config->m_EVSE_ID.c_str());
        e2e::InstallGun(s_gun);
        e2e::InstallStationStates();

        // A throw-away TLS identity of the station.
        ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                      "-subj /CN=secc-pnc -days 2 -keyout " + *s_dir + "/secc_key.pem -out " + *s_dir +
                      "/secc_cert.pem"),
                  0);
        s_tls = new TLS_Server;
        s_tls->SetLinks(StationLinks());
        s_tls->SetPort(0);
        s_tls->SetFiles({*s_dir + "/secc_cert.pem", *s_dir + "/secc_cert.pem", *s_dir + "/secc_key.pem", ""});
        ASSERT_TRUE(s_tls->Initialize());
    }

    // The files go with the suite; the server, which has read them, lives on until the process ends.
    static void TearDownTestSuite() {
        if (s_dir != nullptr) Shell("rm -rf " + *s_dir);
    }

    void SetUp() override { e2e::MatchLoopbackVehicle(*s_gun); }
    void TearDown() override { e2e::WaitGunFree(*s_gun, 5000); }

    testev::EvConfig Config(testev::EvEnergy energy, const std::string& key) {
        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = s_tls->m_port;
        cfg.tls = true;
        cfg.tlsRootFile = *s_dir + "/secc_cert.pem";
        cfg.energy = energy;
        cfg.chargeLoops = 3;
        cfg.payment = testev::EvPayment::kContract;
        cfg.contractCertFile = *s_dir + "/chain/leaf.pem";
        cfg.contractSubCertFiles = {*s_dir + "/chain/sub.pem"};
        cfg.contractKeyFile = *s_dir + "/chain/" + key;
        cfg.emaid = "leaf";
        cfg.log = [](const std::string&) {};
        return cfg;
    }

    static std::string* s_dir;
    static SeccConfigs* s_config;
    static ReceiptGun* s_gun;
    static TLS_Server* s_tls;
};
std::string* PncSessionE2E::s_dir = nullptr;
SeccConfigs* PncSessionE2E::s_config = nullptr;
ReceiptGun* PncSessionE2E::s_gun = nullptr;
TLS_Server* PncSessionE2E::s_tls = nullptr;

TEST_F(PncSessionE2E, ContractSessionWithSignedAuthorizationAndMeteringReceipt) {
    struct Case {
        const char* name;
        testev::EvEnergy energy;
        const char* loop;  // the charging loop request
    } cases[] = {
        {"DC", testev::EvEnergy::kDc, "CurrentDemandReq"},
        {"AC", testev::EvEnergy::kAc, "ChargingStatusReq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testev::TestEv ev(Config(c.energy, "leaf.key"));
        const testev::EvSessionResult r = ev.RunSession();
        ASSERT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
        e2e::ExpectAnswersOk(r);
        for (const char* request : {"PaymentDetailsReq", "AuthorizationReq", "MeteringReceiptReq"}) {
            EXPECT_EQ(r.Find(request).size(), 1u) << request << "\n" << r.Summary();
        }
        // The station asked for the receipt in the loop, and the loop went on after it.
        const auto loop = r.Find(c.loop);
        ASSERT_FALSE(loop.empty()) << r.Summary();
        const iso1BodyType first = e2e::ResponseBody(loop.front());
        EXPECT_TRUE(c.energy == testev::EvEnergy::kDc ? first.CurrentDemandRes.ReceiptRequired
                                                      : first.ChargingStatusRes.ReceiptRequired);
        EXPECT_GE(loop.size(), 2u) << r.Summary();
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.back().response, "SessionStopRes");
        e2e::WaitGunFree(*s_gun, 5000);
        e2e::MatchLoopbackVehicle(*s_gun);
    }
}

TEST_F(PncSessionE2E, AuthorizationSignedWithAnotherKeyIsRefused) {
    testev::TestEv ev(Config(testev::EvEnergy::kDc, "other.key"));
    const testev::EvSessionResult r = ev.RunSession();
    const auto details = r.Find("PaymentDetailsReq");
    ASSERT_FALSE(details.empty()) << r.Summary();
    EXPECT_EQ(details.back()->responseCode, iso1responseCodeType_OK);
    const auto auth = r.Find("AuthorizationReq");
    ASSERT_FALSE(auth.empty()) << r.Summary();
    EXPECT_EQ(auth.back()->responseCode, iso1responseCodeType_FAILED) << r.Summary();
    EXPECT_TRUE(r.Find("ChargeParameterDiscoveryReq").empty()) << r.Summary();
}

}  // namespace
