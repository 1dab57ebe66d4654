// TLS server against openssl s_client and raw clients on ::1: cipher list, P-256, no client
// certificate, the handshake limit, refusal of a foreign MAC before any handshake, garbage, the
// encrypted key's pass phrase and the fatal set-up errors.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include "../../common/emulator.h"
#include "ipv6/ipv6.h"
#include "session/session_manage.h"
#include "station_states.h"
#include "transport_test_util.h"
#include "secc_main.h"

namespace {

struct TestCerts {
    std::string dir;
    std::string cert;
    std::string key;
    std::string password = "station-test-phrase";
    bool ok = false;
};

// A throw-away RSA certificate whose key is encrypted with the pass phrase.
const TestCerts& Certs() {
    static TestCerts certs = [] {
        TestCerts c;
        c.dir = TempDir();
        c.cert = c.dir + "/cert.pem";
        c.key = c.dir + "/key.pem";
        c.ok = Shell("openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj /CN=secc-test "
                     "-keyout " + c.key + " -out " + c.cert + " -passout pass:" + c.password +
                     " >/dev/null 2>&1") == 0;
        return c;
    }();
    return certs;
}

TlsServerFiles Files() {
    TlsServerFiles f;
    f.caChainFile = Certs().cert;
    f.certificateFile = Certs().cert;
    f.privateKeyFile = Certs().key;
    f.privateKeyPassword = Certs().password;
    return f;
}

void WaitNoSession() {
    for (int i = 0; i < 300 && TestGun()->RegisteredSession() != nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

class TlsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Certs().ok) GTEST_SKIP() << "no openssl command";
        EnterPrivateNetns();  // when permitted; port 0 keeps parallel runs apart anyway
        g_sessionManage.SetRecycleDelayMs(10);
        if (!g_sessionManage.HasThread()) g_sessionManage.CreateObserveThread(SeccSessionManage::kIntervalUs);
        unsigned char mac[6];
        MacOfAddress("::1", mac);
        MatchMac(mac);
        SeccSession::SetDefaultStateFactory(&StationStates());  // the sessions run the station's states
        m_server.reset(new TLS_Server());
        m_server->SetLinks(StationLinks());
        m_server->SetPort(0);
        m_server->SetFiles(Files());
        m_server->SetHandshakeTimeoutMs(500);
        ASSERT_TRUE(m_server->Initialize());
        m_port = std::to_string(m_server->m_port);
    }
    void TearDown() override {
        m_server.reset();
        WaitNoSession();
        // Leave no manager thread behind for tests that drive sessions by hand.
        g_sessionManage.TerminateObserveThread();
        g_sessionManage.RecycleResources();
    }
    // s_client against the server with extra options; its output, and its status in *status.
    std::string Client(const std::string& options, int* status) {
        const std::string out = ShellOutput("timeout 10 openssl s_client -connect [::1]:" + m_port +
                                            " " + options + " </dev/null", status);
        WaitNoSession();
        return out;
    }

    std::unique_ptr<TLS_Server> m_server;
    std::string m_port;
};

TEST_F(TlsServerTest, NegotiatesP256WithoutAskingForAClientCertificate) {
    int status = -1;
    const std::string out = Client("-tls1_2", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Server Temp Key: ECDH, prime256v1"), std::string::npos) << out;
    EXPECT_NE(out.find("No client certificate CA names sent"), std::string::npos) << out;
    EXPECT_NE(out.find("Cipher is ECDHE-RSA-"), std::string::npos) << out;
}

TEST_F(TlsServerTest, RefusesWhatTheCipherListAndGroupsExclude) {
    struct Case {
        const char* name;
        const char* options;
        bool connects;
    };
    const Case cases[] = {
        {"TLS 1.3 on P-256", "-tls1_3 -groups P-256", true},
        {"TLS 1.2 ECDHE", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {"RSA key exchange", "-tls1_2 -cipher AES128-GCM-SHA256", false},
        {"anonymous", "-tls1_2 -cipher aNULL:@SECLEVEL=0", false},
        {"X25519 only", "-groups X25519", false},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string out = Client(c.options, &status);
        const bool connected = status == 0 && out.find("Cipher is (NONE)") == std::string::npos &&
                               out.find("New, (NONE)") == std::string::npos;
        EXPECT_EQ(connected, c.connects) << c.name << "\n" << out;
    }
}

TEST_F(TlsServerTest, SilentGarbageAndForeignPeersDoNotStallTheServer) {
    // A peer that connects and says nothing is dropped after the handshake limit.
    const int silent = Connect6("::1", m_server->m_port);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(PeerClosed(silent, 3000));
    close(silent);

    // Garbage instead of a ClientHello: the handshake fails and the connection closes.
    const int garbage = Connect6("::1", m_server->m_port);
    ASSERT_GE(garbage, 0);
    const char text[] = "GET / HTTP/1.0\r\n\r\n";
    WriteAll(garbage, reinterpret_cast<const uint8_t*>(text), sizeof(text) - 1);
    EXPECT_TRUE(PeerClosed(garbage, 3000));
    close(garbage);

    // A host whose MAC SLAC did not match is closed before any handshake (no ServerHello).
    const unsigned char other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    MatchMac(other);
    const int foreign = Connect6("::1", m_server->m_port);
    ASSERT_GE(foreign, 0);
    EXPECT_TRUE(PeerClosed(foreign, 1000));
    close(foreign);

    // The server still accepts the matched vehicle afterwards.
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    int status = -1;
    const std::string out = Client("-tls1_2", &status);
    EXPECT_EQ(status, 0) << out;
}

TEST_F(TlsServerTest, CarriesAV2gtpExchangeEndToEnd) {
    // The DIN SPEC 70121 offer of a real vehicle, answered OK_SuccessfulNegotiation, SchemaID 1.
    const std::string request =
        "01fe800100000022" "8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040";
    std::string printf;
    // Octal escapes: the shell's printf need not know \x.
    for (size_t i = 0; i < request.size(); i += 2) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "\\%03o",
                      static_cast<unsigned>(std::stoul(request.substr(i, 2), nullptr, 16)));
        printf += octal;
    }
    // The client's input stays open until the whole 12-byte answer has arrived in the output file
    // (checked every 50 ms, at most 30 s), however long the handshake takes on a busy machine;
    // closing the input earlier would end the client before the answer comes.
    int status = -1;
    const std::string out = ShellOutput(
        "f=$(mktemp); (printf '" + printf + "'; i=0; while [ $(stat -c%s $f) -lt 12 ] && [ $i -lt 600 ]; "
        "do sleep 0.05; i=$((i+1)); done) | timeout 40 openssl s_client -quiet -no_ign_eof -connect [::1]:" +
            m_port + " 2>/dev/null >$f; od -An -tx1 -v $f | tr -d ' \\n'; rm -f $f",
        &status);
    EXPECT_EQ(out, "01fe80010000000480400040");
    WaitNoSession();
}

using TlsSetupDeathTest = TlsServerTest;

TEST(TlsSetupDeathTest, MissingIdentityEndsTheProcessWithStatusOne) {
    if (!Certs().ok) GTEST_SKIP() << "no openssl command";
    // The threadsafe style runs the test program again with execv, which the kernel cannot do for
    // a program built for the board: under emulation the child is a plain fork.
    GTEST_FLAG_SET(death_test_style, station_test::Emulator().empty() ? "threadsafe" : "fast");
    struct Case {
        const char* name;
        TlsServerFiles files;
    };
    TlsServerFiles noCa = Files();
    noCa.caChainFile = Certs().dir + "/missing.pem";
    TlsServerFiles noCert = Files();
    noCert.certificateFile = Certs().dir + "/missing.pem";
    TlsServerFiles wrongPhrase = Files();
    wrongPhrase.privateKeyPassword = "not-the-phrase";
    TlsServerFiles noPhrase = Files();
    noPhrase.privateKeyPassword.clear();  // must fail, never prompt on a terminal
    const Case cases[] = {
        {"CA chain missing", noCa},
        {"certificate missing", noCert},
        {"wrong pass phrase", wrongPhrase},
        {"no pass phrase for an encrypted key", noPhrase},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                TLS_Server server;
                server.SetLinks(StationLinks());
                server.SetPort(0);
                server.SetFiles(c.files);
                server.Initialize();
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "")
            << c.name;
    }
}

}  // namespace
