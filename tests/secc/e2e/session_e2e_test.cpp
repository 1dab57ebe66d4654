// Whole ISO 15118-2 sessions from the handshake to SessionStop: the test EV speaks to the
// station's own TCP server on ::1, whose sessions run the station's state machine against the
// simulated controller, whose control pilot moves as a car would
// (State C while power is delivered, State B otherwise), so that the controller's CP checks run.
// Each answer is decoded by the codec and checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "e2e_checks.h"
#include "e2e_piloted_gun.h"
#include "e2e_station.h"
#include "session/session_manage.h"
#include "test_ev.h"
#include "secc_main.h"

namespace {

using e2e::PilotedGun;

// The station's sample configuration with both a DC and an AC transfer mode offered.
std::string MakeConfig() {
    // The array is writable and local to each call; the path that comes back is kept, because its
    // directory part is needed again for the TLS files and for the removal.
    char dir[] = "/tmp/secc_e2e_XXXXXX";
    return e2e::WriteConfig(dir, {{"TransferMode=DC_core,DC_extended", "TransferMode=DC_extended,AC_three_phase_core"}});
}

// One station serves the whole suite: the configuration, gun and both servers are static and built
// once, while each test brings its own test EV. The tests therefore share one gun, and a session
// must have let go of it before the next one starts.
class SessionE2E : public ::testing::Test {
protected:
    // The order matters: the configuration is loaded before the session manager and the gun get
    // it, and the gun and the station states are installed before a server starts, so that a
    // connecting vehicle finds them in place.
    static void SetUpTestSuite() {
        s_configPath = new std::string(MakeConfig());
        s_config = new SeccConfigs(s_configPath->c_str());
        ASSERT_TRUE(s_config->LoadConfig());
        g_sessionManage.SetConfigs(s_config);
        s_gun = new PilotedGun;
        s_gun->SetConfigs(*s_config);
        s_gun->SetSessionRegistry(&g_sessionManage);
        s_gun->SetEVSE_ID(s_config->m_EVSE_ID.c_str());
        e2e::InstallGun(s_gun);
        e2e::InstallStationStates();
        s_server = e2e::StartServer();
        ASSERT_NE(s_server, nullptr);

        // A throw-away TLS identity of the station, made with the openssl command.
        const std::string dir = s_configPath->substr(0, s_configPath->rfind('/'));
        // The certificate and its key go beside the configuration file, so the single removal of
        // that directory at the end takes them along.
        s_tlsRoot = new std::string(dir + "/secc_cert.pem");
        // With -x509 the certificate signs itself and can act as its own root; -nodes leaves the
        // key without a passphrase, so nothing has to prompt for one.
        const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                 "-subj /CN=secc-e2e -days 2 -keyout " + dir + "/secc_key.pem -out " +
                                 *s_tlsRoot + " >/dev/null 2>&1";
        // The command's output is discarded, so a missing or failing openssl shows only as a
        // status other than 0 here.
        ASSERT_EQ(std::system(make.c_str()), 0);
        s_tls = new TLS_Server;
        s_tls->SetLinks(StationLinks());
        // Port 0 lets the system pick a free port, so parallel runs do not collide; the TLS test
        // takes the number from m_port after Initialize.
        s_tls->SetPort(0);
        s_tls->SetFiles({*s_tlsRoot, *s_tlsRoot, dir + "/secc_key.pem", ""});
        ASSERT_TRUE(s_tls->Initialize());
    }

    // The configuration and the station identity go with the suite; the servers, which have read
    // them, live on until the process ends.
    static void TearDownTestSuite() {
        // The pointer is still null if setup never reached it. Cutting at the last slash turns a
        // path such as /tmp/secc_e2e_Ab12Cd/name into /tmp/secc_e2e_Ab12Cd, which is then removed
        // whole.
        if (s_configPath != nullptr && !s_configPath->empty()) {
            std::system(("rm -rf " + s_configPath->substr(0, s_configPath->rfind('/'))).c_str());
        }
    }

    void SetUp() override { e2e::MatchLoopbackVehicle(*s_gun); }
    // Waits up to 5 s for the session to give the gun back before the next test uses it. The
    // result is not checked, so a timeout does not fail the test at this point.
    void TearDown() override { e2e::WaitGunFree(*s_gun, 5000); }

    // The common starting point of the tests, which then change single fields. The three charge
    // loops are what the tests count later as three CurrentDemandReq or ChargingStatusReq
    // messages. The log is silenced; some assertions print the session's error and summary
    // instead.
    testev::EvConfig Config(testev::EvEnergy energy) {
        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = s_server->m_port;
        cfg.energy = energy;
        cfg.chargeLoops = 3;
        cfg.log = [](const std::string&) {};
        return cfg;
    }

    // These objects are created with new and not deleted by the suite, because the servers keep
    // running after it and may still use them.
    static std::string* s_configPath;
    static SeccConfigs* s_config;
    static PilotedGun* s_gun;
    static TCP_Server* s_server;
    static TLS_Server* s_tls;
    static std::string* s_tlsRoot;
};
std::string* SessionE2E::s_configPath = nullptr;
SeccConfigs* SessionE2E::s_config = nullptr;
PilotedGun* SessionE2E::s_gun = nullptr;
TCP_Server* SessionE2E::s_server = nullptr;
TLS_Server* SessionE2E::s_tls = nullptr;
std::string* SessionE2E::s_tlsRoot = nullptr;

TEST_F(SessionE2E, DcEimSessionFromSessionSetupToSessionStop) {
    testev::TestEv ev(Config(testev::EvEnergy::kDc));
    const testev::EvSessionResult r = ev.RunSession();
    // A fatal failure inside a helper only leaves that helper; the macro makes it end this test
    // too, before the lines below rely on the messages.
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoDcResponses));
    EXPECT_EQ(r.protocol, testev::EvProtocol::kIso15118_2);
    e2e::ExpectAnswersOk(r);

    const auto cpd = r.Find("ChargeParameterDiscoveryReq");
    ASSERT_FALSE(cpd.empty());
    bool ok = false;
    // The last answer is the one examined, in case the vehicle had to repeat the request.
    iso1EXIDocument doc = e2e::DecodeIso(cpd.back()->responseExi, &ok);
    ASSERT_TRUE(ok);
    const auto& dc = doc.V2G_Message.Body.ChargeParameterDiscoveryRes.DC_EVSEChargeParameter;
    ASSERT_TRUE(doc.V2G_Message.Body.ChargeParameterDiscoveryRes.DC_EVSEChargeParameter_isUsed);
    EXPECT_GT(dc.EVSEMaximumPowerLimit.Value, 0);

    const auto cable = r.Find("CableCheckReq");
    ASSERT_GE(cable.size(), 2u) << "the simulated controller answers Ongoing first";
    // 1 is Ongoing and 0 is Finished: the vehicle has to repeat CableCheckReq until the station
    // reports the check as done.
    EXPECT_EQ(cable.front()->evseProcessing, 1);
    EXPECT_EQ(cable.back()->evseProcessing, 0);

    const auto demand = r.Find("CurrentDemandReq");
    ASSERT_EQ(demand.size(), 3u);
    // The same document is reused, so the reference dc above now sees this message; checks on the
    // charge parameters must stay before this line.
    doc = e2e::DecodeIso(demand.back()->responseExi, &ok);
    ASSERT_TRUE(ok);
    const auto& cd = doc.V2G_Message.Body.CurrentDemandRes;
    // Any voltage from 399.5 to 400.5 passes.
    EXPECT_NEAR(e2e::Value(cd.EVSEPresentVoltage), 400.0, 0.5);
    EXPECT_EQ(cd.SAScheduleTupleID, 1);
    EXPECT_FALSE(cd.ReceiptRequired);
    // The identifier is built from its stored length, as the decoded characters need not end with
    // a null.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cd.EVSEID.characters), cd.EVSEID.charactersLen),
              s_config->m_EVSE_ID);
}

// Runs the DC session through the second server, with the same gun behind it. The self-signed
// station certificate is also the vehicle's root, so the handshake can verify it. Only the course
// of the session is checked here; the plain DC test looks into the answers.
TEST_F(SessionE2E, DcEimSessionOverTls) {
    testev::EvConfig cfg = Config(testev::EvEnergy::kDc);
    cfg.tls = true;
    cfg.port = s_tls->m_port;
    cfg.tlsRootFile = *s_tlsRoot;
    testev::TestEv ev(cfg);
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_EQ(r.rc, 0) << r.error << "\n" << r.Summary();
    ASSERT_FALSE(r.messages.empty());
    EXPECT_EQ(r.messages.back().response, "SessionStopRes");
    EXPECT_EQ(r.Find("CurrentDemandReq").size(), 3u);
    EXPECT_EQ(r.Find("WeldingDetectionReq").size(), 1u);
}

TEST_F(SessionE2E, AcEimSessionWithChargingStatus) {
    testev::TestEv ev(Config(testev::EvEnergy::kAc));
    const testev::EvSessionResult r = ev.RunSession();
    ASSERT_NO_FATAL_FAILURE(e2e::ExpectSessionAnswers(r, e2e::kIsoAcResponses));
    const auto cpd = r.Find("ChargeParameterDiscoveryReq");
    ASSERT_FALSE(cpd.empty());
    bool ok = false;
    iso1EXIDocument doc = e2e::DecodeIso(cpd.back()->responseExi, &ok);
    ASSERT_TRUE(ok);
    const auto& res = doc.V2G_Message.Body.ChargeParameterDiscoveryRes;
    ASSERT_TRUE(res.AC_EVSEChargeParameter_isUsed);
    // The raw Value fields are compared, without their multipliers.
    EXPECT_EQ(res.AC_EVSEChargeParameter.EVSENominalVoltage.Value, 230);
    EXPECT_EQ(res.AC_EVSEChargeParameter.EVSEMaxCurrent.Value, 32);
    EXPECT_EQ(r.Find("ChargingStatusReq").size(), 3u);
}

// Two vehicles run one after the other: the first pauses instead of ending for good, and the
// second presents the session ID that the first was given.
TEST_F(SessionE2E, PausedSessionIsResumedWithItsOldSessionId) {
    testev::EvConfig first = Config(testev::EvEnergy::kDc);
    first.pause = true;
    testev::TestEv ev1(first);
    const testev::EvSessionResult r1 = ev1.RunSession();
    ASSERT_EQ(r1.rc, 0) << r1.error << "\n" << r1.Summary();
    ASSERT_EQ(r1.sessionId.size(), 8u);
    // The second session needs the same gun, so the first must have released it.
    e2e::WaitGunFree(*s_gun, 5000);

    testev::EvConfig second = Config(testev::EvEnergy::kDc);
    second.resumeSessionId = r1.sessionId;
    testev::TestEv ev2(second);
    const testev::EvSessionResult r2 = ev2.RunSession();
    ASSERT_EQ(r2.rc, 0) << r2.error << "\n" << r2.Summary();
    const auto setup = r2.Find("SessionSetupReq");
    ASSERT_FALSE(setup.empty());
    // Code 1 would mean that the station had opened a new session instead; the comparison of the
    // IDs below confirms the join from the vehicle's side.
    EXPECT_EQ(setup.front()->responseCode, 2);  // OK_OldSessionJoined
    EXPECT_EQ(r2.sessionId, r1.sessionId);
}

}  // namespace
