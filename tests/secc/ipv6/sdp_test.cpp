// SDP responder: the request check as a table, and end to end on a veth pair whose far end (the
// vehicle) lives in a network namespace of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "mono_clock.h"
#include "ipv6/sdp.h"
#include "transport_test_util.h"
#include "secc_main.h"

namespace {

TEST(SdpRequest, JudgedByteByByte) {
    struct Case {
        const char* name;
        const char* hex;
        int port;
        SdpReply::Refusal refusal;
    };
    const Case cases[] = {
        {"TLS over TCP", "01fe900000000002 0000", 50002, SdpReply::kNone},
        {"no security over TCP", "01fe900000000002 1000", 50001, SdpReply::kNone},
        {"unknown security", "01fe900000000002 2000", 0, SdpReply::kSecurity},
        {"UDP transport", "01fe900000000002 0010", 0, SdpReply::kTransport},
        {"one byte too many", "01fe900000000002 000000", 0, SdpReply::kMalformed},
        {"one byte short", "01fe900000000002 00", 0, SdpReply::kMalformed},
        {"response type", "01fe900100000002 0000", 0, SdpReply::kMalformed},
        {"wrong length field", "01fe900000000003 0000", 0, SdpReply::kMalformed},
        {"wrong version", "01ff900000000002 0000", 0, SdpReply::kMalformed},
    };
    for (const Case& c : cases) {
        const Bytes b = Hex(c.hex);
        const SdpReply r = JudgeSdpRequest(b.data(), b.size());
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
    }
}

// True once `ifname` has an IPv6 link-local address (copied into addr).
bool WaitLinkLocal(const char* ifname, in6_addr* addr, int timeoutMs) {
    station::MonoDeadline deadline;
    deadline.Start(timeoutMs);
    while (!deadline.Expired()) {
        ifaddrs* list = nullptr;
        bool found = false;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
                if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
                if (std::strcmp(it->ifa_name, ifname) != 0) continue;
                *addr = reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr;
                found = true;
            }
            freeifaddrs(list);
        }
        if (found) return true;
        usleep(20000);
    }
    return false;
}

class SdpOnVeth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!EnterPrivateNetns()) GTEST_SKIP() << "needs root and network namespaces";
        if (Shell("sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0") != 0 ||
            Shell("ip link add st0 address 02:aa:bb:cc:dd:01 type veth peer name ev0 "
                  "address 02:11:22:33:44:55") != 0) {
            GTEST_SKIP() << "no veth support";
        }
        m_vehicle.reset(new VehicleThread());
        ASSERT_TRUE(m_vehicle->Ok());
        ASSERT_EQ(Shell("ip link set ev0 netns " + std::to_string(m_vehicle->Tid())), 0);
        ASSERT_EQ(Shell("ip link set st0 up"), 0);
        bool vehicleUp = false;
        m_vehicle->Run([&] {
            vehicleUp = Shell("ip link set ev0 up") == 0 && WaitLinkLocal("ev0", &m_vehicleAddr, 3000);
            m_vehicleIndex = if_nametoindex("ev0");
        });
        ASSERT_TRUE(vehicleUp);
        ASSERT_TRUE(WaitLinkLocal("st0", &m_stationAddr, 3000));

        m_server.reset(new UDP_Server());
        m_server->SetLinks(StationLinks());
        m_server->SetPort(kSdpPort);
        m_server->SetDevName("st0");
        ASSERT_TRUE(m_server->Initialize());
        // SLAC matched the vehicle's MAC; high-level communication is on.
        const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        MatchMac(mac);
        TestGun()->EnableHLC(true);
    }
    void TearDown() override {
        m_server.reset();
        m_vehicle.reset();
    }

    // The vehicle sends `request` to ff02::1 port 15118 and returns the answer (empty: none).
    Bytes Ask(const Bytes& request, int waitMs) {
        Bytes answer;
        m_vehicle->Run([&] {
            const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_port = htons(kSdpPort);
            to.sin6_scope_id = m_vehicleIndex;
            inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
            const int hops = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &m_vehicleIndex, sizeof(m_vehicleIndex));
            sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) > 0) {
                uint8_t b[256];
                const ssize_t n = recv(fd, b, sizeof(b), 0);
                if (n > 0) answer.assign(b, b + n);
            }
            close(fd);
        });
        return answer;
    }

    std::unique_ptr<VehicleThread> m_vehicle;
    std::unique_ptr<UDP_Server> m_server;
    in6_addr m_vehicleAddr{};
    in6_addr m_stationAddr{};
    unsigned m_vehicleIndex = 0;
};

TEST_F(SdpOnVeth, AnswersTheMatchedVehicleOnly) {
    const std::string station = ToHex(reinterpret_cast<const uint8_t*>(&m_stationAddr), 16);
    EXPECT_EQ(station.substr(0, 4), "fe80");
    struct Case {
        const char* name;
        const char* request;
        bool hlc;
        bool matched;
        std::string answer;  // hex; empty: no answer
    };
    const Case cases[] = {
        {"TLS requested", "01fe900000000002 0000", true, true,
         "01fe900100000014" + station + "c3520000"},
        {"no security requested", "01fe900000000002 1000", true, true,
         "01fe900100000014" + station + "c3511000"},
        {"unknown security", "01fe900000000002 2000", true, true, ""},
        {"UDP transport", "01fe900000000002 0010", true, true, ""},
        {"eleven bytes", "01fe900000000002 000000", true, true, ""},
        {"HLC disabled", "01fe900000000002 0000", false, true, ""},
        {"another vehicle matched", "01fe900000000002 0000", true, false, ""},
    };
    const unsigned char vehicleMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const unsigned char otherMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x66};
    for (const Case& c : cases) {
        TestGun()->EnableHLC(c.hlc);
        MatchMac(c.matched ? vehicleMac : otherMac);
        const Bytes answer = Ask(Hex(c.request), c.answer.empty() ? 300 : 2000);
        EXPECT_EQ(ToHex(answer.data(), answer.size()), c.answer) << c.name;
    }
}

TEST_F(SdpOnVeth, StopsPromptlyWhileWaitingForADatagram) {
    // The responder waits in its receive; deleting it must not hang.
    m_server.reset();
    SUCCEED();
}

// The responder's pause between two requests waits on its socket: with a pause of a minute, each
// request is still answered within the test's wait, because it wakes the pause.
class LongPauseSdp : public UDP_Server {
public:
    // The thread takes its turns through this object: stopped while it is whole.
    ~LongPauseSdp() override { TerminateObserveThread(); }
    // The loop ends after the turn that the next datagram wakes.
    void StopAfterNextTurn() { m_run_flag = false; }
};

TEST_F(SdpOnVeth, ARequestDuringThePauseIsAnsweredAtOnce) {
    m_server.reset();  // the port is taken by the responder below
    auto* sdp = new LongPauseSdp();
    m_server.reset(sdp);
    sdp->SetPort(kSdpPort);
    sdp->SetDevName("st0");
    sdp->SetLinks(StationLinks());
    ASSERT_TRUE(sdp->Initialize());
    sdp->TerminateObserveThread();
    ASSERT_TRUE(sdp->CreateObserveThread(60 * 1000 * 1000));
    const Bytes request = Hex("01fe900000000002 0000");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(request, 20000).size(), 28u) << "request " << i;
    sdp->StopAfterNextTurn();
    Ask(request, 1);  // wakes the pause (no answer: the loop ends), so the thread can be joined
}

// Polls `done` every 5 ms for up to `ms`.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A responder that counts its turns, to compare them with its thread's wake-ups.
class CountingSdp : public UDP_Server {
public:
    // The thread takes its turns here and counts in the members below: stopped while they exist.
    ~CountingSdp() override { TerminateObserveThread(); }
    int TskProc() override {
        m_tid = static_cast<pid_t>(syscall(SYS_gettid));
        ++m_turns;
        return UDP_Server::TskProc();
    }
    // The thread's voluntary context switches: each wait that blocked, whatever woke it.
    long Waits() const {
        std::ifstream status("/proc/self/task/" + std::to_string(m_tid.load()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
        return -1;
    }
    std::atomic<int> m_turns{0};
    std::atomic<pid_t> m_tid{0};
};

// An idle responder waits once per turn: its pause on the socket also stands for the next
// turn's receive time (no sleep and then a poll), and it still answers.
TEST_F(SdpOnVeth, IdleResponderWakesOncePerTurnAndStillAnswers) {
    m_server.reset();  // the port is taken by the responder below
    auto* sdp = new CountingSdp();
    m_server.reset(sdp);
    sdp->SetPort(kSdpPort);
    sdp->SetDevName("st0");
    sdp->SetLinks(StationLinks());
    ASSERT_TRUE(sdp->Initialize());
    ASSERT_TRUE(WaitFor([&] { return sdp->m_tid.load() != 0; }, 5000));
    const int turns0 = sdp->m_turns.load();
    const long waits0 = sdp->Waits();
    ASSERT_GE(waits0, 0);
    // About two seconds of turns (pause 10 ms, receive time 200 ms).
    ASSERT_TRUE(WaitFor([&] { return sdp->m_turns.load() >= turns0 + 8; }, 30000));
    const int turns = sdp->m_turns.load() - turns0;
    const long waits = sdp->Waits() - waits0;
    EXPECT_LE(waits, turns * 3 / 2 + 2) << turns << " turns";
    EXPECT_EQ(Ask(Hex("01fe900000000002 0000"), 20000).size(), 28u);
}

}  // namespace
