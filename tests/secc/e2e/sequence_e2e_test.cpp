// Requests out of order, end to end: the test EV sends each request type of ISO 15118-2 and DIN
// SPEC 70121 in place of the SessionSetupReq (right after the handshake) and in place of the
// ServiceDiscoveryReq (right after SessionSetup). The station must answer every one of them with a
// response of the request's own type that the codec decodes, carrying the refusal; a response
// that the station cannot encode is never sent, so the vehicle would be left without an answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "e2e_piloted_gun.h"
#include "e2e_station.h"
#include "session/session_manage.h"
#include "test_ev.h"
#include "secc_main.h"

namespace {

using testev::EvFault;
using testev::EvProtocol;

constexpr int kSequenceError = 5;   // FAILED_SequenceError, the same number in both protocols
constexpr int kUnknownSession = 7;  // FAILED_UnknownSession
constexpr int kOk = 0;

struct Case {
    EvProtocol protocol;
    const char* request;  // sent out of order
    const char* inPlaceOf;
    int expectedCode;
};

constexpr const char* kIsoRequests[] = {
    "SessionSetupReq",        "ServiceDiscoveryReq",     "ServiceDetailReq",
    "PaymentServiceSelectionReq", "CertificateInstallationReq", "CertificateUpdateReq",
    "PaymentDetailsReq",      "AuthorizationReq",        "ChargeParameterDiscoveryReq",
    "CableCheckReq",          "PreChargeReq",            "PowerDeliveryReq",
    "ChargingStatusReq",      "CurrentDemandReq",        "MeteringReceiptReq",
    "WeldingDetectionReq",    "SessionStopReq",
};
constexpr const char* kDinRequests[] = {
    "SessionSetupReq",        "ServiceDiscoveryReq",     "ServiceDetailReq",
    "ServicePaymentSelectionReq", "CertificateInstallationReq", "CertificateUpdateReq",
    "PaymentDetailsReq",      "ContractAuthenticationReq", "ChargeParameterDiscoveryReq",
    "CableCheckReq",          "PreChargeReq",            "PowerDeliveryReq",
    "ChargingStatusReq",      "CurrentDemandReq",        "MeteringReceiptReq",
    "WeldingDetectionReq",    "SessionStopReq",
};

// Every request type at both places, with the code that the station must answer: a sequence
// error, except where the request's own checks come first. A second SessionSetupReq carries
// SessionID 0, which is not the session's (FAILED_UnknownSession); DIN answers an out-of-order
// SessionStopReq with OK before it ends the session.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (EvProtocol p : {EvProtocol::kIso15118_2, EvProtocol::kDin70121}) {
        const bool din = p == EvProtocol::kDin70121;
        for (const char* place : {"SessionSetupReq", "ServiceDiscoveryReq"}) {
            const bool afterSetup = std::string(place) == "ServiceDiscoveryReq";
            for (const char* request : din ? kDinRequests : kIsoRequests) {
                const std::string r = request;
                if (r == place) continue;  // in order
                int code = kSequenceError;
                if (afterSetup && r == "SessionSetupReq") code = kUnknownSession;
                if (din && r == "SessionStopReq") code = kOk;
                cases.push_back({p, request, place, code});
            }
        }
    }
    return cases;
}

class SequenceE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char dir[] = "/tmp/secc_seq_e2e_XXXXXX";
        s_configPath = new std::string(e2e::WriteConfig(dir, {}));
        ASSERT_FALSE(s_configPath->empty());
        s_config = new SeccConfigs(s_configPath->c_str());
        ASSERT_TRUE(s_config->LoadConfig());
        g_sessionManage.SetConfigs(s_config);
        g_sessionManage.SetRecycleDelayMs(0);
        s_gun = new e2e::PilotedGun;
        s_gun->SetConfigs(*s_config);
        s_gun->SetSessionRegistry(&g_sessionManage);
        s_gun->SetEVSE_ID(s_config->m_EVSE_ID.c_str());
        e2e::InstallGun(s_gun);
        e2e::InstallStationStates();
        s_server = e2e::StartServer();
        ASSERT_NE(s_server, nullptr);
    }
    // The last session ends and its thread is joined before the test returns, so that no session
    // thread outlives the process's statics.
    void TearDown() override {
        EXPECT_TRUE(e2e::WaitGunFree(*s_gun));
        EXPECT_TRUE(e2e::WaitFor([] {
            g_sessionManage.RecycleResources();
            return g_sessionManage.SessionCount() == 0;
        }, 10000));
    }

    static void TearDownTestSuite() {
        if (s_configPath != nullptr && !s_configPath->empty()) {
            std::system(("rm -rf " + s_configPath->substr(0, s_configPath->rfind('/'))).c_str());
        }
    }

    static std::string* s_configPath;
    static SeccConfigs* s_config;
    static e2e::PilotedGun* s_gun;
    static TCP_Server* s_server;
};
std::string* SequenceE2E::s_configPath = nullptr;
SeccConfigs* SequenceE2E::s_config = nullptr;
e2e::PilotedGun* SequenceE2E::s_gun = nullptr;
TCP_Server* SequenceE2E::s_server = nullptr;

// The response code of the decoded answer's body, or -1 when the body holds no response named
// `response`.
int IsoCode(const iso1BodyType& b, const std::string& response) {
#define ISO_RES(N) \
    if (response == #N) return b.N##_isUsed ? static_cast<int>(b.N.ResponseCode) : -1;
    ISO_RES(SessionSetupRes) ISO_RES(ServiceDiscoveryRes) ISO_RES(ServiceDetailRes)
    ISO_RES(PaymentServiceSelectionRes) ISO_RES(PaymentDetailsRes) ISO_RES(AuthorizationRes)
    ISO_RES(ChargeParameterDiscoveryRes) ISO_RES(PowerDeliveryRes) ISO_RES(MeteringReceiptRes)
    ISO_RES(SessionStopRes) ISO_RES(CertificateUpdateRes) ISO_RES(CertificateInstallationRes)
    ISO_RES(ChargingStatusRes) ISO_RES(CableCheckRes) ISO_RES(PreChargeRes) ISO_RES(CurrentDemandRes)
    ISO_RES(WeldingDetectionRes)
#undef ISO_RES
    return -1;
}
int DinCode(const dinBodyType& b, const std::string& response) {
#define DIN_RES(N) \
    if (response == #N) return b.N##_isUsed ? static_cast<int>(b.N.ResponseCode) : -1;
    DIN_RES(SessionSetupRes) DIN_RES(ServiceDiscoveryRes) DIN_RES(ServiceDetailRes)
    DIN_RES(ServicePaymentSelectionRes) DIN_RES(PaymentDetailsRes) DIN_RES(ContractAuthenticationRes)
    DIN_RES(ChargeParameterDiscoveryRes) DIN_RES(PowerDeliveryRes) DIN_RES(MeteringReceiptRes)
    DIN_RES(SessionStopRes) DIN_RES(CertificateUpdateRes) DIN_RES(CertificateInstallationRes)
    DIN_RES(ChargingStatusRes) DIN_RES(CableCheckRes) DIN_RES(PreChargeRes) DIN_RES(CurrentDemandRes)
    DIN_RES(WeldingDetectionRes)
#undef DIN_RES
    return -1;
}

// One case: a session of the test EV with the request out of order; a failed check ends the case.
void RunCase(const Case& c, int port, e2e::PilotedGun* gun) {
        const bool din = c.protocol == EvProtocol::kDin70121;
        ASSERT_TRUE(e2e::WaitGunFree(*gun));
        g_sessionManage.RecycleResources();
        e2e::MatchLoopbackVehicle(*gun);

        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = port;
        cfg.offer = {din ? testev::DinOffer(1, 1) : testev::IsoOffer(1, 1)};
        cfg.fault = {EvFault::Kind::kSendInstead, c.inPlaceOf, 1, c.request};
        cfg.responseTimeoutMs = 15000;
        cfg.log = [](const std::string&) {};
        testev::TestEv ev(cfg);
        const testev::EvSessionResult r = ev.RunSession();

        EXPECT_EQ(r.protocol, c.protocol);
        const auto sent = r.Find(c.request);
        ASSERT_FALSE(sent.empty()) << r.error << "\n" << r.Summary();
        const testev::EvMessageRecord& m = *sent.back();
        const std::string reqName = c.request;
        const std::string expected = reqName.substr(0, reqName.size() - 3) + "Res";
        ASSERT_FALSE(m.responseExi.empty()) << "no answer: " << r.error;
        bool ok = false;
        int code = -1;
        if (din) {
            const dinEXIDocument doc = e2e::DecodeDin(m.responseExi, &ok);
            ASSERT_TRUE(ok);
            code = DinCode(doc.V2G_Message.Body, expected);
        } else {
            const iso1EXIDocument doc = e2e::DecodeIso(m.responseExi, &ok);
            ASSERT_TRUE(ok);
            code = IsoCode(doc.V2G_Message.Body, expected);
        }
        EXPECT_EQ(m.response, expected);
        EXPECT_EQ(code, c.expectedCode);
        // The station ends the session after the refusal (DIN: after its SessionStop answer).
        EXPECT_NE(r.rc, testev::kEvOk);
}

TEST_F(SequenceE2E, EveryRequestOutOfOrderIsAnsweredWithItsOwnResponse) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(std::string(c.protocol == EvProtocol::kDin70121 ? "DIN " : "ISO ") + c.request +
                     " in place of " + c.inPlaceOf);
        RunCase(c, s_server->m_port, s_gun);
    }
}

}  // namespace
