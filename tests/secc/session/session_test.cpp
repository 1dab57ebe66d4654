// The session's turn on a real loopback connection, driven turn by turn on a manual clock: the
// handshake, split and merged packets, header and payload-type errors, sequence time-outs, state
// changes, pause and resume through the adapter and the session manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "ipv6/ipv6.h"
#include "session/session_manage.h"
#include "state/SeccState.h"
#include "state/StateFactory.h"
#include "echo_states.h"
#include "transport_test_util.h"

namespace {

const char* kIsoNs = "urn:iso:15118:2:2013:MsgDef";

// A request state of the tests. Payload commands (first byte):
//   'A' answer and stay          'N' n  answer, next state n
//   'C' n  hand the packet to state n (which answers it)
//   'Z' hand over with no next state        'P' answer and pause
//   'T' answer and end after 1.5 s          'S' id[8]  SessionSetup with that old session ID
// Every answer is the state's number followed by the command byte.
class EchoState : public SeccState {
public:
    using SeccState::SeccState;
    int Respond(V2GTP_HEAD_T* request) override {
        const uint8_t* p = request->payload;
        const uint8_t cmd = p[0];
        switch (cmd) {
            case 'N': m_emNextState = static_cast<EM_SECC_STATE_T>(p[1]); break;
            case 'C':
                if (m_selfState != p[1]) {
                    m_emNextState = static_cast<EM_SECC_STATE_T>(p[1]);
                    return ERR_V2G_STATE_CHANGE;
                }
                break;
            case 'Z': m_emNextState = EM_SECC_STATE_UNKNOWN; return ERR_V2G_STATE_CHANGE;
            default: break;
        }
        const uint8_t answer[2] = {static_cast<uint8_t>(m_selfState), cmd};
        SendRawExiPDU(answer, sizeof(answer));
        if (cmd == 'P') return ERR_V2G_SESSION_PAUSE;
        if (cmd == 'T') return ERR_V2G_SESSION_TERMINATE;
        if (cmd == 'S' && m_pEVSE->EventSession(p + 1) == kResponseCodeType_OK_OldSessionJoined) {
            return ERR_V2G_SESSION_HANDED_OVER;
        }
        if (cmd == 'S') m_emNextState = EM_SECC_STATE_SERVICE_DISCOVERY;
        return 0;
    }
};

// The station's handshake, then echo states in place of the request states.
const EchoStates<EchoState> kEchoStates;

class SessionTurn : public ::testing::Test {
protected:
    void SetUp() override {
        unsigned char mac[6];
        MacOfAddress("::1", mac);
        MatchMac(mac);
        m_session = Open(&m_client);
        ASSERT_NE(m_session, nullptr);
    }
    void TearDown() override {
        delete m_session;
        if (m_client >= 0) close(m_client);
        ASSERT_EQ(TestGun()->RegisteredSession(), nullptr);
    }

    // A registered session on a fresh loopback connection (not yet turned).
    SeccSession* Open(int* client) {
        int server = -1;
        if (!LoopbackPair(client, &server)) return nullptr;
        auto* s = new SeccSession(new TCP_Client(server));
        s->SetClock(m_clock);
        s->SetStateFactory(&kEchoStates);
        s->BindEVSEEntity(TestGun());
        if (!s->Initialize() || TestGun()->RegisterSession(s) == nullptr) {
            delete s;
            return nullptr;
        }
        return s;
    }
    void Send(int fd, const Bytes& b) { ASSERT_TRUE(WriteAll(fd, b.data(), b.size())); }
    // Turns until the session answers or ends (at most `turns`); the last result.
    int Turn(SeccSession* s, int turns = 50) {
        int r = 0;
        for (int i = 0; i < turns; ++i) {
            r = s->TskProc();
            if (r != 0) return r;
            pollfd p{m_pollFd, POLLIN, 0};
            if (m_pollFd >= 0 && poll(&p, 1, 2) > 0) return r;
        }
        return r;
    }
    // Turns as Turn does; then, while the session's ending waits for a deadline on its clock, the
    // clock moves past the deadline and the session turns again: the last result.
    int TurnToEnd(SeccSession* s, int turns = 50) {
        int r = Turn(s, turns);
        while (r == 0 && s->EndingPending()) {
            m_clock.AdvanceMs(SeccSession::kTerminateDelayMs);
            r = s->TskProc();
        }
        return r;
    }
    // Reads one answer packet of the echo states: "state, command".
    std::string Answer(int fd) {
        uint8_t b[10];
        if (!ReadExactly(fd, b, sizeof(b), 2000)) return "none";
        return ToHex(b, sizeof(b));
    }
    static std::string Echo(int state, char cmd) {
        const uint8_t p[2] = {static_cast<uint8_t>(state), static_cast<uint8_t>(cmd)};
        return "01fe800100000002" + ToHex(p, 2);
    }
    // The handshake with an ISO 15118-2 offer, answered, the session then in SessionSetup.
    void Handshake(SeccSession* s, int fd) {
        m_pollFd = fd;
        Send(fd, Packet(EncodeOffers({{kIsoNs, 2, 0, 10, 1}})));
        EXPECT_EQ(Turn(s), 0);
        uint8_t b[12];
        ASSERT_TRUE(ReadExactly(fd, b, sizeof(b), 2000));
        EXPECT_EQ(ToHex(b, 8), "01fe800100000004");
        EXPECT_EQ(s->GetState(), EM_SECC_STATE_SESSION_SETUP);
    }

    station::ManualClock m_clock{1000};
    SeccSession* m_session = nullptr;
    int m_client = -1;
    int m_pollFd = -1;
};

TEST_F(SessionTurn, SplitAndMergedPacketsAreAnsweredInOrder) {
    Handshake(m_session, m_client);
    // One request in three pieces, with turns in between: answered once it is whole.
    const Bytes a = Packet({'N', 3});
    Send(m_client, Bytes(a.begin(), a.begin() + 3));
    EXPECT_EQ(m_session->TskProc(), 0);
    Send(m_client, Bytes(a.begin() + 3, a.begin() + 9));
    EXPECT_EQ(m_session->TskProc(), 0);
    Send(m_client, Bytes(a.begin() + 9, a.end()));
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(2, 'N'));
    EXPECT_EQ(m_session->GetState(), EM_SECC_STATE_SERVICE_DISCOVERY);
    // Two requests in one write: one answer per turn, the second without new data.
    Bytes two = Packet({'A'});
    const Bytes b = Packet({'N', 4});
    two.insert(two.end(), b.begin(), b.end());
    Send(m_client, two);
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(3, 'A'));
    EXPECT_EQ(m_session->TskProc(), 0);
    EXPECT_EQ(Answer(m_client), Echo(3, 'N'));
    EXPECT_EQ(m_session->GetState(), EM_SECC_STATE_SERVICE_DETAIL);
    // A request larger than one read (a certificate chain) arrives whole.
    Bytes big(6000, 'A');
    Send(m_client, Packet(big));
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(4, 'A'));
}

TEST_F(SessionTurn, HeaderAndPayloadTypeErrors) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool afterSetup;  // false: while SessionSetup is current (ignored there)
        int result;
    };
    const Case cases[] = {
        {"SDP type in SessionSetup", Packet({0, 0}, 0x9000), false, 0},
        {"bad version in SessionSetup", Hex("02fe800100000002 0000"), false, 0},
        {"SDP type later", Packet({0, 0}, 0x9000), true, ERR_V2G_PAYLOAD_TYPE},
        {"bad version later", Hex("02fe800100000002 0000"), true, ERR_V2G_V2GTP_VERSION},
        {"oversized length later", Hex("01fe800100100000 0000"), true, ERR_V2G_V2GTP_LENGTH},
    };
    delete m_session;  // one session per gun: each case opens its own
    m_session = nullptr;
    for (const Case& c : cases) {
        int client = -1;
        SeccSession* s = Open(&client);
        ASSERT_NE(s, nullptr) << c.name;
        Handshake(s, client);
        if (c.afterSetup) {
            Send(client, Packet({'N', 3}));
            EXPECT_EQ(Turn(s), 0) << c.name;
            EXPECT_EQ(Answer(client), Echo(2, 'N')) << c.name;
        }
        m_pollFd = -1;
        Send(client, c.bytes);
        EXPECT_EQ(TurnToEnd(s, 20), c.result) << c.name;
        if (c.result == 0) {
            // Ignored: the session goes on and answers the next request.
            m_pollFd = client;
            Send(client, Packet({'A'}));
            EXPECT_EQ(Turn(s), 0) << c.name;
            EXPECT_EQ(Answer(client), Echo(2, 'A')) << c.name;
            s->m_emSessionStatus = EM_SESSION_TERMINATED;
        } else {
            EXPECT_EQ(s->m_nErrCode, c.result) << c.name;
            EXPECT_TRUE(PeerClosed(client, 1000)) << c.name;
        }
        delete s;
        close(client);
        ASSERT_EQ(TestGun()->RegisteredSession(), nullptr) << c.name;
    }
}

TEST_F(SessionTurn, SequenceTimeOuts) {
    // The handshake request is awaited for 60 s.
    m_clock.AdvanceMs(59000);
    EXPECT_EQ(m_session->TskProc(), 0);
    Handshake(m_session, m_client);
    // SessionSetupReq must follow the handshake answer within 18 s.
    m_clock.AdvanceMs(17000);
    EXPECT_EQ(m_session->TskProc(), 0);
    m_clock.AdvanceMs(2000);
    EXPECT_EQ(TurnToEnd(m_session, 1), ERR_V2G_SEQUENCE_TIMEOUT);
    EXPECT_TRUE(PeerClosed(m_client, 1000));
}

TEST_F(SessionTurn, HandshakeRequestOverdueAfterSixtySeconds) {
    m_clock.AdvanceMs(60001);
    EXPECT_EQ(TurnToEnd(m_session, 1), ERR_V2G_SEQUENCE_TIMEOUT);
}

TEST_F(SessionTurn, StateChangesAndEndings) {
    Handshake(m_session, m_client);
    // The packet goes on to the state it belongs to, which answers it: one answer.
    Send(m_client, Packet({'C', 5}));
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(5, 'C'));
    EXPECT_EQ(m_session->GetState(), EM_SECC_STATE_PAYMENT_SERVICE_SELECTION);
    // A next state outside the table is logged and the current state stays.
    Send(m_client, Packet({'N', 19}));
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(5, 'N'));
    EXPECT_EQ(m_session->GetState(), EM_SECC_STATE_PAYMENT_SERVICE_SELECTION);
    // Handing over to no state ends the session with -1001.
    Send(m_client, Packet({'Z'}));
    EXPECT_EQ(TurnToEnd(m_session), ERR_V2G_STATE_CHANGE);
    EXPECT_EQ(m_session->m_emSessionStatus.load(), EM_SESSION_TERMINATED);
    EXPECT_TRUE(PeerClosed(m_client, 1000));
}

TEST_F(SessionTurn, TerminateLetsTheLastAnswerLeaveFirst) {
    Handshake(m_session, m_client);
    Send(m_client, Packet({'T'}));
    EXPECT_EQ(Turn(m_session), 0);
    EXPECT_EQ(Answer(m_client), Echo(2, 'T'));
    // The ending waits 1.5 s on the session's clock, then the close another 100 ms: until both
    // have passed, a turn neither closes the connection nor ends the session.
    struct Step {
        int64_t advanceMs;
        int result;
    } steps[] = {
        {SeccSession::kTerminateDelayMs - 1, 0},
        {1, 0},  // the forced stop; the close waits
        {SeccSession::kEndingDelayMs - 1, 0},
        {1, ERR_V2G_SESSION_TERMINATE},
    };
    for (const Step& step : steps) {
        m_clock.AdvanceMs(step.advanceMs);
        EXPECT_EQ(m_session->TskProc(), step.result);
        if (step.result != 0) break;
        pollfd p{m_client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "closed " << step.advanceMs << " ms early";
    }
    EXPECT_TRUE(PeerClosed(m_client, 1000));
}

TEST_F(SessionTurn, PausedSessionIsResumedOnANewConnection) {
    g_sessionManage.AddNewSession(m_session);
    SeccSession* paused = m_session;
    m_session = nullptr;  // owned by the manager from here on
    Handshake(paused, m_client);
    Send(m_client, Packet({'P'}));
    EXPECT_EQ(TurnToEnd(paused), ERR_V2G_SESSION_PAUSE);
    EXPECT_EQ(Answer(m_client), Echo(2, 'P'));
    EXPECT_TRUE(PeerClosed(m_client, 1000));
    EXPECT_EQ(paused->m_emSessionStatus.load(), EM_SESSION_PAUSED);
    g_sessionManage.RecycleResources();  // a paused session is kept
    unsigned char oldId[8];
    std::memcpy(oldId, paused->m_sessionID, 8);

    // The vehicle comes back and presents the old session ID in SessionSetup.
    int client = -1;
    SeccSession* fresh = Open(&client);
    ASSERT_NE(fresh, nullptr);
    Handshake(fresh, client);
    Bytes setup(oldId, oldId + 8);
    setup.insert(setup.begin(), 'S');
    Send(client, Packet(setup));
    EXPECT_EQ(Turn(fresh), ERR_V2G_SESSION_HANDED_OVER);
    EXPECT_EQ(Answer(client), Echo(2, 'S'));
    EXPECT_EQ(TestGun()->RegisteredSession(), paused);
    EXPECT_EQ(paused->m_emSessionStatus.load(), EM_SESSION_RESUMED);
    EXPECT_EQ(std::memcmp(paused->m_sessionID, oldId, 8), 0);

    // The resumed session (its own thread now) answers at ServiceDiscovery on the new connection.
    Send(client, Packet({'A'}));
    EXPECT_EQ(Answer(client), Echo(3, 'A'));
    delete fresh;  // leaves the connection to the resumed session
    Send(client, Packet({'A'}));
    EXPECT_EQ(Answer(client), Echo(3, 'A'));

    close(client);
    for (int i = 0; i < 300 && paused->m_emSessionStatus.load() != EM_SESSION_TERMINATED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(paused->m_nErrCode, ERR_V2G_CONNECTION_LOST);
    EXPECT_TRUE(g_sessionManage.RemoveSession(paused));
}

// A session takes the factory installed when it is made; without one it has no first state and
// does not start.
TEST(SessionStart, TakesTheFactoryInstalledWhenMadeAndNeedsOne) {
    const SeccStateFactory installed = SeccSession::DefaultStateFactory();
    int client[2] = {-1, -1};
    int server[2] = {-1, -1};
    ASSERT_TRUE(LoopbackPair(&client[0], &server[0]));
    ASSERT_TRUE(LoopbackPair(&client[1], &server[1]));
    SeccSession::SetDefaultStateFactory(nullptr);
    SeccSession without(new TCP_Client(server[0]));
    SeccSession::SetDefaultStateFactory(&kEchoStates);
    SeccSession with(new TCP_Client(server[1]));
    SeccSession::SetDefaultStateFactory(installed);

    EXPECT_FALSE(without.Initialize());
    EXPECT_EQ(without.CurrentState(), nullptr);
    ASSERT_TRUE(with.Initialize());
    ASSERT_NE(with.CurrentState(), nullptr);
    EXPECT_EQ(with.GetState(), EM_SECC_STATE_SUPPORTED_APP_PROTOCOL);
    for (int fd : client) close(fd);
}

}  // namespace
