// TCP server and RegisterClient on ::1: one session per gun, only the matched vehicle, and a
// real handshake through the accepted session's own thread; network_init with fixed ports.
#include "../../common/test_paths.h"
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "config/config.h"
#include "ipv6/ipv6.h"
#include "secc_main.h"
#include "station_path.h"
#include "ipv6/sdp.h"
#include "session/session_manage.h"
#include "station_states.h"
#include "transport_test_util.h"

namespace {

void WaitNoSession() {
    for (int i = 0; i < 300 && TestGun()->RegisteredSession() != nullptr; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(TcpServer, OneSessionPerGunAndOnlyTheMatchedVehicle) {
    EnterPrivateNetns();
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    SeccSession::SetDefaultStateFactory(&StationStates());  // the sessions run the station's states
    TCP_Server server;
    server.SetLinks(StationLinks());
    server.SetPort(0);
    ASSERT_TRUE(server.Initialize());

    // The matched vehicle gets a session that answers the handshake in its own thread.
    const int first = Connect6("::1", server.m_port);
    ASSERT_GE(first, 0);
    const Bytes offer = Hex("01fe800100000022"
                            "8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040");
    ASSERT_TRUE(WriteAll(first, offer.data(), offer.size()));
    uint8_t answer[12];
    ASSERT_TRUE(ReadExactly(first, answer, sizeof(answer), 3000));
    EXPECT_EQ(ToHex(answer, sizeof(answer)), "01fe80010000000480400040");
    EXPECT_NE(TestGun()->RegisteredSession(), nullptr);

    // A second connection while the gun has its session is closed at once.
    const int second = Connect6("::1", server.m_port);
    ASSERT_GE(second, 0);
    EXPECT_TRUE(PeerClosed(second, 3000));
    close(second);

    // The vehicle leaves; the session ends and unregisters.
    close(first);
    WaitNoSession();
    EXPECT_EQ(TestGun()->RegisteredSession(), nullptr);

    // A host whose MAC SLAC did not match is closed at once.
    const unsigned char other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    MatchMac(other);
    const int foreign = Connect6("::1", server.m_port);
    ASSERT_GE(foreign, 0);
    EXPECT_TRUE(PeerClosed(foreign, 3000));
    close(foreign);
    EXPECT_EQ(TestGun()->RegisteredSession(), nullptr);

    g_sessionManage.SetRecycleDelayMs(1);
    g_sessionManage.RecycleResources();
}

// The server serves only through what it was handed: the gun lookup finds the matched vehicle's
// gun, and the client sink gets the connection with that gun. Without a sink, or without a lookup,
// the connection is closed at once.
TEST(TcpServer, HandsTheMatchedConnectionToItsClientSink) {
    EnterPrivateNetns();
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    struct Sink : ClientSink {
        int OpenSession(TCP_Client* client, EvseInterface* evse) override {
            gun = evse;
            ++calls;
            delete client;  // closes the connection
            return 0;
        }
        std::atomic<EvseInterface*> gun{nullptr};
        std::atomic<int> calls{0};
    };
    struct Case {
        const char* name;
        bool lookup;
        bool sink;
    };
    const Case cases[] = {{"lookup and sink", true, true},
                          {"no sink", true, false},
                          {"no lookup", false, true}};
    for (const Case& c : cases) {
        Sink sink;
        TransportLinks links;
        if (c.lookup) links.guns = &StationGuns();
        if (c.sink) links.clients = &sink;
        TCP_Server server;
        server.SetLinks(links);
        server.SetPort(0);
        ASSERT_TRUE(server.Initialize()) << c.name;
        const int fd = Connect6("::1", server.m_port);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_TRUE(PeerClosed(fd, 3000)) << c.name;
        close(fd);
        server.TerminateObserveThread();
        EXPECT_EQ(sink.calls.load(), c.lookup && c.sink ? 1 : 0) << c.name;
        EXPECT_EQ(sink.gun.load(), c.lookup && c.sink ? TestGun() : nullptr) << c.name;
        EXPECT_EQ(TestGun()->RegisteredSession(), nullptr) << c.name;
    }
}

TEST(NetworkInit, StartsAllThreeServersWithTheConfiguredIdentity) {
    if (!EnterPrivateNetns()) GTEST_SKIP() << "needs root for a namespace of its own (fixed ports)";
    // The sample configuration names the identity below /ubi/conf/secc/cert: a throw-away one
    // below the station root.
    const std::string dir = StationRoot() + "/ubi/conf/secc/cert";
    ASSERT_EQ(Shell("mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                    "ec_paramgen_curve:prime256v1 -nodes -subj /CN=secc-test -days 2 -keyout " +
                    dir + "/secc_key.pem -out " + dir + "/secc_cert.pem >/dev/null 2>&1 && cp " +
                    dir + "/secc_cert.pem " + dir + "/cpo_chain.pem"),
              0);
    const char* source = getenv("STATION_SOURCE_DIR");
    SeccConfigs configs(
        (std::string(source ? source : STATION_TEST_SOURCE_DIR) + "/config/secc.ini").c_str());
    ASSERT_TRUE(configs.LoadConfig());
    g_sessionManage.SetConfigs(&configs);
    EXPECT_EQ(network_init("lo", StationLinks(), configs), 0);
    // A second start replaces the servers (the ports are free again for them).
    EXPECT_EQ(network_init("lo", StationLinks(), configs), 0);
    unsigned char mac[6];
    MacOfAddress("::1", mac);
    MatchMac(mac);
    int status = -1;
    const std::string out = ShellOutput(
        "timeout 10 openssl s_client -connect [::1]:50002 -tls1_2 </dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    const int plain = Connect6("::1", kTcpPort);
    EXPECT_GE(plain, 0);
    if (plain >= 0) close(plain);
    WaitNoSession();
    network_destroy();
    g_sessionManage.SetConfigs(nullptr);
    EXPECT_EQ(p_tls_server, nullptr);
}

}  // namespace
