// IPv6 socket base and the plain TCP connection of a session.
#include "ipv6/ipv6.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "JxUtils.h"
#include "debug_log.h"

namespace {
constexpr int kTcpStateEstablished = 1;  // TCP_ESTABLISHED of the kernel's tcp_info record
}  // namespace

// ---- IPv6 ---------------------------------------------------------------------------------------

IPv6::~IPv6() {
    // Runs after the destructors of the derived classes, so the descriptor is still open while
    // they do their own clean-up.
    CloseSocket();
}

void IPv6::CloseSocket() {
    // 0 is a valid descriptor (a process started with standard input closed): only -1 means none.
    if (m_sock >= 0) {
        close(m_sock);
        // Forgetting the number makes a second call harmless, such as Disconnect() followed by the
        // destructor. Otherwise close() could hit an unrelated descriptor that has since been
        // given the same number.
        m_sock = -1;
    }
}

void IPv6::Disconnect() {
    DBG_OUT(DBG_DEBUG, "Disconnect  %d. \n", m_sock);
    CloseSocket();
}

bool IPv6::GetLocalIP(unsigned char* ip16) {
    if (ip16 == nullptr || m_dev_name.empty()) return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // getifaddrs lists an interface once per address, and ifa_addr can be null. The family
        // must be checked before the cast to sockaddr_in6 below.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET6) continue;
        if (it->ifa_name == nullptr || m_dev_name != it->ifa_name) continue;
        const auto* addr = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        std::memcpy(ip16, &addr->sin6_addr, 16);
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &addr->sin6_addr, text, sizeof(text));
        DBG_OUT(DBG_DEBUG, "IPV6 ADDR:%s %s\n", it->ifa_name, text);
        if (it->ifa_netmask != nullptr) {
            const auto* mask = reinterpret_cast<const sockaddr_in6*>(it->ifa_netmask);
            inet_ntop(AF_INET6, &mask->sin6_addr, text, sizeof(text));
            DBG_OUT(DBG_DEBUG, "IPV6 MASK:%s %s\n", it->ifa_name, text);
        }
        found = true;
        // Leaves the loop instead of returning, so that the list is freed on this path too.
        break;
    }
    freeifaddrs(list);
    return found;
}

// ---- TCP_Client ---------------------------------------------------------------------------------

TCP_Client::TCP_Client(int descriptor) {
    // The object takes over the descriptor: the IPv6 destructor closes it, so the caller must not.
    m_sock = descriptor;
}

TCP_Client::~TCP_Client() {
    DBG_OUT(DBG_DEBUG, "Destory TCP_Client.\n");
}

// Asks the kernel instead of keeping a flag, so a change shows without any read or write. Once the
// peer has closed its side, the state is CLOSE_WAIT and no longer counts as connected.
int TCP_Client::ConnectState() const {
    if (m_sock < 0) return -1;
    tcp_info info{};
    socklen_t len = sizeof(info);
    if (getsockopt(m_sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return info.tcpi_state;
}

int TCP_Client::TskProc() {
    const int state = ConnectState();
    if (state == kTcpStateEstablished) return 0;
    DBG_OUT(DBG_INFO, "Disconnect... connect state %d. \n", state);
    return -1;
}

bool TCP_Client::IsConnected() {
    return ConnectState() == kTcpStateEstablished;
}

int TCP_Client::WaitReadable(int timeoutMs) const {
    pollfd p{};
    p.fd = m_sock;
    p.events = POLLIN;
    const int r = poll(&p, 1, timeoutMs);
    // A signal that interrupts the wait counts as "not ready", so it is not mistaken for a broken
    // connection.
    if (r < 0) return errno == EINTR ? 0 : -1;
    // poll also returns a positive count for a hang-up or socket error, which the following read
    // then collects. A negative descriptor is ignored by poll and gives 0.
    return r;
}

// There is a single send and no loop: the result may be -1 or less than `length`, and the caller
// has to deal with the rest. A `length` of 0 or less gives 0, just as a lost connection does.
int TCP_Client::Send(const unsigned char* data, int length) {
    if (TskProc() != 0) return 0;
    DBG_OUT(DBG_DEBUG, "TCP Send %d bytes to evcc.\n", length);
    DBG_HEX(DBG_DEBUG, data, length);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    if (length <= 0) return 0;
    // MSG_NOSIGNAL: a vehicle that closed the connection must not raise SIGPIPE in secc.
    return static_cast<int>(send(m_sock, data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int TCP_Client::Read(unsigned char* buffer, int length) {
    if (TskProc() != 0) return 0;
    // Polling with a zero timeout first keeps read() from blocking the session's thread when no
    // input is waiting. Since 0 can mean no input, end of stream or a lost connection, a caller
    // that must tell them apart needs IsConnected() as well.
    const int ready = WaitReadable(0);
    if (ready <= 0) return ready;
    const int n = static_cast<int>(read(m_sock, buffer, static_cast<size_t>(length)));
    if (n > 0) {
        DBG_OUT(DBG_DEBUG, "TCP recv %d bytes from evcc.\n", n);
        DBG_HEX(DBG_DEBUG, buffer, n);
        DBG_OUT_RAW(DBG_DEBUG, "\n");
    }
    return n;
}

bool TCP_Client::GetPeerIP(unsigned char* ip16) {
    sockaddr_in6 peer{};
    socklen_t len = sizeof(peer);
    // The descriptor is tested first, then the call, then the family, so `ip16` is written only
    // from a real IPv6 address and stays untouched on failure.
    if (m_sock < 0 || getpeername(m_sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin6_family != AF_INET6) {
        DBG_OUT(DBG_ERR, "GetPeerIP error!\n");
        return false;
    }
    std::memcpy(ip16, &peer.sin6_addr, 16);
    return true;
}

bool TCP_Client::GetPeerMAC(unsigned char* mac6) {
    unsigned char ip[16];
    // Without a peer address, `mac6` is left as it was, so the result must be checked before it is
    // used.
    if (!GetPeerIP(ip)) return false;
    ExtractMacFromIPv6(ip, mac6);
    return true;
}
