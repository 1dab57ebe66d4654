// TCP_Server: the listening socket and accept loop of the plain V2G port, RegisterClient (shared
// with the TLS server), and network_init.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "EVSE/EVSE.h"
#include "JxUtils.h"
#include "config/config.h"
#include "config/result_codes.h"
#include "debug_log.h"
#include "ipv6/ipv6.h"
#include "ipv6/sdp.h"
#include "station_path.h"

// These own the running servers: network_init fills them, network_destroy deletes them, and null
// means that no such server exists.
UDP_Server* p_udp_server = nullptr;
TCP_Server* p_tcp_server = nullptr;
TLS_Server* p_tls_server = nullptr;

TCP_Server::~TCP_Server() {
    // The accept loop uses the socket: stop it before the socket closes.
    TerminateObserveThread();
    DBG_OUT(DBG_DEBUG, "Destroy TCP_Server\n");
}

// Each failure path after the socket was made closes it again, so m_sock is negative whenever this
// returns false and TskProc would do nothing.
bool TCP_Server::OpenListener() {
    m_sock = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        DBG_OUT(DBG_ERR, "Create socket errno. errno = %d\n", errno);
        return false;
    }
    const int on = 1;
    // Lets a restarted process bind the port while connections of the previous run are still in
    // TIME_WAIT; without it, bind could fail with EADDRINUSE.
    if (setsockopt(m_sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        perror("setsockopt()");
        CloseSocket();
        return false;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(m_port));
    if (bind(m_sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        // errno is logged before CloseSocket(), because close() may change it.
        DBG_OUT(DBG_ERR, "Bind socket error. errno = %d\n", errno);
        CloseSocket();
        return false;
    }
    if (listen(m_sock, kListenBacklog) != 0) {
        DBG_OUT(DBG_ERR, "Listen socket error. errno = %d\n", errno);
        CloseSocket();
        return false;
    }
    // Port 0 lets the kernel choose (tests); m_port then names the port actually bound.
    if (m_port == 0) {
        socklen_t len = sizeof(addr);
        if (getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            m_port = ntohs(addr.sin6_port);
        }
    }
    return true;
}

bool TCP_Server::Initialize() {
    // The listener must be ready before the thread starts, since TskProc reads m_sock from that
    // thread. If the thread cannot be created, the port is released again.
    if (!OpenListener()) return false;
    if (!CreateObserveThread(kServerIntervalUs)) {
        CloseSocket();
        return false;
    }
    return true;
}

int TCP_Server::AcceptOne(const char* kind, int logLevel, int waitMs) {
    pollfd p{};
    p.fd = m_sock;
    p.events = POLLIN;
    const int r = poll(&p, 1, waitMs);
    if (r < 0) {
        // An interrupted wait is not logged as an error; the caller sees -1, the same as for a
        // timeout, and tries again on its next turn.
        if (errno != EINTR) DBG_OUT(DBG_ALWAYS, "Select errno = %d\r\n", errno);
        return -1;
    }
    if (r == 0) return -1;
    sockaddr_in6 peer{};
    socklen_t len = sizeof(peer);
    // SOCK_CLOEXEC is set in the same step as the accept, so a program started from another thread
    // cannot inherit the connection in between.
    const int fd = accept4(m_sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        DBG_OUT(DBG_ALWAYS, "Accept error!  %d\r\n", errno);
        return -1;
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof(text));
    DBG_OUT(logLevel, "New %s connection from: %s:%d ...\n", kind, text, ntohs(peer.sin6_port));
    return fd;
}

int TCP_Server::TskProc() {
    if (m_sock < 0) return 0;
    // The first connection is waited for; those that came with it are taken in the same turn.
    for (int fd = AcceptOne("TCP", DBG_INFO); fd >= 0; fd = AcceptOne("TCP", DBG_INFO, 0)) {
        // The result is not needed here: RegisterClient takes over the client whether it succeeds
        // or not, so nothing is left to free.
        RegisterClient(new TCP_Client(fd));
        // Checked after each connection, so that a long queue of waiting ones cannot keep the
        // thread from stopping.
        if (!m_run_flag.load()) break;
    }
    return 0;
}

// Turns a connection into a session in three steps: peer address, MAC, adapter. Every refusal on
// the way deletes the client, which closes its socket through the IPv6 destructor, so the caller
// must not use the pointer again.
int TCP_Server::RegisterClient(TCP_Client* client) {
    if (client == nullptr) return 0;
    unsigned char ip[16];
    if (!client->GetPeerIP(ip)) {
        delete client;
        return ERR_V2G_SESSION_INIT;
    }
    unsigned char mac[6];
    ExtractMacFromIPv6(ip, mac);
    EvseInterface* evse = LookupEVSE(mac);
    // Also the path taken when no gun lookup was handed in, because LookupEVSE then returns null.
    if (evse == nullptr) {
        delete client;
        DBG_OUT(DBG_ALWAYS, "No matching device. %d\n", ERR_V2G_NO_MATCHING_DEVICE);
        return ERR_V2G_NO_MATCHING_DEVICE;
    }
    if (m_links.clients == nullptr) {
        delete client;
        DBG_OUT(DBG_ALWAYS, "Session initialize error. %d\n", ERR_V2G_SESSION_INIT);
        return ERR_V2G_SESSION_INIT;
    }
    // From here on the client belongs to the sink, even when it reports an error; deleting it here
    // as well would free it twice.
    return m_links.clients->OpenSession(client, evse);
}

// ---- network_init -------------------------------------------------------------------------------

void network_destroy() {
    // Deleting a null pointer does nothing, and each pointer is cleared afterwards. This can
    // therefore run before the first start, after a partial one, or twice in a row.
    delete p_udp_server;
    p_udp_server = nullptr;
    delete p_tcp_server;
    p_tcp_server = nullptr;
    delete p_tls_server;
    p_tls_server = nullptr;
}

// A failure returns at once and leaves what exists in place. With -4, for example, the SDP server
// stays up and p_tcp_server still points to the object that failed, until network_destroy or the
// next network_init deletes both.
int network_init(const char* interface, const TransportLinks& links, const SeccConfigs& configs) {
    network_destroy();

    p_udp_server = new UDP_Server();
    p_udp_server->SetPort(kSdpPort);
    p_udp_server->SetDevName(interface);
    p_udp_server->SetLinks(links);
    if (!p_udp_server->Initialize()) return -2;

    p_tcp_server = new TCP_Server();
    // Port and links have to be set before Initialize(), which binds the port and starts the
    // accept thread; that thread uses the links for the first vehicle that connects.
    p_tcp_server->SetPort(kTcpPort);
    p_tcp_server->SetDevName(interface);
    p_tcp_server->SetLinks(links);
    if (!p_tcp_server->Initialize()) return -4;

    p_tls_server = new TLS_Server();
    p_tls_server->SetPort(kTlsPort);
    p_tls_server->SetDevName(interface);
    p_tls_server->SetLinks(links);
    TlsServerFiles files;
    // The files are the station's own (/ubi/conf/...): below the station root.
    files.caChainFile = StationPath(configs.m_caChainFileName);
    files.certificateFile = StationPath(configs.m_certFileName);
    files.privateKeyFile = StationPath(configs.m_privateKeyFileName);
    files.privateKeyPassword = configs.GetPrivateKeyPassword();
    // The paths and pass phrase must be in place before Initialize(), which loads the certificate
    // and key.
    p_tls_server->SetFiles(files);
    if (!p_tls_server->Initialize()) return -6;
    return 0;
}
