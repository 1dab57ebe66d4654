#include "ipv6/sdp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EVSE/EVSE.h"
#include "JxUtils.h"
#include "debug_log.h"

namespace {
const unsigned char kSdpRequestHeader[8] = {0x01, 0xFE, 0x90, 0x00, 0x00, 0x00, 0x00, 0x02};
// Set by the responder's pause (on its own thread) when the pause ran its whole time and no
// datagram came: it has then waited the receive time of the next turn as well, which does not
// wait a second time. An idle responder wakes once per pause and receive time instead of twice.
thread_local bool t_quietPause = false;
// Header 0x9001 with payload length 20, 16 address bytes, port 0x3B0E, security 0x10, TCP; the
// port and security bytes are always overwritten.
const unsigned char kSdpResponseTemplate[kSdpResponseSize] = {
    0x01, 0xFE, 0x90, 0x01, 0x00, 0x00, 0x00, 0x14, 0, 0, 0, 0, 0, 0,
    0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0x3B, 0x0E, 0x10, 0x00};
}  // namespace

SdpReply JudgeSdpRequest(const unsigned char* data, size_t length) {
    SdpReply reply;
    if (data == nullptr || length != kSdpRequestSize ||
        std::memcmp(data, kSdpRequestHeader, sizeof(kSdpRequestHeader)) != 0) {
        reply.refusal = SdpReply::kMalformed;
        return reply;
    }
    reply.security = data[8];
    if (data[9] != kSdpTransportTcp) {
        reply.refusal = SdpReply::kTransport;
        return reply;
    }
    if (data[8] == kSdpSecurityTls) {
        reply.port = kTlsPort;
    } else if (data[8] == kSdpSecurityNone) {
        reply.port = kTcpPort;
    } else {
        reply.refusal = SdpReply::kSecurity;
        return reply;
    }
    reply.refusal = SdpReply::kNone;
    return reply;
}

void BuildSdpResponse(const unsigned char* address, const SdpReply& reply, unsigned char* out) {
    std::memcpy(out, kSdpResponseTemplate, kSdpResponseSize);
    if (address != nullptr) std::memcpy(out + 8, address, 16);
    out[24] = static_cast<unsigned char>(reply.port >> 8);
    out[25] = static_cast<unsigned char>(reply.port);
    out[26] = reply.security;
    out[27] = kSdpTransportTcp;
}

UDP_Server::~UDP_Server() {
    DBG_OUT(DBG_DEBUG, "Destroy UDP_Server\n");
    // Stop the thread first: it receives on the socket, which must not close (and its number be
    // reused) under it.
    TerminateObserveThread();
    CloseSocket();
}

bool UDP_Server::Initialize() {
    m_sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        DBG_OUT(DBG_ERR, "Create socket errno. errno = %d\n", errno);
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(m_port));
    if (bind(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        DBG_OUT(DBG_ERR, "Bind socket error. errno = %d\n", errno);
        CloseSocket();
        return false;
    }
    ipv6_mreq group{};
    inet_pton(AF_INET6, "ff02::1", &group.ipv6mr_multiaddr);
    group.ipv6mr_interface = 0;
    // All-nodes is joined on every interface anyway; a failed join changes nothing.
    (void)setsockopt(m_sock, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group));
    if (!CreateObserveThread(kServerIntervalUs)) {
        CloseSocket();
        return false;
    }
    return true;
}

void UDP_Server::WaitNextTurn(int interval_us) {
    // A request that arrives in the pause is answered at once. The pause also covers the next
    // turn's receive wait: one wait on the socket in place of a sleep and a poll.
    if (m_sock < 0) {
        t_quietPause = false;
        ThreadBase::WaitNextTurn(interval_us);
        return;
    }
    t_quietPause = PauseUntilReadable(m_sock, interval_us + kSdpReceiveWaitMs * 1000) == 0;
}

int UDP_Server::TskProc() {
    const bool quiet = t_quietPause;
    t_quietPause = false;
    if (m_sock < 0 || quiet) return 0;
    pollfd p{};
    p.fd = m_sock;
    p.events = POLLIN;
    if (poll(&p, 1, kSdpReceiveWaitMs) <= 0) return 0;

    unsigned char buffer[256] = {};
    sockaddr_in6 source{};
    socklen_t sourceLen = sizeof(source);
    const ssize_t n = recvfrom(m_sock, buffer, sizeof(buffer), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &sourceLen);
    if (n <= 0 || source.sin6_family != AF_INET6) return 0;

    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &source.sin6_addr, text, sizeof(text));
    DBG_OUT(DBG_NOTICE, "New datagram from: %s:%d Count %d...\n", text, ntohs(source.sin6_port),
            static_cast<int>(n));
    DBG_HEX(DBG_NOTICE, buffer, static_cast<int>(n));
    DBG_OUT_RAW(DBG_NOTICE, "\n");

    unsigned char mac[6];
    ExtractMacFromIPv6(reinterpret_cast<const unsigned char*>(&source.sin6_addr), mac);
    EvseInterface* evse = LookupEVSE(mac);
    if (evse == nullptr) return 0;
    if (!evse->m_bHLCEnabled.load() || !evse->IsMatchedMac(mac)) {
        DBG_OUT(DBG_WARNIG, "Refuse the request from: %s. HLC enable: %s. IP Match %s\n", text,
                evse->m_bHLCEnabled.load() ? "true" : "false",
                evse->IsMatchedMac(mac) ? "true" : "false");
        return 0;
    }

    const SdpReply reply = JudgeSdpRequest(buffer, static_cast<size_t>(n));
    switch (reply.refusal) {
        case SdpReply::kMalformed: return 0;
        case SdpReply::kTransport:
            DBG_OUT(DBG_CRIT, "Invalid protocol type %d\n", buffer[9]);
            return 0;
        case SdpReply::kSecurity:
            DBG_OUT(DBG_CRIT, "Invalid protocol secured type %d\n", buffer[8]);
            return 0;
        case SdpReply::kNone: break;
    }
    evse->EventSDPRequest(kSdpPort, reply.security, kSdpTransportTcp);

    unsigned char address[16] = {};
    GetLocalIP(address);
    unsigned char answer[kSdpResponseSize];
    BuildSdpResponse(address, reply, answer);
    DBG_OUT(DBG_DEBUG, "Send datagram: Count %d...\n", kSdpResponseSize);
    DBG_HEX(DBG_DEBUG, answer, kSdpResponseSize);
    DBG_OUT_RAW(DBG_DEBUG, "\n");
    (void)sendto(m_sock, answer, sizeof(answer), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&source), sourceLen);
    return 0;
}
