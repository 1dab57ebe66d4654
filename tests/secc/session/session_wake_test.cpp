// The session thread's pause between turns waits on its connection: a request that arrives in
// the pause is answered without waiting for the next turn, over TCP and TLS (where the TLS layer
// may hold decrypted bytes that the socket no longer shows), and a connection that reports
// input the session cannot use does not make the thread spin.
//
// The sessions here run on their own threads with a turn interval far longer than any wait of
// the tests, so an answer that comes at all came because of the input, not because a turn was due.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipv6/ipv6.h"
#include "mono_clock.h"
#include "state/SeccState.h"
#include "state/StateFactory.h"
#include "echo_states.h"
#include "transport_test_util.h"

namespace {

const char* kIsoNs = "urn:iso:15118:2:2013:MsgDef";
// Turn interval of the sessions that must answer on input: a minute, far beyond the tests' waits.
constexpr int kLongIntervalUs = 60 * 1000 * 1000;
// Every wait of an answer or an ending (generous for a loaded machine, below the interval).
constexpr int kAnswerWaitMs = 20000;

// Answers every request with its state number and the request's first byte, and stays.
class EchoState : public SeccState {
public:
    using SeccState::SeccState;
    int Respond(V2GTP_HEAD_T* request) override {
        const uint8_t answer[2] = {static_cast<uint8_t>(m_selfState), request->payload[0]};
        SendRawExiPDU(answer, sizeof(answer));
        return 0;
    }
};

// The station's handshake, then echo states in place of the request states.
const EchoStates<EchoState> kEchoStates;

// Counts its turns (the thread calls TskProc once per turn).
class CountingSession : public SeccSession {
public:
    using SeccSession::SeccSession;
    int TskProc() override {
        ++m_turns;
        return SeccSession::TskProc();
    }
    std::atomic<int> m_turns{0};
};

std::string EchoAnswer(char cmd) {
    const uint8_t p[2] = {static_cast<uint8_t>(EM_SECC_STATE_SESSION_SETUP), static_cast<uint8_t>(cmd)};
    return "01fe800100000002" + ToHex(p, 2);
}

// A throw-away P-256 identity for the station side of the TLS tests.
struct Identity {
    std::string cert, key;
    bool ok = false;
};
const Identity& TlsIdentity() {
    static Identity id = [] {
        Identity i;
        const std::string dir = TempDir();
        i.cert = dir + "/cert.pem";
        i.key = dir + "/key.pem";
        i.ok = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                     "-subj /CN=secc-wake-test -keyout " + i.key + " -out " + i.cert + " >/dev/null 2>&1") == 0;
        return i;
    }();
    return id;
}

class SessionWake : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char mac[6];
        MacOfAddress("::1", mac);
        MatchMac(mac);
    }
    void TearDown() override {
        if (m_ssl != nullptr) SSL_free(m_ssl);
        if (m_clientCtx != nullptr) SSL_CTX_free(m_clientCtx);
        if (m_serverCtx != nullptr) SSL_CTX_free(m_serverCtx);
        if (m_client >= 0) close(m_client);
        // The closed connection ends the session on its own (a turn that finds it gone).
        if (m_session != nullptr) {
            station::MonoDeadline deadline;
            deadline.Start(kAnswerWaitMs);
            while (!m_session->ThreadEnded() && !deadline.Expired()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_TRUE(m_session->ThreadEnded()) << "the session did not see its connection close";
            m_session->TerminateObserveThread();
            delete m_session;
        }
        EXPECT_EQ(TestGun()->RegisteredSession(), nullptr);
    }

    // A registered session on `connection`, started with a turn interval of `intervalUs`.
    void Start(TCP_Client* connection, int intervalUs) {
        m_session = new CountingSession(connection);
        m_session->SetStateFactory(&kEchoStates);
        m_session->BindEVSEEntity(TestGun());
        ASSERT_TRUE(m_session->Initialize());
        ASSERT_NE(TestGun()->RegisterSession(m_session), nullptr);
        ASSERT_TRUE(m_session->CreateObserveThread(intervalUs));
    }
    // A TCP session; the vehicle's end in m_client.
    void StartTcp(int intervalUs) {
        int server = -1;
        ASSERT_TRUE(LoopbackPair(&m_client, &server));
        Start(new TCP_Client(server), intervalUs);
    }
    // A TLS session: the station's handshake against an OpenSSL client on the vehicle's end.
    void StartTls(int intervalUs) {
        if (!TlsIdentity().ok) GTEST_SKIP() << "no openssl command";
        int server = -1;
        ASSERT_TRUE(LoopbackPair(&m_client, &server));
        m_serverCtx = SSL_CTX_new(TLS_server_method());
        ASSERT_NE(m_serverCtx, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate_file(m_serverCtx, TlsIdentity().cert.c_str(), SSL_FILETYPE_PEM), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(m_serverCtx, TlsIdentity().key.c_str(), SSL_FILETYPE_PEM), 1);
        m_clientCtx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(m_clientCtx, nullptr);
        m_ssl = SSL_new(m_clientCtx);
        SSL_set_fd(m_ssl, m_client);
        // A blocking client whose reads give up after the answer wait.
        timeval limit{kAnswerWaitMs / 1000, 0};
        ASSERT_EQ(setsockopt(m_client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
        std::atomic<int> connected{0};
        std::thread vehicle([&] { connected = SSL_connect(m_ssl); });
        auto* connection = new TLS_Client(server);
        const int up = connection->SslInit(m_serverCtx, kAnswerWaitMs);
        vehicle.join();
        if (up != 1) delete connection;
        ASSERT_EQ(up, 1);
        ASSERT_EQ(connected.load(), 1);
        Start(connection, intervalUs);
    }

    void Send(const Bytes& b) {
        if (m_ssl != nullptr) {
            ASSERT_EQ(SSL_write(m_ssl, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
        } else {
            ASSERT_TRUE(WriteAll(m_client, b.data(), b.size()));
        }
    }
    // Exactly n bytes of the station's answers as hex, or "none" after the answer wait.
    std::string Answer(size_t n) {
        Bytes b(n);
        if (m_ssl == nullptr) {
            return ReadExactly(m_client, b.data(), n, kAnswerWaitMs) ? ToHex(b.data(), n) : "none";
        }
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(m_ssl, b.data() + got, static_cast<int>(n - got));
            if (r <= 0) return "none";
            got += static_cast<size_t>(r);
        }
        return ToHex(b.data(), n);
    }
    // The handshake with an ISO 15118-2 offer; its 12-byte answer's header.
    std::string Handshake() {
        Send(Packet(EncodeOffers({{kIsoNs, 2, 0, 10, 1}})));
        return Answer(12).substr(0, 16);
    }

    CountingSession* m_session = nullptr;
    int m_client = -1;
    SSL_CTX* m_serverCtx = nullptr;
    SSL_CTX* m_clientCtx = nullptr;
    SSL* m_ssl = nullptr;
};

TEST_F(SessionWake, TcpRequestsAreAnsweredAsTheyArrive) {
    StartTcp(kLongIntervalUs);
    EXPECT_EQ(Handshake(), "01fe800100000004");
    // The session now pauses for a minute: a request wakes it.
    Send(Packet({'A'}));
    EXPECT_EQ(Answer(10), EchoAnswer('A'));
    // Two requests in one write: the second is answered without waiting for new bytes.
    Bytes two = Packet({'B'});
    const Bytes c = Packet({'C'});
    two.insert(two.end(), c.begin(), c.end());
    Send(two);
    EXPECT_EQ(Answer(10), EchoAnswer('B'));
    EXPECT_EQ(Answer(10), EchoAnswer('C'));
}

TEST_F(SessionWake, TlsRequestsAreAnsweredAsTheyArriveAlsoFromBytesTheTlsLayerHolds) {
    StartTls(kLongIntervalUs);
    if (IsSkipped()) return;
    EXPECT_EQ(Handshake(), "01fe800100000004");
    Send(Packet({'A'}));
    EXPECT_EQ(Answer(10), EchoAnswer('A'));
    // One TLS record with a request larger than one read of the session: the first read leaves
    // the rest decrypted inside the TLS layer, where the socket does not show it, and a small
    // request behind it in the same record.
    Bytes record = Packet(Bytes(6000, 'L'));
    const Bytes tail = Packet({'T'});
    record.insert(record.end(), tail.begin(), tail.end());
    Send(record);
    EXPECT_EQ(Answer(10), EchoAnswer('L'));
    EXPECT_EQ(Answer(10), EchoAnswer('T'));
}

TEST_F(SessionWake, InputTheSessionCannotUseDoesNotMakeItSpin) {
    constexpr int kIntervalMs = 50;
    StartTls(kIntervalMs * 1000);
    if (IsSkipped()) return;
    EXPECT_EQ(Handshake(), "01fe800100000004");
    // Bytes that are no TLS record: the TLS layer refuses them and the socket stays readable.
    const Bytes garbage(64 * 1024, 0x47);
    ASSERT_TRUE(WriteAll(m_client, garbage.data(), garbage.size()));
    const int before = m_session->m_turns.load();
    const int64_t start = station::MonoClock::MonoNowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * kIntervalMs));
    const int64_t elapsed = station::MonoClock::MonoNowMs() - start;
    const int turns = m_session->m_turns.load() - before;
    // At most one early turn per interval besides the regular one (a slow machine runs fewer).
    EXPECT_LE(turns, 2 * (elapsed / kIntervalMs + 2)) << turns << " turns in " << elapsed << " ms";
    EXPECT_FALSE(m_session->ThreadEnded());
}

}  // namespace
