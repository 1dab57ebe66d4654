// End to end: the test EV drives a session over TCP on ::1 against the station's TCP server, its
// session thread and the set-up states; the answers from SessionSetup to Authorization are read
// from the EV's records and decoded by the codec.
#include <chrono>
#include <thread>

#include "iso_auth_fixture.h"
#include "session/session_manage.h"
#include "test_ev.h"
#include "ipv6/ipv6.h"
#include "station_states.h"
#include "transport_test_util.h"
#include "secc_main.h"

namespace {

// The servers make their own sessions, so the fixture's m_session takes no part here. Those
// sessions get their states from the default factory and their configuration from g_sessionManage.
// Both are process-wide and must be in place before a test starts a server.
class EndToEnd : public IsoAuthTest {
protected:
    void SetUp() override {
        IsoAuthTest::SetUp();
        // The sessions that the servers make run the station's states, as after start-up.
        SeccSession::SetDefaultStateFactory(&StationStates());
    }
    void TearDown() override {
        // The session runs on its own thread and may still be busy when the EV has returned.
        // Waiting up to 500 x 10 ms = 5 s lets it leave the adapter before the base TearDown
        // withdraws the configuration and the fixture frees it.
        for (int i = 0; i < 500 && TestGun()->RegisteredSession() != nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        g_sessionManage.SetRecycleDelayMs(1);
        g_sessionManage.RecycleResources();
        IsoAuthTest::TearDown();
    }
};

// Service 3 is in IniText and 99 is not, so one run covers the accepted answers and then a
// refusal.
TEST_F(EndToEnd, ExternalPaymentOverTcpUpToAuthorization) {
    EnterPrivateNetns();  // fixed nothing, but keeps the loopback of the test its own when root
    TestGun()->SetEVSE_ID("DE*TST*E1234*1");
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    TCP_Server server;
    server.SetLinks(StationLinks());
    // Port 0 lets the system pick a free port. The number is known in m_port after Initialize, so
    // the EV's configuration has to be filled after that call.
    server.SetPort(0);
    ASSERT_TRUE(server.Initialize());

    testev::EvConfig cfg;
    cfg.host = "::1";
    cfg.port = server.m_port;
    cfg.offer = {testev::IsoOffer()};
    cfg.payment = testev::EvPayment::kExternal;
    cfg.serviceDetailIds = {3, 99};
    cfg.chargeLoops = 1;
    cfg.log = [](const std::string&) {};
    testev::TestEv ev(cfg);
    const testev::EvSessionResult result = ev.RunSession();

    struct Expect {
        const char* request;
        // Position among the answers to the same request: index 0 of ServiceDetailReq is the
        // answer for service 3, index 1 the one for 99.
        int index;
        int code;
    };
    const Expect expects[] = {
        {"SessionSetupReq", 0, iso1responseCodeType_OK_NewSessionEstablished},
        {"ServiceDiscoveryReq", 0, iso1responseCodeType_OK},
        {"ServiceDetailReq", 0, iso1responseCodeType_OK},
    };
    for (const Expect& e : expects) {
        SCOPED_TRACE(e.request);
        const auto records = result.Find(e.request);
        // This has to be an ASSERT because it guards the subscript in the next check.
        ASSERT_GT(records.size(), static_cast<size_t>(e.index)) << result.Summary();
        EXPECT_EQ(records[e.index]->responseCode, e.code) << result.Summary();
    }
    // The unknown service 99 ends the session with FAILED_ServiceIDInvalid.
    const auto details = result.Find("ServiceDetailReq");
    ASSERT_EQ(details.size(), 2u) << result.Summary();
    EXPECT_EQ(details[1]->responseCode, iso1responseCodeType_FAILED_ServiceIDInvalid);
    EXPECT_TRUE(result.Find("PaymentServiceSelectionReq").empty());

    // Field check of the ServiceDiscoveryRes as the EV received it.
    const auto discovery = result.Find("ServiceDiscoveryReq");
    ASSERT_FALSE(discovery.empty());
    const std::vector<uint8_t>& exi = discovery[0]->responseExi;
    auto doc = std::make_unique<iso1EXIDocument>();
    exi_bitstream_t s;
    // The same init serves encoding and decoding and takes a mutable pointer, hence the const_cast
    // on the recorded bytes.
    exi_bitstream_init(&s, const_cast<uint8_t*>(exi.data()), exi.size(), 0);
    ASSERT_EQ(decode_iso1ExiDocument(&s, doc.get()), 0);
    const iso1ServiceDiscoveryResType& d = doc->V2G_Message.Body.ServiceDiscoveryRes;
    // SetUp configured both payment options, so the missing Contract comes from the transport and
    // not from the INI text.
    ASSERT_EQ(d.PaymentOptionList.PaymentOption.arrayLen, 1);  // plain TCP: no Contract
    EXPECT_EQ(d.PaymentOptionList.PaymentOption.array[0], iso1paymentOptionType_ExternalPayment);
    // IniText lists four services. Charging travels in the message's own ChargeService element,
    // which leaves Internet, Other and Certs in this list.
    EXPECT_EQ(d.ServiceList.Service.arrayLen, 3);
}

// With service 3 as the sole detail request nothing is refused, and the EV can go on past payment
// selection and authorization.
TEST_F(EndToEnd, ExternalPaymentOverTcpThroughAuthorization) {
    EnterPrivateNetns();
    TestGun()->SetEVSE_ID("DE*TST*E1234*1");
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    TCP_Server server;
    server.SetLinks(StationLinks());
    server.SetPort(0);
    ASSERT_TRUE(server.Initialize());

    testev::EvConfig cfg;
    cfg.host = "::1";
    cfg.port = server.m_port;
    cfg.offer = {testev::IsoOffer()};
    cfg.payment = testev::EvPayment::kExternal;
    cfg.serviceDetailIds = {3};
    cfg.chargeLoops = 1;
    cfg.log = [](const std::string&) {};
    testev::TestEv ev(cfg);
    const testev::EvSessionResult result = ev.RunSession();
    const char* requests[] = {"SessionSetupReq", "ServiceDiscoveryReq", "ServiceDetailReq",
                              "PaymentServiceSelectionReq", "AuthorizationReq"};
    for (const char* r : requests) {
        SCOPED_TRACE(r);
        const auto records = result.Find(r);
        ASSERT_FALSE(records.empty()) << result.Summary();
        // The bound relies on the enum order: OK is 0 and OK_NewSessionEstablished is 1, while the
        // failure codes come later. The last record is taken because a request can be repeated.
        EXPECT_LE(records.back()->responseCode, iso1responseCodeType_OK_NewSessionEstablished) << result.Summary();
    }
    const auto auth = result.Find("AuthorizationReq");
    EXPECT_EQ(auth.back()->evseProcessing, iso1EVSEProcessingType_Finished);
    // The EV's next request shows that it accepted the finished authorization and moved on.
    EXPECT_FALSE(result.Find("ChargeParameterDiscoveryReq").empty()) << result.Summary();
}

// One contract session. The leaf and key are chosen separately, so a row can pair a valid chain
// with a key that does not belong to it; only the signature is wrong then.
struct ContractCase {
    const char* name;
    const char* leaf;
    const char* key;
    const char* emaid;
    const char* failingRequest;  // nullptr: authorized
    int failingCode;
};

TEST_F(EndToEnd, ContractOverTlsSignedAuthorization) {
    EnterPrivateNetns();
    // Replaces the configuration from SetUp, which offered both options, by one with Contract
    // alone. It has to happen before a session exists, as the earlier SeccConfigs object is freed.
    Configure(false, true);
    // Also creates the chain directory if needed, so it must precede the first ChainFile call,
    // which merely prepends that directory's name.
    InstallRoot(true);
    // The station's TLS identity: a throw-away P-256 certificate.
    const std::string id = ChainFile("secc");
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                    "-subj /CN=secc-test -days 2 -keyout " + id + "_key.pem -out " + id +
                    "_cert.pem >/dev/null 2>&1"),
              0);
    TestGun()->SetEVSE_ID("DE*TST*E1234*1");
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    TLS_Server server;
    server.SetLinks(StationLinks());
    server.SetPort(0);
    TlsServerFiles files;
    // The certificate is self-signed, so it serves as its own CA chain.
    files.caChainFile = id + "_cert.pem";
    files.certificateFile = id + "_cert.pem";
    files.privateKeyFile = id + "_key.pem";
    server.SetFiles(files);
    ASSERT_TRUE(server.Initialize());

    const ContractCase cases[] = {
        {"good chain and signature", "leaf", "leaf.key", "leaf", nullptr, 0},
        {"signed with another key", "leaf", "other.key", "leaf", "AuthorizationReq",
         iso1responseCodeType_FAILED},
        {"expired leaf", "expired", "leaf.key", "expired", "PaymentDetailsReq",
         iso1responseCodeType_FAILED_CertificateExpired},
    };
    for (const ContractCase& c : cases) {
        SCOPED_TRACE(c.name);
        testev::EvConfig cfg;
        cfg.host = "::1";
        cfg.port = server.m_port;
        cfg.tls = true;
        // The EV has no root for the self-signed station certificate, so checking it would end the
        // handshake before any contract message.
        cfg.tlsSkipVerify = true;
        cfg.offer = {testev::IsoOffer()};
        cfg.payment = testev::EvPayment::kContract;
        cfg.contractCertFile = ChainFile(std::string(c.leaf) + ".pem");
        cfg.contractSubCertFiles = {ChainFile("sub.pem")};
        cfg.contractKeyFile = ChainFile(c.key);
        cfg.emaid = c.emaid;
        cfg.chargeLoops = 1;
        cfg.log = [](const std::string&) {};
        testev::TestEv ev(cfg);
        const testev::EvSessionResult result = ev.RunSession();
        const auto discovery = result.Find("ServiceDiscoveryReq");
        ASSERT_FALSE(discovery.empty()) << result.Summary();
        const auto details = result.Find("PaymentDetailsReq");
        ASSERT_FALSE(details.empty()) << result.Summary();
        const auto auth = result.Find("AuthorizationReq");
        if (c.failingRequest == nullptr) {
            EXPECT_EQ(details.back()->responseCode, iso1responseCodeType_OK) << result.Summary();
            ASSERT_FALSE(auth.empty()) << result.Summary();
            EXPECT_EQ(auth.back()->responseCode, iso1responseCodeType_OK) << result.Summary();
            EXPECT_EQ(auth.back()->evseProcessing, iso1EVSEProcessingType_Finished);
        } else {
            // The two failing rows stop at different steps: the expired leaf is refused at
            // PaymentDetailsReq, whereas the foreign key shows only when the signed
            // AuthorizationReq is checked.
            const auto failing = result.Find(c.failingRequest);
            ASSERT_FALSE(failing.empty()) << result.Summary();
            EXPECT_EQ(failing.back()->responseCode, c.failingCode) << result.Summary();
            EXPECT_TRUE(result.Find("ChargeParameterDiscoveryReq").empty()) << result.Summary();
        }
        // All cases share one server and one adapter. The next EV should connect only after the
        // previous session has left the adapter, again with a limit of 5 s.
        for (int i = 0; i < 500 && TestGun()->RegisteredSession() != nullptr; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace
