// TCP server and RegisterClient on ::1: one session per gun, only the matched vehicle, and a
// real handshake through the accepted session's own thread; network_init with fixed ports, reached
// from a host behind another interface over IPv6 and IPv4.
#include "../../common/test_paths.h"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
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

// The sample configuration names the identity below /ubi/conf/secc/cert: a throw-away one below
// the station root. True when it was made.
bool MakeSampleIdentity() {
    const std::string dir = StationRoot() + "/ubi/conf/secc/cert";
    return Shell("mkdir -p " + dir + " && openssl req -x509 -newkey ec -pkeyopt "
                 "ec_paramgen_curve:prime256v1 -nodes -subj /CN=secc-test -days 2 -keyout " +
                 dir + "/secc_key.pem -out " + dir + "/secc_cert.pem >/dev/null 2>&1 && cp " +
                 dir + "/secc_cert.pem " + dir + "/cpo_chain.pem") == 0;
}

std::string SampleConfig() {
    const char* source = getenv("STATION_SOURCE_DIR");
    return std::string(source ? source : STATION_TEST_SOURCE_DIR) + "/config/secc.ini";
}

TEST(NetworkInit, StartsAllThreeServersWithTheConfiguredIdentity) {
    if (!EnterPrivateNetns()) GTEST_SKIP() << "needs root for a namespace of its own (fixed ports)";
    ASSERT_TRUE(MakeSampleIdentity());
    SeccConfigs configs(SampleConfig().c_str());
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

// A TCP connection to [address]:port, IPv6 or IPv4; -1 on failure.
int ConnectTo(const char* address, int port) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address, std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    return fd;
}

// True when the peer closes within timeoutMs without having sent a single byte.
bool ClosedWithoutAByte(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t b[64];
    const ssize_t r = recv(fd, b, sizeof(b), 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// The V2G servers are bound to the unspecified address: a host behind another interface than the
// power-line one reaches 50001 and 50002 over IPv6 and over IPv4. It is judged by its source
// address alone: one that does not carry the MAC that SLAC matched is closed at once, before any
// byte, and gets no session; one that carries it is served whatever interface it came in on.
TEST(NetworkInit, EveryAddressIsOpenAndOnlyTheMatchedAddressGetsASession) {
    if (!EnterPrivateNetns()) GTEST_SKIP() << "needs root for a namespace of its own (fixed ports)";
    if (Shell("sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0") != 0 ||
        Shell("ip link add lan0 type veth peer name host0") != 0) {
        GTEST_SKIP() << "no veth support";
    }
    // The other host, in a namespace of its own at the far end of lan0.
    VehicleThread host;
    ASSERT_TRUE(host.Ok());
    ASSERT_EQ(Shell("ip link set host0 netns " + std::to_string(host.Tid())), 0);
    bool hostUp = false;
    host.Run([&] {
        hostUp = Shell("ip link set host0 up && ip addr add 2001:db8::2/64 dev host0 nodad && "
                       "ip addr add 192.0.2.2/24 dev host0") == 0;
    });
    ASSERT_TRUE(hostUp);
    ASSERT_EQ(Shell("ip link set lan0 up && ip addr add 2001:db8::1/64 dev lan0 nodad && "
                    "ip addr add 192.0.2.1/24 dev lan0"),
              0);

    ASSERT_TRUE(MakeSampleIdentity());
    SeccConfigs configs(SampleConfig().c_str());
    ASSERT_TRUE(configs.LoadConfig());
    g_sessionManage.SetConfigs(&configs);
    SeccSession::SetDefaultStateFactory(&StationStates());
    ASSERT_EQ(network_init("lo", StationLinks(), configs), 0);  // the power-line interface: lo here

    // SLAC matched a vehicle on the power line, not the host.
    const unsigned char vehicle[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    MatchMac(vehicle);
    const Bytes offer = Hex("01fe800100000022"
                            "8000dbab9371d3234b71d1b981899189d191818991d26b9b3a232b30020000040040");
    struct Case {
        const char* address;
        int port;
    };
    const Case cases[] = {{"2001:db8::1", kTcpPort}, {"192.0.2.1", kTcpPort},
                          {"2001:db8::1", kTlsPort}, {"192.0.2.1", kTlsPort}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.address) + " port " + std::to_string(c.port);
        int fd = -1;
        bool closed = false;
        host.Run([&] {
            fd = ConnectTo(c.address, c.port);
            if (fd < 0) return;
            // The request of a vehicle, which a session would answer.
            WriteAll(fd, offer.data(), offer.size());
            closed = ClosedWithoutAByte(fd, 10000);
            close(fd);
        });
        EXPECT_GE(fd, 0) << what << ": not open on every address";
        EXPECT_TRUE(closed) << what << ": not closed at once";
        EXPECT_EQ(TestGun()->RegisteredSession(), nullptr) << what;
    }

    // Once SLAC has matched the MAC that the host's IPv6 address carries, that host is served.
    unsigned char hostMac[6];
    MacOfAddress("2001:db8::2", hostMac);
    MatchMac(hostMac);
    std::string answer;
    host.Run([&] {
        const int fd = ConnectTo("2001:db8::1", kTcpPort);
        if (fd < 0) return;
        uint8_t reply[12];
        if (WriteAll(fd, offer.data(), offer.size()) && ReadExactly(fd, reply, sizeof(reply), 10000)) {
            answer = ToHex(reply, sizeof(reply));
        }
        close(fd);
    });
    EXPECT_EQ(answer, "01fe80010000000480400040");
    WaitNoSession();
    EXPECT_EQ(TestGun()->RegisteredSession(), nullptr);
    network_destroy();
    g_sessionManage.SetRecycleDelayMs(1);
    g_sessionManage.RecycleResources();
    g_sessionManage.SetConfigs(nullptr);
}

}  // namespace
